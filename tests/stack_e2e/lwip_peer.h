// The lwIP peer of the stack's end-to-end tests: the serial terminal
// simulator with lwIP's TCP and its sink, source and echo applications,
// and our stack on the real network thread (HostStack) talking to it.
#pragma once

#include "stack_e2e/e2e_report.h"
#include "stack_e2e/host_stack.h"
#include "stack_e2e/sim_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace stacke2e {

using simtest::SimProcess;

constexpr uint16_t kEchoPort = 7, kSinkPort = 9, kSourcePort = 19;

class LwipPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(simtest::spmsimPath().c_str(), X_OK) != 0) GTEST_SKIP() << "the simulator is not built";
    }
    void start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"--link",        dir_.file("terminal"),        "--sink-port",
                                      std::to_string(kSinkPort), "--source-port", std::to_string(kSourcePort),
                                      "--echo-port", std::to_string(kEchoPort),    "--retry-time",
                                      "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim_->waitEvent("READY ")) << sim_->transcript();
        events_ = std::make_unique<SimEvents>(*sim_);
        host_ = std::make_unique<HostStack>(dir_.file("terminal"));
        ASSERT_TRUE(host_->start()) << host_->why() << "\nsimulator:\n" << sim_->transcript();
    }
    void TearDown() override {
        host_.reset();  // stops the network thread: LCP terminates the link
        events_.reset();
        sim_.reset();
    }
    void command(const std::string &c) { sim_->command(c); }
    std::string expectedSink(size_t len, uint32_t seed) {
        return "SINK " + std::to_string(kSinkPort) + " " + std::to_string(len) + " " + crcHex(pattern(len, seed));
    }
    // Asks the source for bytes of the pattern with a close mode.
    bool request(TcpSocket *s, size_t len, const char *mode, uint32_t seed) {
        std::string r = std::to_string(len) + " " + mode + " " + std::to_string(seed) + "\n";
        return host_->sendAll(s, reinterpret_cast<const uint8_t *>(r.data()), r.size());
    }

    // `bytes` of the pattern up to the sink on `up` (seed) and down from the
    // source on `down` (seed + 1) at the same time, both checked.
    void bothWaysAtOnce(TcpSocket *up, TcpSocket *down, size_t bytes, uint32_t seed) {
        ASSERT_TRUE(host_->connect(up, kSinkPort));
        ASSERT_TRUE(host_->connect(down, kSourcePort));
        ASSERT_TRUE(request(down, bytes, "fin", seed + 1));
        auto data = pattern(bytes, seed);
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_->sendCloseWhileReading(up, data, down, &got)) << got.size() << " bytes down";
        EXPECT_TRUE(got == pattern(bytes, seed + 1)) << got.size();
        EXPECT_EQ(events_->next("SINK "), expectedSink(bytes, seed));
        host_->close(down);
    }

    simtest::TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<SimEvents> events_;
    std::unique_ptr<HostStack> host_;
};

}  // namespace stacke2e
