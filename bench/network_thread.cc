// Figures of the serial side's network thread, all in one run, next to
// lwIP<->lwIP over the same kind of pty (docs/performance.md):
//
//   idle       link up, no connection: CPU of this process (getrusage) and
//              its wake-ups per second (voluntary context switches of all
//              its threads), over 10 s
//   paced      terminal-to-host goodput through bridge entry 0 at 11,520
//              B/s on the line (random data: the simulator's test stream)
//              and the CPU of this process meanwhile
//   latency    16-byte request and answer through entry 0, pump 10 ms and
//              1 ms: median and 99th percentile against the wire time
//   unpaced    bulk goodput of the stack over an unpaced pty, each
//              direction, pump 1 ms and 10 ms, and lwIP<->lwIP (a process
//              of its own, stack_e2e_lwip_host), timed to the peer's FIN.
//              Our close sends the FIN once the queued data is
//              acknowledged, so each upload pays the terminal's delayed ACK
//              of its last segment once (up to 250 ms with lwIP); 64 MiB
//              keeps that a small part of the figure (the 1 MiB of
//              --quick does not: a smoke run, not a figure)
//
//   bench_network_thread [--quick] [--unpaced] [--rounds=N]
//     --quick: 1 MiB instead of 64 MiB bulk, one round; --unpaced: only the
//     bulk figures; --rounds: bulk rounds (default 5), reported as medians
//
// Not a test: it prints figures. The bridge part moves the process into a
// private network namespace when allowed (the bridges use fixed ports).
#include "bench/median.h"
#include "bench/paced_bridge_session.h"
#include "sim/sim_harness.h"
#include "stack_e2e/host_stack.h"
#include "tools/spmsim/pattern.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bridgetest::Clock;
using namespace ryn::test;

const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

constexpr int kPace = 11520;
constexpr double kPayloadCeiling = 11100.0;  // TCP payload at 11,520 B/s with nothing escaped
constexpr uint16_t kPort = 5188;

struct Usage {
    double cpu = 0;       // seconds, user + system, all threads
    long voluntary = 0;   // voluntary context switches, all threads
};
Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_nvcsw};
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The service's network thread with every bridge, against the simulator.
struct BridgeSession : benchbridge::PacedBridgeSession {
    explicit BridgeSession(const std::vector<std::string> &apps) : PacedBridgeSession(kPace, apps) {}
};
using benchbridge::recvExactly;

void idleFigures() {
    BridgeSession s({"--echo-port", std::to_string(kPort)});
    if (!s.up()) {
        std::printf("idle: the link did not come up\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the link settles
    for (int pump : {10, 1}) {
        Main_SetWaitTimePump1ms(pump);
        Usage u0 = usage();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double seconds = since(t0);
        Usage u1 = usage();
        std::printf("idle, link up, pump %2d ms: CPU %.3f%% of a core, %.1f wake-ups/s (voluntary context switches "
                    "of all threads)\n",
                    pump, 100.0 * (u1.cpu - u0.cpu) / seconds, static_cast<double>(u1.voluntary - u0.voluntary) / seconds);
    }
    Main_SetWaitTimePump1ms(10);
}

void pacedFigures() {
    BridgeSession s({"--source-port", std::to_string(kPort)});
    if (!s.up()) {
        std::printf("paced: the link did not come up\n");
        return;
    }
    constexpr size_t kBytes = 80000;  // about 7 s at line rate
    int fd = bridgetest::connectLoopback(kPort);
    std::string ask = std::to_string(kBytes) + " fin 7\n";
    bridgetest::sendAll(fd, reinterpret_cast<const uint8_t *>(ask.data()), ask.size(), Clock::now() + std::chrono::seconds(10));
    Usage u0 = usage();
    Clock::time_point first;
    auto start = Clock::now();
    bool ok = recvExactly(fd, kBytes, start + std::chrono::seconds(60), &first);
    double wall = since(start);
    Usage u1 = usage();
    double rate = static_cast<double>(kBytes) / since(first);
    close(fd);
    if (!ok) {
        std::printf("paced: the transfer failed\n");
        return;
    }
    std::vector<uint8_t> data(kBytes);
    spmsim::fillPattern(data.data(), kBytes, 0, 7);
    size_t control = 0;
    for (uint8_t b : data) control += (b < 0x20 || b == 0x7D || b == 0x7E) ? 1 : 0;
    std::printf("paced terminal-to-host goodput (entry 0, %d B/s on the line): %.0f B/s = %.1f%% of %.0f "
                "(%.1f%% of the data are control characters, 0x7d or 0x7e)\n",
                kPace, rate, 100.0 * rate / kPayloadCeiling, kPayloadCeiling, 100.0 * control / kBytes);
    std::printf("CPU at full paced line rate: %.2f%% of a core, %.0f wake-ups/s\n", 100.0 * (u1.cpu - u0.cpu) / wall,
                static_cast<double>(u1.voluntary - u0.voluntary) / wall);
}

void latencyFigures() {
    BridgeSession s({"--echo-port", std::to_string(kPort)});
    if (!s.up()) {
        std::printf("latency: the link did not come up\n");
        return;
    }
    int fd = bridgetest::connectLoopback(kPort);
    benchbridge::printRequestAnswerLatency(fd, kPace, 110, "16-byte request/answer");
    close(fd);
}

// --- Unpaced bulk through the stack (as bench_stack_e2e) -------------------

constexpr uint16_t kSinkPort = 9, kSourcePort = 19;

struct Bulk {
    bool ok = false;
    double seconds = 0, cpu = 0;
    size_t bytes = 0;
    std::string why;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

std::unique_ptr<simtest::SimProcess> startSim(const simtest::TempDir &dir) {
    auto sim = std::make_unique<simtest::SimProcess>(std::vector<std::string>{
        "--link", dir.file("terminal"), "--sink-port", std::to_string(kSinkPort), "--source-port",
        std::to_string(kSourcePort)});
    if (!sim->waitEvent("READY ")) return nullptr;
    return sim;
}

Bulk ours(bool upload, int pumpMs, size_t bytes, uint32_t seed) {
    using namespace stacke2e;
    Bulk f;
    simtest::TempDir dir;
    auto sim = startSim(dir);
    if (!sim) return f.why = "the simulator did not start", f;
    HostStack host(dir.file("terminal"), pumpMs);
    logDestroy();  // as for the bridge figures: the log switched off
    if (!host.start()) return f.why = "the link did not come up", f;
    TcpSocket *s = host.socket(0);
    if (!host.connect(s, upload ? kSinkPort : kSourcePort)) return f.why = "no connection", f;
    std::vector<uint8_t> data = upload ? pattern(bytes, seed) : std::vector<uint8_t>();
    std::vector<uint8_t> got;
    Usage u0 = usage();
    auto t0 = Clock::now();
    bool done;
    if (upload) {
        done = host.sendAll(s, data.data(), data.size(), std::chrono::minutes(5));
        host.close(s);
        done = done && host.waitFor([&] { return view(s).peerFinished(); }, std::chrono::minutes(5));
    } else {
        std::string r = std::to_string(bytes) + " fin " + std::to_string(seed) + "\n";
        done = host.sendAll(s, reinterpret_cast<const uint8_t *>(r.data()), r.size()) &&
               host.receiveUntilFin(s, &got, std::chrono::minutes(5));
    }
    f.seconds = since(t0);
    f.cpu = usage().cpu - u0.cpu;
    f.bytes = bytes;
    if (!done) return f.why = "the transfer did not finish", f;
    if (upload) {
        std::string line;
        if (!sim->waitEvent("SINK ", &line) || line != "SINK 9 " + std::to_string(bytes) + " " + crcHex(data))
            return f.why = "the sink reported '" + line + "'", f;
    } else if (got != pattern(bytes, seed)) {
        return f.why = "the received data differ", f;
    } else {
        host.close(s);
    }
    f.ok = true;
    return f;
}

Bulk lwip(bool upload, size_t bytes, uint32_t seed) {
    Bulk f;
    simtest::TempDir dir;
    auto sim = startSim(dir);
    if (!sim) return f.why = "the simulator did not start", f;
    std::string cmd = std::string("'") + RYN_E2E_LWIP_HOST + "' '" + dir.file("terminal") + "' " +
                      (upload ? "up " : "down ") + std::to_string(bytes) + " " + std::to_string(seed);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return f.why = "cannot start the lwIP host", f;
    char line[512] = {};
    std::string out;
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
    double first = 0;
    if (std::sscanf(out.c_str(), "RESULT %zu %lf %lf %lf", &f.bytes, &f.seconds, &f.cpu, &first) != 4)
        return f.why = "lwIP host: " + out, f;
    f.ok = true;
    return f;
}

void print(const char *what, const Bulk &f) {
    if (!f.ok) {
        std::printf("  %-26s FAILED: %s\n", what, f.why.c_str());
        return;
    }
    std::printf("  %-26s %8.2f MB/s  %6.3f CPU s/MB\n", what, f.rate() / 1e6,
                f.cpu / (static_cast<double>(f.bytes) / 1e6));
}

// Each round runs ours at both pump settings and lwIP<->lwIP back to back,
// so that a ratio compares transfers made under the same load; the spread
// between rounds on a shared machine is wide for both stacks, so the
// figure is the median of the rounds' ratios.
void unpacedFigures(size_t bytes, int rounds) {
    std::printf("unpaced pty, %zu bytes each way, %d round(s)\n", bytes, rounds);
    for (bool upload : {true, false}) {
        std::printf("%s\n", upload ? "host -> terminal" : "terminal -> host");
        std::vector<double> r1, r10;
        for (int round = 0; round < rounds; ++round) {
            const auto seed = static_cast<uint32_t>(11 + 3 * round);
            Bulk o1 = ours(upload, 1, bytes, seed);
            Bulk o10 = ours(upload, 10, bytes, seed + 1);
            Bulk l = lwip(upload, bytes, seed + 2);
            print("ours, pump 1 ms", o1);
            print("ours, pump 10 ms", o10);
            print("lwIP <-> lwIP", l);
            if (o1.ok && o10.ok && l.ok) {
                r1.push_back(o1.rate() / l.rate());
                r10.push_back(o10.rate() / l.rate());
                std::printf("  ours / lwIP: %.2f (pump 1 ms), %.2f (pump 10 ms)\n", r1.back(), r10.back());
            }
        }
        if (rounds > 1 && !r1.empty()) {
            auto [lo1, hi1] = std::minmax_element(r1.begin(), r1.end());
            auto [lo10, hi10] = std::minmax_element(r10.begin(), r10.end());
            std::printf("  median ours / lwIP over %zu rounds: %.2f (pump 1 ms, %.2f-%.2f), %.2f (pump 10 ms, "
                        "%.2f-%.2f)\n",
                        r1.size(), benchfig::median(r1), *lo1, *hi1, benchfig::median(r10), *lo10, *hi10);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false, unpacedOnly = false;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--unpaced") == 0) unpacedOnly = true;
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    if (quick) rounds = 1;
    if (simulatorPath().empty()) {
        std::printf("the serial terminal simulator is not built\n");
        return 0;
    }
    if (!g_privateNetwork) std::printf("(no private network namespace: using the machine's 127.0.0.1:%d)\n", kPort);
    if (!unpacedOnly) {
        PrivateLog log;
        logDestroy();  // the figures are for a service with its log switched off
        idleFigures();
        pacedFigures();
        latencyFigures();
    }
    logDestroy();
    unpacedFigures(quick ? (1u << 20) : (64u << 20), rounds);
    return 0;
}
