// The fixture of the host-to-terminal bridge tests: the real network thread
// (hooks of the bridge table, the pump, PPP) over a pty to the serial
// terminal simulator, whose lwIP echo servers on ports 5188 and 7100 are the
// terminal's applications. Host programs are the test's own sockets on the
// loopback of a private network namespace, so the fixed port 5188 cannot
// collide with anything on the machine. One test executable includes it
// (it enters the namespace while the process starts).
#pragma once

#include "bridge/bridge.h"
#include "bridge/bridge_peer.h"
#include "bridge/net_ctx_peer.h"
#include "link/serial_line.h"
#include "tools/spmsim/pattern.h"

#include "ryn_service.h"
#include "service/config.h"
#include "service/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ryn::test::bridgesim {
using bridgetest::connectLoopback;
using bridgetest::echoThrough;

// Before any thread exists: the whole process gets its own loopback.
inline const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

inline constexpr uint16_t kChannelPort = 5188;
inline constexpr uint16_t kDynamicPort = 7100;
inline constexpr uint16_t kSourcePort = 7200;  // the terminal sends what it is asked for, then ends
inline constexpr uint16_t kSinkPort = 7300;    // the terminal reads everything and reports it

inline int poolInUse() {
    int n = 0;
    MngOpenCtxMutex.lock();
    for (auto &e : OpenCtxPool) n += e.in_use ? 1 : 0;
    MngOpenCtxMutex.unlock();
    return n;
}

// The local address of the TCP listener on `port` ("0100007F" for
// 127.0.0.1, "00000000" for every interface), or "" when none listens.
inline std::string listenerAddress(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        char local[64] = {}, remote[64] = {}, state[8] = {};
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
        std::string l(local);
        if (std::string(state) == "0A" && l.size() > 5 && l.substr(l.size() - 5) == want) return l.substr(0, 8);
    }
    return "";
}

class BridgeSim : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = simulatorPath();
        if (exe_.empty() || access(exe_.c_str(), X_OK) != 0)
            GTEST_SKIP() << "the serial terminal simulator is not built (scripts/fetch-lwip.sh, then reconfigure)";
        if (!g_privateNetwork) GTEST_SKIP() << "needs a private network namespace (root) for the fixed port 5188";
        resetContexts();
        // A first thread makes a sanitizer start its own helper thread now,
        // so it is not counted as one of ours later.
        std::thread([] {}).join();
        threadsBefore_ = threadCount();
        ryn::bridge::installNetworkHooks();
        log_ = std::make_unique<PrivateLog>();
        link_ = dir_.file("spm");
        home_ = std::make_unique<PrivateHome>(link_);
        std::vector<std::string> args{"--link",        link_, "--echo-port", std::to_string(kChannelPort),
                                      "--echo-port",   std::to_string(kDynamicPort), "--source-port",
                                      std::to_string(kSourcePort), "--sink-port", std::to_string(kSinkPort),
                                      "--retry-time", "1"};
        args.insert(args.end(), extraSimArgs_.begin(), extraSimArgs_.end());
        sim_ = std::make_unique<Simulator>(exe_, args, dir_.file("sim.txt"));
        ASSERT_TRUE(sim_->running());
        ASSERT_TRUE(sim_->event("READY"));
        if (!startLink_) return;
        start_rynsock();
        ASSERT_TRUE(linkUp()) << readFile(dir_.file("sim.txt"));
        started_ = true;
    }
    void TearDown() override {
        if (started_) stop_rynsock();
        ryn::link::bindNetworkHooks({});
        sim_.reset();
        home_.reset();
        log_.reset();
    }

    bool linkUp() { return waitUntil([] { return is_ppp_connected() == 1; }, 60); }

    // A dynamic host-to-terminal bridge on kDynamicPort, listening.
    void addDynamic() {
        int r = AddDynamicBridgeLocal(kDynamicPort, 0);
        // -4: not listening within 100 ms on a loaded machine; it keeps trying.
        ASSERT_TRUE(r == 0 || r == -4) << r;
        ASSERT_TRUE(waitUntil([] { return listenerAddress(kDynamicPort) == "0100007F"; }));
    }

    static void echoOk(int fd, size_t bytes, uint32_t seed) {
        auto r = echoThrough(fd, bytes, seed);
        EXPECT_TRUE(r.ok) << r.error;
    }

    std::string exe_;
    TempDir dir_;
    std::string link_;
    std::unique_ptr<PrivateLog> log_;
    std::unique_ptr<PrivateHome> home_;
    std::unique_ptr<Simulator> sim_;
    int threadsBefore_ = 0;
    bool started_ = false;
    bool startLink_ = true;
    std::vector<std::string> extraSimArgs_;
};

// The exported calls through the whole service: startRynService starts the
// network thread with the bridge table's hooks.
class ServiceBridgeSim : public BridgeSim {
protected:
    ServiceBridgeSim() { startLink_ = false; }
    void TearDown() override {
        ryn::destroyManager();
        BridgeSim::TearDown();
    }
};

// Reads until the connection ends; every byte is checked against the
// simulator's pattern. Bytes received, or -1 on a wrong byte or no end.
inline long readToEnd(int fd, uint32_t seed, bool *reset, int seconds = 60) {
    uint8_t buf[65536];
    uint64_t got = 0;
    auto end = bridgetest::Clock::now() + std::chrono::seconds(seconds);
    while (bridgetest::Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            *reset = n < 0;
            return static_cast<long>(got);
        }
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != spmsim::patternByte(got + static_cast<uint64_t>(i), seed)) return -1;
        got += static_cast<uint64_t>(n);
    }
    return -1;
}

// A terminal on a paced line that stops reading it: what the host sends
// backs up in the line's queue, and nothing else waits for it. The
// terminal's data keep reaching the host meanwhile, and once it reads
// again everything queued arrives whole.
class PacedBridgeSim : public BridgeSim {
protected:
    PacedBridgeSim() { extraSimArgs_ = {"--pace", "11520"}; }
};

// The send buffers of TCP sockets created in the test's network namespace
// (the bridge's host sockets among them) while it lives: small, so that a
// stalled host reader stops the bridge instead of the kernel taking
// megabytes for it.
class SmallSendBuffers {
public:
    SmallSendBuffers() : old_(readFile(kPath)) { write("4096 16384 16384"); }
    ~SmallSendBuffers() { write(old_); }
    SmallSendBuffers(const SmallSendBuffers &) = delete;
    SmallSendBuffers &operator=(const SmallSendBuffers &) = delete;
    bool ok() const { return !old_.empty(); }

private:
    static constexpr const char *kPath = "/proc/sys/net/ipv4/tcp_wmem";
    static void write(const std::string &v) { std::ofstream(kPath) << v; }
    std::string old_;
};

// A host reader that stops reading in the middle of a terminal-to-host
// transfer for `pause`, then reads on: the bridge stops reading the
// terminal (its window closes) and waits; every byte arrives, in order, and
// the stream ends cleanly: the connection is never cut nor reset. A small
// receive buffer and small send buffers, so the host's side fills quickly. `seconds` bounds the
// reading after the pause.
inline void pausingReaderLosesNothing(uint16_t sourcePort, long bytes, std::chrono::seconds pause, PrivateLog &log,
                                      Simulator &sim, uint32_t seed, int seconds = 60) {
    SmallSendBuffers buffers;
    ASSERT_TRUE(buffers.ok());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sourcePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const size_t before = log.count("Tx data to host (len=");
    const std::string ask = std::to_string(bytes) + " fin " + std::to_string(seed) + "\n";
    ASSERT_TRUE(bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(ask.data()), ask.size(),
                                    bridgetest::Clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return log.count("Tx data to host (len=") >= before + 3; }));
    std::this_thread::sleep_for(pause);
    // The pause came in the middle: the terminal still had bytes to write.
    const std::string sent = "SOURCE " + std::to_string(sourcePort) + " SENT " + std::to_string(bytes);
    EXPECT_FALSE(sim.event(sent, 0)) << "the terminal wrote everything before the pause ended";
    bool reset = false;
    EXPECT_EQ(readToEnd(fd, seed, &reset, seconds), bytes);
    EXPECT_FALSE(reset);
    EXPECT_TRUE(sim.event(sent, 10));
    close(fd);
    EXPECT_TRUE(waitUntil([] { return poolInUse() == 0; }));
}

}  // namespace ryn::test::bridgesim
