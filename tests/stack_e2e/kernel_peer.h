// The kernel peer of the stack's end-to-end tests: the simulator in TUN
// mode hands the IP datagrams to the Linux kernel in a private network
// namespace, where python3 programs (kernel_apps.py, path RYN_E2E_APPS) are
// the terminal's applications; our stack runs on the real network thread
// (HostStack). Needs root; the fixture skips otherwise.
#pragma once

#include "netns/kernel_terminal.h"
#include "stack_e2e/e2e_report.h"
#include "stack_e2e/host_stack.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace stacke2e {

using netnstest::Background;
using netnstest::KernelTerminal;

inline constexpr simtest::milliseconds kAppDeadline{120000};

inline std::string appCommand(const std::string &args) { return "python3 -u '" RYN_E2E_APPS "' " + args; }

// The first whole line of an application's output that starts with
// prefix, waiting for it; empty on timeout or exit.
inline std::string lineOf(Background &app, const std::string &prefix) {
    auto end = std::chrono::steady_clock::now() + kAppDeadline;
    for (;;) {
        std::string out = app.output();
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos) break;
            if (out.compare(at, prefix.size(), prefix) == 0) return out.substr(at, nl - at);
            at = nl + 1;
        }
        auto left = std::chrono::duration_cast<simtest::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        if (app.finished() && app.output() == out) return {};
        // The prefix may be there already with its line still incomplete:
        // then this only paces the re-check.
        if (app.waitOutput(prefix, std::min(left, simtest::milliseconds(100)))) poll(nullptr, 0, 5);
    }
}

class KernelPeer : public ::testing::Test {
public:
    // Starts an application in the namespace; servers are waited for until
    // they listen.
    Background &app(const std::string &args, bool server = true) {
        apps_.push_back(term_->spawn(appCommand(args)));
        Background &a = *apps_.back();
        if (server) {
            EXPECT_TRUE(a.waitOutput("LISTENING")) << args << ": " << a.output();
        }
        return a;
    }
    bool request(TcpSocket *s, size_t len, const char *mode, uint32_t seed) {
        std::string r = std::to_string(len) + " " + mode + " " + std::to_string(seed) + "\n";
        return host_->sendAll(s, reinterpret_cast<const uint8_t *>(r.data()), r.size());
    }

protected:
    void SetUp() override {
        if (auto why = netnstest::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    }
    void start(const std::vector<std::string> &simArgs = {}) {
        term_ = std::make_unique<KernelTerminal>(simArgs);
        ASSERT_TRUE(term_->ok()) << term_->error();
        host_ = std::make_unique<HostStack>(term_->linkPath());
        ASSERT_TRUE(host_->start()) << host_->why() << "\nsimulator:\n" << term_->sim().transcript();
    }
    void TearDown() override {
        host_.reset();  // stops the network thread: LCP terminates the link
        apps_.clear();
        term_.reset();  // the simulator, then the namespace
    }
    Background &tool(const std::string &args) {
        apps_.push_back(term_->spawn(netnstest::pythonTool(args)));
        return *apps_.back();
    }
    // A sink that accepts but reads nothing until the file `go` exists
    // (dir_), and our connection s to it, written to from `data` until its
    // window is shut and our buffer full; *written: what the engine took.
    Background &shutSink(TcpSocket *s, const std::vector<uint8_t> &data, size_t *written) {
        Background &sink = app("sink 9 --rcvbuf 4096 --hold " + go());
        EXPECT_TRUE(host_->connect(s, 9));
        EXPECT_TRUE(sink.waitOutput("ACCEPTED")) << sink.output();
        EXPECT_TRUE(host_->fillUntilWindowShut(s, data, written))
            << "window " << view(s).peer_window << " queued " << view(s).tx_len;
        return sink;
    }
    // Lets a shutSink read.
    void releaseSink() { std::ofstream(go()).put('\n'); }
    std::string go() const { return dir_.file("go"); }

    unsigned long simReceived() {
        term_->sim().command("stats");
        std::string line;
        unsigned long rx = 0;
        if (!term_->sim().waitEvent("STATS ", &line) || std::sscanf(line.c_str(), "STATS rx %lu", &rx) != 1) {
            ADD_FAILURE() << "no STATS line: " << term_->sim().transcript();
        }
        return rx;
    }

    simtest::TempDir dir_;
    std::unique_ptr<KernelTerminal> term_;
    std::unique_ptr<HostStack> host_;
    std::vector<std::unique_ptr<Background>> apps_;
};

}  // namespace stacke2e
