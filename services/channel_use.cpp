/*
 * The constructor drops its own mark when no channel is taken, because the destructor returns at
 * once unless connected.
 */
#include "services/channel_use.h"

namespace ryn::services {

ChannelUse::ChannelUse(Com &com, Power *power) : com_(com), power_(power) {
    if (power_) power_->enter();
    connected_ = com_.GetConnection(&slot_);
    if (!connected_ && power_) power_->leave();
}

ChannelUse::~ChannelUse() {
    if (!connected_) return;
    com_.ReleaseConnectionUserID();
    if (power_) power_->leave();
}

}  // namespace ryn::services
