// LAN peers, end to end: the real libRYNService.so on a shop network made
// of a bridge and two namespaces, the terminal (10.9.9.2) and another
// machine (10.9.9.3), each running spmsim-ip against the host (10.9.9.1).
// With the terminal's address activated, the other machine is refused on
// both ports whether or not the terminal is connected; with the broadcast
// address activated (any host), the first host to connect keeps the
// connections and the other is refused while it does. Payments always
// reach the terminal, whose connections are never retired. Runs inside
// private mount and network namespaces (tests/run_private.sh); skipped
// where bridges or namespaces cannot be made.
#include "RYNService.h"
#include "tests/tools/child_process.h"
#include "e2e_app.h"
#include "e2e_pay.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using simtest::ChildProcess;
using ryn::test::connected;
using ryn::test::eventually;
using ryn::test::pay;
using ryn::test::rynLog;

bool sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

class LanPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Inside the private namespaces of run_private.sh: nothing here
        // reaches the machine's own network.
        lan_ = sh("mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns") &&
               sh("ip link add br0 type bridge && ip addr add 10.9.9.1/24 brd + dev br0 && ip link set br0 up");
        for (const char *host : {"term:2", "other:3"}) {
            const std::string ns(host, 0, std::string(host).find(':')), n = std::string(host).substr(ns.size() + 1);
            lan_ = lan_ && sh("ip netns add " + ns) && sh("ip link add v" + ns + " type veth peer name e" + ns) &&
                   sh("ip link set e" + ns + " netns " + ns) && sh("ip link set v" + ns + " master br0 up") &&
                   sh("ip netns exec " + ns + " ip addr add 10.9.9." + n + "/24 brd + dev e" + ns) &&
                   sh("ip netns exec " + ns + " ip link set e" + ns + " up") &&
                   sh("ip netns exec " + ns + " ip link set lo up");
        }
    }
    void SetUp() override {
        if (!lan_) GTEST_SKIP() << "no bridge or namespaces here";
        setenv("RYN_HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        stopRynService();
        terminal_.reset();
        other_.reset();
        unsetenv("RYN_HOME");
    }

    void activate(const char *address) {
        ryn::test::writeFile(home_.file(".CalvorinKestova/KestovaLinux.txt"),
                             std::string("Type=3;Name=LANE 1;UseSsl=0;AddrIP=") + address);
    }
    static std::unique_ptr<ChildProcess> machine(const char *ns) {
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/env", "ip", "netns", "exec", ns, RYN_SPMSIM_IP, "--host", "10.9.9.1", "--retry-max", "300",
            "--no-receipt", "--echo-interval", "0"});
        EXPECT_TRUE(p->started());
        return p;
    }
    // More refusals of the other machine than `seen`, on both ports.
    bool refusedAgain(const std::string &reason, size_t seen) {
        return eventually([&] {
            const std::string log = rynLog();
            return count(log, "IpComServer: refused a connection from 10.9.9.3: " + reason) > seen;
        });
    }
    void expectTheTerminalServedThroughout() {
        EXPECT_EQ(pay("2500"), "0000");
        EXPECT_GE(terminal_->waitLine("TRANSACTION 00002500 APPROVED"), 0);
        const auto lines = terminal_->lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "DISCONNECTED"), 0) << "the terminal lost its connections";
        const auto others = other_->lines();
        EXPECT_EQ(std::count_if(others.begin(), others.end(),
                                [](const std::string &l) { return l.rfind("TRANSACTION", 0) == 0; }),
                  0);
    }

    static bool lan_;
    ryn::test::TempDir home_;
    std::unique_ptr<ChildProcess> terminal_, other_;
};
bool LanPeers::lan_ = false;

TEST_F(LanPeers, WithTheTerminalsAddressActivatedNoOtherHostGetsIn) {
    activate("10.9.9.2");
    ASSERT_EQ(startRynService(), 1);
    const std::string why = "not the activated terminal 10.9.9.2";
    other_ = machine("other");
    ASSERT_TRUE(refusedAgain(why, 0)) << rynLog();
    EXPECT_FALSE(connected());
    terminal_ = machine("term");
    ASSERT_TRUE(eventually(connected));
    EXPECT_TRUE(refusedAgain(why, count(rynLog(), why)));  // it keeps trying, in vain
    EXPECT_NE(rynLog().find("ServicesServer: refused a connection from 10.9.9.3"), std::string::npos);
    expectTheTerminalServedThroughout();
}

TEST_F(LanPeers, WithAnyHostAllowedTheFirstKeepsItsConnections) {
    activate("255.255.255.255");
    ASSERT_EQ(startRynService(), 1);
    terminal_ = machine("term");
    ASSERT_TRUE(eventually(connected));
    other_ = machine("other");
    EXPECT_TRUE(refusedAgain("the terminal at 10.9.9.2 is connected", 0)) << rynLog();
    expectTheTerminalServedThroughout();
}

}  // namespace
