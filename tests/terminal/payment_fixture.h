// A running service container whose channel dials a test's terminal peer
// (services/peers.h), for payments through the exported entry points, and
// the children of a request tree by tag.
#pragma once

#include "ryn_tlv.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/envelope.h"
#include "services/power.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace ryn::test {

using Children = std::map<uint32_t, std::string>;

inline Children childrenOf(sTLV_TREE_NODE *tree) {
    Children out;
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c; c = TlvTree_GetNext(c))
        out[TlvTree_GetTag(c)] = std::string(static_cast<const char *>(TlvTree_GetData(c)), TlvTree_GetLength(c));
    return out;
}

// The children of an enveloped request as the terminal receives it.
inline Children childrenOf(const std::string &message) {
    sTLV_TREE_NODE *tree = nullptr;
    ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                            &tree);
    Children c = childrenOf(tree);
    TlvTree_Release(tree);
    return c;
}

class RunningContainer : public ::testing::Test {
protected:
    void SetUp() override {
        logDestroy();
        ryn::createManager();
        manager_ = gpPDA_Manager.load();
    }
    void TearDown() override {
        manager_->CloseService();
        ryn::destroyManager();
    }
    // The service runs; its channel connects to 127.0.0.1:channelPort.
    void run(uint16_t channelPort) {
        ryn::services::ComOptions o;
        o.servicesPort = 0;
        o.channelPort = channelPort;
        manager_->power = new Power();
        manager_->com = new Com(o);
        manager_->state = 1;
    }
    PDA_Manager *manager_ = nullptr;
};

}  // namespace ryn::test
