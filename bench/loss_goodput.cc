// Goodput of our TCP engine on the paced serial line under frame loss:
// 0%, 0.1% and 1% of the PPP frames lost in each direction (the simulator's
// line faults), against the lossless figure of the same run. Both
// directions at 11,520 B/s (115200 baud):
//   host -> terminal: our engine sends (the simulator reads the line at
//                     11,520 B/s, --pace-rx), lwIP's sink acknowledges;
//   terminal -> host: lwIP's source sends (--pace), our engine acknowledges.
// Goal: at 1% loss at least 70% of the lossless goodput. Each figure is the
// median of a few transfers, each checked (the sink's CRC, the bytes read).
// Retransmissions show in the datagrams the sender needed.
//
//   bench_loss_goodput [--quick] [BYTES]
#include "bench/median.h"
#include "stack_e2e/host_stack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_harness.h"

namespace {

using namespace stacke2e;
using simtest::SimProcess;

constexpr uint16_t kSinkPort = 9, kSourcePort = 19;

struct Figure {
    bool ok = false;
    double seconds = 0;
    size_t bytes = 0;
    unsigned long datagrams = 0;  // sent by the sending side
    std::string why;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

Figure failed(Figure f, std::string why) {
    f.why = std::move(why);
    return f;
}

// "STATS rx <n> dropped <n> tx <n> ...": datagrams the terminal received / sent.
void counters(SimProcess &sim, unsigned long *rx, unsigned long *tx) {
    sim.command("stats");
    std::string line;
    unsigned long rxDropped = 0;
    *rx = *tx = 0;
    if (sim.waitEvent("STATS ", &line)) std::sscanf(line.c_str(), "STATS rx %lu dropped %lu tx %lu", rx, &rxDropped, tx);
}

Figure run(bool upload, const char *loss, size_t bytes, uint32_t seed) {
    Figure f;
    f.bytes = bytes;
    simtest::TempDir dir;
    std::vector<std::string> args{"--link", dir.file("terminal"), "--sink-port", std::to_string(kSinkPort),
                                  "--source-port", std::to_string(kSourcePort), "--pace", "11520",
                                  "--pace-rx", "11520", "--fault-seed", std::to_string(seed)};
    if (std::strcmp(loss, "0") != 0) args.insert(args.end(), {"--frame-drop", loss});
    SimProcess sim(args);
    if (!sim.waitEvent("READY ")) return failed(f, "the simulator did not start");
    HostStack host(dir.file("terminal"), 10);
    if (!host.start()) return failed(f, host.why());
    TcpSocket *s = host.socket(0);
    if (!host.connect(s, upload ? kSinkPort : kSourcePort)) return failed(f, "no connection");
    unsigned long rx0 = 0, tx0 = 0, rx1 = 0, tx1 = 0;
    counters(sim, &rx0, &tx0);
    const auto t0 = std::chrono::steady_clock::now();
    if (upload) {
        const auto data = pattern(bytes, seed);
        bool done = host.sendAll(s, data.data(), data.size(), std::chrono::minutes(20));
        host.close(s);
        done = done && host.waitFor([&] { return view(s).peerFinished(); }, std::chrono::minutes(20));
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string line;
        if (!done) return failed(f, "the upload did not finish");
        if (!sim.waitEvent("SINK ", &line) || line != "SINK 9 " + std::to_string(bytes) + " " + crcHex(data))
            return failed(f, "sink reported '" + line + "'");
    } else {
        std::vector<uint8_t> got;
        std::string r = std::to_string(bytes) + " fin " + std::to_string(seed) + "\n";
        bool done = host.sendAll(s, reinterpret_cast<const uint8_t *>(r.data()), r.size()) &&
                    host.receiveUntilFin(s, &got, std::chrono::minutes(20));
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!done) return failed(f, "the download did not finish");
        if (got != pattern(bytes, seed)) return failed(f, "received data differs");
        host.close(s);
    }
    counters(sim, &rx1, &tx1);
    f.datagrams = upload ? rx1 - rx0 : tx1 - tx0;
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false;
    size_t bytes = 128u << 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else bytes = static_cast<size_t>(std::strtoull(argv[i], nullptr, 10));
    }
    if (access(simtest::spmsimPath().c_str(), X_OK) != 0) {
        std::printf("the simulator is not built: nothing to measure\n");
        return 0;
    }
    if (quick) bytes = std::min<size_t>(bytes, 48u << 10);
    const int rounds = quick ? 1 : 3;
    const char *losses[] = {"0", "0.1", "1"};
    bool allOk = true;
    for (bool upload : {true, false}) {
        std::printf("%s, %zu B, line paced at 11520 B/s both ways (median of %d)\n",
                    upload ? "host -> terminal (our engine sends)" : "terminal -> host (our engine receives)", bytes,
                    rounds);
        double lossless = 0;
        for (const char *loss : losses) {
            std::vector<Figure> v;
            for (int r = 0; r < rounds; ++r) v.push_back(run(upload, loss, bytes, 1000u + static_cast<uint32_t>(r)));
            Figure f = benchfig::medianByRate(v);
            if (!f.ok) {
                std::printf("  %4s%% frame loss: FAILED: %s\n", loss, f.why.c_str());
                allOk = false;
                continue;
            }
            if (std::strcmp(loss, "0") == 0) lossless = f.rate();
            std::printf("  %4s%% frame loss: %7.0f B/s  (%5.1f%% of lossless)  %lu datagrams sent\n", loss, f.rate(),
                        lossless > 0 ? 100.0 * f.rate() / lossless : 0.0, f.datagrams);
            std::fflush(stdout);
        }
    }
    return allOk ? 0 : 1;
}
