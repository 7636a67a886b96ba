// For the bridges' benchmarks: the serial terminal simulator on a pty with
// its line paced, and one run of the service's network thread with every
// bridge against it; a receive helper for the host clients.
// Not thread-safe: one session at a time, on the benchmark's thread.
#pragma once

#include "bridge/bridge.h"
#include "bridge/bridge_peer.h"
#include "link/rynsock.h"
#include "link/spmsim_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace benchbridge {

using bridgetest::Clock;

class PacedBridgeSession {
public:
    // apps: the simulator's applications (e.g. "--echo-port", "5188");
    // beforeStart runs once the simulator is ready, before the thread starts.
    PacedBridgeSession(int pace, const std::vector<std::string> &apps, void (*beforeStart)() = nullptr) {
        using namespace ryn::test;
        std::string exe = simulatorPath();
        if (exe.empty() || access(exe.c_str(), X_OK) != 0) return;
        link_ = dir_.file("spm");
        home_ = std::make_unique<PrivateHome>(link_);
        std::vector<std::string> args{"--link", link_, "--pace", std::to_string(pace)};
        args.insert(args.end(), apps.begin(), apps.end());
        sim_ = std::make_unique<Simulator>(exe, args, dir_.file("sim.txt"));
        if (!sim_->running() || !sim_->event("READY")) return;
        if (beforeStart) beforeStart();
        ryn::bridge::installNetworkHooks();
        start_rynsock();
        started_ = true;
        up_ = waitUntil([] { return is_ppp_connected() == 1; }, 60);
    }
    ~PacedBridgeSession() {
        if (started_) stop_rynsock();
        ryn::link::bindNetworkHooks({});
        sim_.reset();
    }
    PacedBridgeSession(const PacedBridgeSession &) = delete;
    PacedBridgeSession &operator=(const PacedBridgeSession &) = delete;
    bool up() const { return up_; }
    ryn::test::Simulator &sim() { return *sim_; }

private:
    ryn::test::TempDir dir_;
    std::string link_;
    std::unique_ptr<ryn::test::PrivateHome> home_;
    std::unique_ptr<ryn::test::Simulator> sim_;
    bool started_ = false;
    bool up_ = false;
};

// Receives exactly n bytes from fd before end; *first is when the first
// of them came.
inline bool recvExactly(int fd, size_t n, Clock::time_point end, Clock::time_point *first = nullptr) {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < n && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = recv(fd, buf.data(), std::min(buf.size(), n - got), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) return false;
        if (got == 0 && first) *first = Clock::now();
        got += static_cast<size_t>(r);
    }
    return got == n;
}

// Times 16-byte request/answers on fd at pump 10 ms and then 1 ms (the
// first 10 of `rounds` open the connection and are not counted) and prints
// median and p99 beside the wire time of the answer on a line paced at
// `pace` bytes a second. False when an exchange failed.
inline bool printRequestAnswerLatency(int fd, int pace, int rounds, const char *label) {
    const uint8_t request[16] = {'p', 'i', 'n', 'g'};
    // The answer: 16 bytes, 40 of IP and TCP headers, about 8 of PPP framing.
    const double wireMs = 1000.0 * (16 + 40 + 8) / pace;
    bool ok = true;
    for (int pump : {10, 1}) {
        Main_SetWaitTimePump1ms(pump);
        std::vector<double> ms;
        for (int i = 0; ok && i < rounds; ++i) {
            auto t = Clock::now();
            ok = bridgetest::sendAll(fd, request, sizeof request, t + std::chrono::seconds(10)) &&
                 recvExactly(fd, sizeof request, t + std::chrono::seconds(10));
            if (ok && i >= 10) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        if (!ok) {
            std::printf("latency: exchange failed\n");
            break;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s, pump %2d ms: median %.1f ms, p99 %.1f ms (wire time of the answer %.1f ms)\n", label, pump,
                    ms[ms.size() / 2], ms[ms.size() * 99 / 100], wireMs);
    }
    Main_SetWaitTimePump1ms(10);
    return ok;
}

}  // namespace benchbridge
