// Bulk TCP goodput of our embedded stack over PPP on a pty against lwIP's
// TCP in the serial simulator, next to lwIP<->lwIP over the same pty
// (stack_e2e_lwip_host, a process of its own), each direction:
//   - unthrottled: our stack with the network thread's pump period at 1 ms
//     and at its default 10 ms, the ratio to lwIP<->lwIP;
//   - paced at 11,520 B/s (115200 baud; the simulator paces what the
//     terminal writes, so terminal to host): goodput against the line's
//     ~11,100 B/s TCP payload ceiling (goal: at least 95%).
// CPU seconds per MB are those of the whole host process (our stack: the
// network thread plus the thread feeding or draining the socket) over the
// timed span. Transfers are timed from the established connection to the
// peer's FIN and checked (the sink's CRC, or the bytes received).
//
//   bench_stack_e2e [--quick] [--paced-only]
//   (--quick: smaller transfers, one round)
#include "bench/median.h"
#include "stack_e2e/host_stack.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "sim/sim_harness.h"

namespace {

using namespace stacke2e;
using simtest::SimProcess;

constexpr double kPayloadCeiling = 11100.0;  // B/s of TCP payload at 11,520 B/s on the line
constexpr uint16_t kSinkPort = 9, kSourcePort = 19;

struct Figure {
    bool ok = false;
    size_t bytes = 0;
    double seconds = 0, cpu = 0;
    double firstByte = 0;  // terminal -> host: seconds until the first byte arrived
    double longestPause = 0;  // ours, terminal -> host: the longest time without new bytes
    size_t pauseAt = 0;       // and the offset it ended at
    unsigned long terminalDatagrams = 0;  // IP datagrams the terminal sent (retransmissions show here)
    std::string why;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
    double cpuPerMb() const { return bytes ? cpu / (static_cast<double>(bytes) / 1e6) : 0; }
};

Figure failed(Figure f, std::string why) {
    f.ok = false;
    f.why = std::move(why);
    return f;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<SimProcess> startSim(const simtest::TempDir &dir, bool paced) {
    std::vector<std::string> args{"--link", dir.file("terminal"), "--sink-port", std::to_string(kSinkPort),
                                  "--source-port", std::to_string(kSourcePort)};
    if (paced) {
        args.push_back("--pace");
        args.push_back("11520");
    }
    auto sim = std::make_unique<SimProcess>(args);
    if (!sim->waitEvent("READY ")) return nullptr;
    return sim;
}

// The datagrams the terminal has sent so far.
unsigned long terminalSent(SimProcess &sim) {
    sim.command("stats");
    std::string line;
    unsigned long rx = 0, rxDropped = 0, tx = 0;
    if (!sim.waitEvent("STATS ", &line) ||
        std::sscanf(line.c_str(), "STATS rx %lu dropped %lu tx %lu", &rx, &rxDropped, &tx) != 3) {
        return 0;
    }
    return tx;
}

// Our stack, this process.
Figure runOurs(bool upload, bool paced, int pumpMs, size_t bytes, uint32_t seed) {
    Figure f;
    simtest::TempDir dir;
    auto sim = startSim(dir, paced);
    if (!sim) return failed(f, "the simulator did not start");
    HostStack host(dir.file("terminal"), pumpMs);
    if (!host.start()) return failed(f, host.why());
    TcpSocket *s = host.socket(0);
    if (!host.connect(s, upload ? kSinkPort : kSourcePort)) return failed(f, "no connection");
    std::vector<uint8_t> data = upload ? pattern(bytes, seed) : std::vector<uint8_t>();
    std::vector<uint8_t> got;
    got.reserve(upload ? 0 : bytes);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    bool done;
    if (upload) {
        done = host.sendAll(s, data.data(), data.size(), std::chrono::minutes(10));
        host.close(s);
        done = done && host.waitFor([&] { return view(s).peerFinished(); }, std::chrono::minutes(10));
    } else {
        std::string r = std::to_string(bytes) + " fin " + std::to_string(seed) + "\n";
        done = host.sendAll(s, reinterpret_cast<const uint8_t *>(r.data()), r.size()) &&
               host.waitFor([&] { return view(s).rx_len > 0 || view(s).peerFinished(); }, std::chrono::minutes(1));
        f.firstByte = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Like receiveUntilFin, noting the longest pause between arrivals.
        auto last = std::chrono::steady_clock::now();
        done = done && host.waitFor([&] {
            size_t n = host.readAvailable(s, &got);
            auto now = std::chrono::steady_clock::now();
            if (n > 0) {
                double gap = std::chrono::duration<double>(now - last).count();
                if (gap > f.longestPause) {
                    f.longestPause = gap;
                    f.pauseAt = got.size() - n;
                }
                last = now;
            }
            auto v = view(s);
            return v.rx_len == 0 && v.peerFinished();
        }, std::chrono::minutes(10));
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = cpuSeconds() - cpu0;
    f.bytes = bytes;
    if (!done) return failed(f, "the transfer did not finish");
    if (upload) {
        std::string line;
        std::string want = "SINK 9 " + std::to_string(bytes) + " " + crcHex(data);
        if (!sim->waitEvent("SINK ", &line) || line != want) return failed(f, "sink reported '" + line + "'");
    } else if (got != pattern(bytes, seed)) {
        return failed(f, "received data differs");
    }
    if (!upload) host.close(s);
    f.terminalDatagrams = terminalSent(*sim);
    f.ok = true;
    return f;
}

// lwIP as the host, in a process of its own.
Figure runLwip(bool upload, bool paced, size_t bytes, uint32_t seed) {
    Figure f;
    simtest::TempDir dir;
    auto sim = startSim(dir, paced);
    if (!sim) return failed(f, "the simulator did not start");
    std::string cmd = std::string("'") + RYN_E2E_LWIP_HOST + "' '" + dir.file("terminal") + "' " +
                      (upload ? "up " : "down ") + std::to_string(bytes) + " " + std::to_string(seed);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return failed(f, "cannot start the lwIP host");
    char line[512] = {};
    std::string out;
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
    if (std::sscanf(out.c_str(), "RESULT %zu %lf %lf %lf", &f.bytes, &f.seconds, &f.cpu, &f.firstByte) != 4) {
        return failed(f, "lwIP host: " + out);
    }
    if (upload) {
        std::string ev;
        std::string want = "SINK 9 " + std::to_string(bytes) + " " + crcHex(pattern(bytes, seed));
        if (!sim->waitEvent("SINK ", &ev) || ev != want) return failed(f, "sink reported '" + ev + "'");
    }
    f.terminalDatagrams = terminalSent(*sim);
    f.ok = true;
    return f;
}

void print(const char *what, const Figure &f) {
    if (!f.ok) {
        std::printf("  %-40s FAILED: %s\n", what, f.why.c_str());
        return;
    }
    std::printf("  %-28s %9zu B in %7.3f s = %10.0f B/s  %6.3f CPU s/MB  %6lu datagrams from the terminal", what,
                f.bytes, f.seconds, f.rate(), f.cpuPerMb(), f.terminalDatagrams);
    if (f.firstByte > 0) std::printf("  first byte after %.3f s", f.firstByte);
    if (f.longestPause > 0) std::printf("  longest pause %.3f s (at byte %zu)", f.longestPause, f.pauseAt);
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool pacedOnly = argc > 1 && std::strcmp(argv[argc - 1], "--paced-only") == 0;
    if (access(simtest::spmsimPath().c_str(), X_OK) != 0) {
        std::printf("the simulator is not built: nothing to measure\n");
        return 0;
    }
    const size_t bulk = quick ? (4u << 20) : (16u << 20);
    const size_t pacedBytes = quick ? (64u << 10) : (256u << 10);
    const int rounds = quick ? 1 : 3;

    if (!pacedOnly) std::printf("Unthrottled pty (median of %d rounds)\n", rounds);
    for (bool upload : {true, false}) {
        if (pacedOnly) break;
        const char *dir = upload ? "host -> terminal" : "terminal -> host";
        std::vector<Figure> ours1, ours10, lwip;
        for (int r = 0; r < rounds; ++r) {
            ours1.push_back(runOurs(upload, false, 1, bulk, 100 + r));
            ours10.push_back(runOurs(upload, false, 10, bulk, 200 + r));
            lwip.push_back(runLwip(upload, false, bulk, 300 + r));
        }
        using benchfig::medianByRate;
        Figure o1 = medianByRate(ours1), o10 = medianByRate(ours10), l = medianByRate(lwip);
        std::printf("%s\n", dir);
        print("ours, pump 1 ms", o1);
        print("ours, pump 10 ms (default)", o10);
        print("lwIP <-> lwIP", l);
        if (o1.ok && o10.ok && l.ok) {
            std::printf("  ratio ours/lwIP: %.3f (pump 1 ms), %.3f (pump 10 ms)\n", o1.rate() / l.rate(),
                        o10.rate() / l.rate());
        }
    }

    std::printf("Paced at 11520 B/s, terminal -> host, %zu B (ceiling %.0f B/s of payload)\n", pacedBytes,
                kPayloadCeiling);
    Figure p1 = runOurs(false, true, 1, pacedBytes, 400);
    Figure p10 = runOurs(false, true, 10, pacedBytes, 401);
    Figure pl = runLwip(false, true, pacedBytes, 402);
    print("ours, pump 1 ms", p1);
    print("ours, pump 10 ms (default)", p10);
    print("lwIP <-> lwIP", pl);
    // Our link never asks the terminal for an async control character map,
    // so the terminal escapes every control character (and 0x7d, 0x7e) it
    // sends us, doubling those bytes on the line; lwIP as the host asks for
    // none to be escaped. The same payload then has a lower ceiling on our
    // link: estimated from the share of such bytes in the test stream (and
    // about ten zero bytes in each segment's headers).
    const auto stream = pattern(pacedBytes, 400);
    const double escaped =
        static_cast<double>(std::count_if(stream.begin(), stream.end(), [](uint8_t b) {
            return b < 0x20 || b == 0x7d || b == 0x7e;
        })) / static_cast<double>(stream.size());
    const double ourCeiling = kPayloadCeiling * 1508.0 / (1508.0 + 1460.0 * escaped + 10.0);
    std::printf("  our link's ceiling for this data: ~%.0f B/s (%.1f%% of the bytes escaped)\n", ourCeiling,
                100.0 * escaped);
    for (const auto &[name, f, ceiling] :
         {std::tuple<const char *, const Figure &, double>{"ours, pump 1 ms", p1, ourCeiling},
          {"ours, pump 10 ms", p10, ourCeiling},
          {"lwIP <-> lwIP", pl, kPayloadCeiling}}) {
        if (!f.ok) continue;
        std::printf("  %-18s %.1f%% of the 11,100 B/s ceiling, %.1f%% of its link's ceiling (goal >= 95%%)\n", name,
                    100.0 * f.rate() / kPayloadCeiling, 100.0 * f.rate() / ceiling);
    }
    return 0;
}
