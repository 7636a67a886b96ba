// Fuzz target: a server's reply read with its options, overloaded file and
// sname fields included; the values obey their bounds.
#include "macos/dhcp_wire.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto r = ryn::macos::dhcp::readReply(data, size);
    if (!r) return 0;
    using namespace ryn::macos::dhcp;
    if (r->mtu && (*r->mtu < kMinMtu || *r->mtu > kMaxMtu)) __builtin_trap();
    if (r->hostName && r->hostName->size() > kMaxHostName) __builtin_trap();
    if (r->domainName && r->domainName->size() > kMaxDomainName) __builtin_trap();
    return 0;
}
