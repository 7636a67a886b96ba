// The long bridge and link scenarios against the serial terminal simulator
// on a paced line (labelled slow: the release run only). Skipped when the
// simulator was not built.
#include "bridge/bridge_sim_fixture.h"

#include <chrono>

namespace {
using namespace ryn::test;
using namespace ryn::test::bridgesim;

// A host reader pausing half a minute mid-transfer: the bridge waits with
// the terminal's window closed, and the transfer ends whole and cleanly.
TEST_F(PacedBridgeSim, HostReaderPausingHalfAMinuteLosesNothing) {
    int r = AddDynamicBridgeLocal(kSourcePort, 0);
    ASSERT_TRUE(r == 0 || r == -4) << r;
    pausingReaderLosesNothing(kSourcePort, 150000, std::chrono::seconds(30), *log_, *sim_, 21, 120);
    EXPECT_EQ(is_ppp_connected(), 1);
    EXPECT_EQ(log_->count("IPCP up: local"), 1u);  // the link never started over
}

// The terminal never sees the host's first three IPCP Configure-Requests:
// the host's IPCP gives up with LCP still up (had it stayed down, the host
// would end the link after 10 s), the terminal's next request starts it
// over, and IP comes up on the same link within a bounded time.
class IpcpLossSim : public BridgeSim {
protected:
    IpcpLossSim() {
        startLink_ = false;
        extraSimArgs_ = {"--pace", "11520"};
        for (int i = 0; i < kLost; ++i) extraSimArgs_.insert(extraSimArgs_.end(), {"--drop-next", "rx:ipcp-req"});
    }
    static constexpr int kLost = 3;
};

TEST_F(IpcpLossSim, IpcpStartsOverAndComesUp) {
    const auto start = std::chrono::steady_clock::now();
    start_rynsock();
    started_ = true;
    for (int i = 0; i < kLost; ++i) ASSERT_TRUE(sim_->event("DROPPED rx IPCP ConfReq", 60)) << "request " << i;
    ASSERT_TRUE(sim_->event("PPP-UP", 60)) << readFile(dir_.file("sim.txt"));
    ASSERT_TRUE(waitUntil([] { return is_ppp_connected() == 1; }, 30));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Within the time the host allows a link without IP, with margin for a
    // loaded machine.
    EXPECT_LT(took.count(), 30);
    // The trace: the host gave up on its requests once, then IP came up.
    const std::string log = log_->text();
    const size_t gaveUp = log.find("IPCP: timeout sending Config-Requests");
    ASSERT_NE(gaveUp, std::string::npos) << log;
    EXPECT_EQ(log_->count("IPCP: timeout sending Config-Requests"), 1u);
    EXPECT_GT(log.find("IPCP up: local"), gaveUp);
    EXPECT_EQ(log_->count("IPCP up: local"), 1u);
    // The link that came up carries.
    int fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    auto echo = bridgetest::echoThrough(fd, 20000, 22);
    EXPECT_TRUE(echo.ok) << echo.error;
    close(fd);
}

}  // namespace
