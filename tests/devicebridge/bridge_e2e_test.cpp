// The device bridge over the real service library, end to end: only the
// bridge's exports (RynBridge.h) drive the service. An IP terminal
// (spmsim-ip) and a serial one (spmsim on a pseudo-terminal, activated
// through the bridge itself) connect; a bridge added through the bridge
// carries bytes to the serial terminal's echo port. Runs inside private
// mount and network namespaces (tests/run_private.sh): fixed ports,
// /tmp/RYNLog.txt and the home directory are private to it.
#include "RynBridge.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using simtest::ChildProcess;
using ryn::test::eventually;

bool connected() { return ServerStatus() == RYNBRIDGE_STATUS_COMPANION_CONNECTED; }

// Sends `text` to 127.0.0.1:port and returns what comes back before the
// deadline ("" when nothing could be connected or received).
std::string echo(int port, const std::string &text) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (got.size() < text.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

class BridgeOverService : public ::testing::Test {
protected:
    void SetUp() override { setenv("RYN_HOME", home_.path().c_str(), 1); }
    void TearDown() override {
        StopRyn();
        if (sim_) {
            sim_->write("quit\n");
            sim_.reset();
        }
        unsetenv("RYN_HOME");
    }

    ryn::test::TempDir home_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_F(BridgeOverService, IpTerminalStartStatusBridgeStop) {
    ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                         "Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0");
    EXPECT_STREQ(GetActivatedRynDevice(), "IP:LANE 1:LANE 1:YES");
    EXPECT_EQ(ServerStatus(), RYNBRIDGE_STATUS_UNKNOWN) << "not started yet";
    EXPECT_EQ(AddRynPPPchannel(9000, 0), -5) << "the service is not running";
    EXPECT_EQ(StopRyn(), RYNBRIDGE_ERROR_UNKNOWN);

    sim_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYN_SPMSIM_IP, "--host", "127.0.0.1", "--retry-max", "500"});
    ASSERT_TRUE(sim_->started());
    ASSERT_EQ(StartRyn(), RYNBRIDGE_SUCCESS);
    EXPECT_EQ(StartRyn(), RYNBRIDGE_ERROR_SERVICE_NOT_STARTED) << "already running";
    ASSERT_TRUE(eventually(connected)) << sim_->errText();

    // An IP terminal reaches the host itself: the addition succeeds at once.
    EXPECT_EQ(AddRynPPPchannel(9000, 0), 0);
    EXPECT_EQ(AddRynPPPchannel(9000, 1), 0);
    for (int direction : {2, -1, 0x100})
        EXPECT_EQ(AddRynPPPchannel(9000, direction), RYNBRIDGE_ERROR_BRIDGE_INITIALIZATION_FAILED) << direction;

    EXPECT_EQ(StopRyn(), RYNBRIDGE_SUCCESS);
    EXPECT_EQ(ServerStatus(), RYNBRIDGE_STATUS_UNKNOWN);
    EXPECT_EQ(StopRyn(), RYNBRIDGE_ERROR_UNKNOWN);
    // And again, from a stopped service.
    ASSERT_EQ(StartRyn(), RYNBRIDGE_SUCCESS);
    EXPECT_TRUE(eventually(connected));
    EXPECT_EQ(StopRyn(), RYNBRIDGE_SUCCESS);
}

TEST_F(BridgeOverService, SerialTerminalActivatedThroughTheBridgeCarriesAnAddedBridge) {
    const std::string link = home_.file("terminal");
    sim_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYN_SPMSIM, "--link", link, "--terminal", "--echo-port", "7000"});
    ASSERT_TRUE(sim_->started());
    ASSERT_GE(sim_->waitLine("READY ", true), 0) << sim_->errText();
    std::unique_ptr<char, void (*)(void *)> pty(realpath(link.c_str(), nullptr), free);
    ASSERT_TRUE(pty);

    const std::string device = std::string("USB:") + pty.get() + ":spmsim:NO:NO";
    ASSERT_EQ(ActivateRynDevice(device.c_str()), RYNBRIDGE_SUCCESS);
    EXPECT_EQ(GetActivatedRynDevice(), std::string("USB:") + pty.get() + ":" + pty.get() + ":YES");

    ASSERT_EQ(StartRyn(), RYNBRIDGE_SUCCESS);
    ASSERT_TRUE(eventually(connected)) << sim_->errText();
    // The listener may need longer than the addition waits for (-4: it
    // keeps trying); either way the port carries bytes to the terminal.
    const int added = AddRynPPPchannel(7000, 0);
    EXPECT_TRUE(added == 0 || added == -4) << added;
    EXPECT_TRUE(eventually([] { return echo(7000, "through the bridge") == "through the bridge"; }));
    EXPECT_EQ(AddRynPPPchannel(7000, 0), -2) << "already there";
    EXPECT_EQ(StopRyn(), RYNBRIDGE_SUCCESS);
    EXPECT_EQ(echo(7000, "x"), "") << "the bridge ends with the service";
}

TEST_F(BridgeOverService, LogSwitch) {
    auto log = ryn::test::rynLog;
    EnableRynLog(0);
    const std::string before = log();
    EXPECT_EQ(StopRyn(), RYNBRIDGE_ERROR_UNKNOWN);  // would log its refusal
    EXPECT_EQ(log(), before);
    EnableRynLog(0x101);  // the low byte counts
    EXPECT_EQ(StopRyn(), RYNBRIDGE_ERROR_UNKNOWN);
    EXPECT_NE(log(), before);
    EXPECT_NE(log().find("ERROR_RYN_SERVICE_NOT_STARTED"), std::string::npos);
}

}  // namespace
