// Host-to-terminal bridges with the Linux kernel as the terminal's TCP: the
// simulator in TUN mode carries PPP, an echo server (netns_tool.py) in a
// network namespace is the terminal's application, and the real network
// thread with its bridges runs in this process (itself in a private network
// namespace, so 127.0.0.1:5188 is ours alone). Needs root; skipped
// otherwise.
#include "bridge/bridge.h"
#include "bridge/bridge_peer.h"
#include "link/rynsock.h"
#include "netns/kernel_terminal.h"
#include "service/log.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {
using namespace ryn::test;
using bridgetest::connectLoopback;
using bridgetest::echoThrough;

const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

constexpr uint16_t kChannelPort = 5188;
constexpr uint16_t kDynamicPort = 7100;

bool waitFor(bool (*cond)(), int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class BridgeKernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netnstest::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (!g_privateNetwork) GTEST_SKIP() << "needs a private network namespace for the fixed port 5188";
        term_ = std::make_unique<netnstest::KernelTerminal>();
        ASSERT_TRUE(term_->ok()) << term_->error();
        // Not socat's PIPE: with the host reading slowly it fills its own
        // pipe and then blocks writing into it for good.
        for (uint16_t port : {kChannelPort, kDynamicPort}) {
            servers_.push_back(term_->spawn(netnstest::pythonTool("echo-server " + std::to_string(port))));
            ASSERT_TRUE(servers_.back()->waitOutput("LISTENING"));
        }
        logDestroy();
        ryn::log::setPathForTesting(dir_.file("RYNLog.txt"));
        logCreate();
        writeFile(dir_.file("home/.CalvorinKestova/KestovaLinux.txt"), "Name=" + term_->linkPath() + ";Type=0");
        setenv("RYN_HOME", dir_.file("home").c_str(), 1);
        ryn::bridge::installNetworkHooks();
        start_rynsock();
        started_ = true;
        ASSERT_TRUE(waitFor([] { return is_ppp_connected() == 1; }, 60)) << readFile(dir_.file("RYNLog.txt"));
    }
    void TearDown() override {
        if (started_) stop_rynsock();
        ryn::link::bindNetworkHooks({});
        unsetenv("RYN_HOME");
        logDestroy();
        ryn::log::setPathForTesting("");
        servers_.clear();
        term_.reset();
    }

    TempDir dir_;
    std::unique_ptr<netnstest::KernelTerminal> term_;
    std::vector<std::unique_ptr<netnstest::Background>> servers_;
    bool started_ = false;
};

TEST_F(BridgeKernel, ChannelPortAndADynamicBridgeEchoEveryByte) {
    int fd = connectLoopback(kChannelPort);
    ASSERT_GE(fd, 0);
    auto r = echoThrough(fd, 3u << 20, 21);
    EXPECT_TRUE(r.ok) << r.error;
    close(fd);

    int added = AddDynamicBridgeLocal(kDynamicPort, 0);
    ASSERT_TRUE(added == 0 || added == -4) << added;
    constexpr int kClients = 8;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(connectLoopback(kDynamicPort));
        ASSERT_GE(fds.back(), 0);
    }
    std::vector<bridgetest::EchoResult> results(kClients);
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; ++i)
        ts.emplace_back([&, i] { results[i] = echoThrough(fds[i], 256u << 10, 30 + i); });
    for (auto &t : ts) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
        close(fds[i]);
    }
}

// A host client that sends its request and ends its side (ncat at the end
// of its input, like `nc -N`) gets the whole answer, then the end of the
// stream: the terminal's echo server answers until our FIN, then closes.
TEST_F(BridgeKernel, HostHalfCloseGetsTheWholeAnswer) {
    constexpr uint16_t kHalfPort = 7200;
    servers_.push_back(term_->spawn(netnstest::pythonTool("echo-server " + std::to_string(kHalfPort))));
    ASSERT_TRUE(servers_.back() && servers_.back()->waitOutput("LISTENING"));
    int added = AddDynamicBridgeLocal(kHalfPort, 0);
    ASSERT_TRUE(added == 0 || added == -4) << added;
    ASSERT_TRUE(waitFor([] { return system("ss -ltnH 'sport = :7200' | grep -q LISTEN") == 0; }, 30));
    const std::string request = dir_.file("request");
    std::string bytes(20000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
    writeFile(request, bytes);
    const std::string answer = dir_.file("answer");
    const std::string command = "ncat 127.0.0.1 " + std::to_string(kHalfPort) + " < '" + request + "' > '" + answer +
                                "' && cmp -s '" + request + "' '" + answer + "'";
    EXPECT_EQ(system(command.c_str()), 0) << readFile(answer).size() << " bytes came back";
    EXPECT_TRUE(servers_.back()->waitOutput("ECHOED 20000"));
}

}  // namespace
