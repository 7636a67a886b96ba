// A running service container without the link, for tests of the terminal
// operations: its Com dials the test's scripted terminal on loopback (an
// ephemeral port), so tests run in parallel and need no root. The log is
// off.
#pragma once

#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/power.h"

#include <gtest/gtest.h>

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
    // The terminal in use, Com and the running state.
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
