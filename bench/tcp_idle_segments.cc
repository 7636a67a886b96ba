// What our TCP sends when it has nothing new to say, against lwIP's TCP in
// the serial simulator on the paced line (11,520 B/s): datagrams per
// second from the host
//   - while the terminal's window is shut with our data queued (a sink
//     that stopped reading): ideally only window probes, backing off;
//   - while our own reader stalls with the terminal's data unread (our
//     window shut): ideally only the answers to the terminal's probes.
// Meanwhile the bench thread makes, every 10 ms (the default pump period),
// the calls the connection contexts make on a connected socket each pump:
// a zero-length read and a flush. Each figure is taken over kSpan after the
// window has closed; the terminal's own datagrams are counted alongside.
//
//   bench_tcp_idle_segments [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_harness.h"
#include "stack_e2e/host_stack.h"

namespace {

using namespace stacke2e;
using simtest::SimProcess;

constexpr uint16_t kSinkPort = 9, kSourcePort = 19;
constexpr std::chrono::seconds kSpan{20};
constexpr int kPumpMs = 10;

struct Counts {
    unsigned long fromHost = 0, fromTerminal = 0;
};

struct Session {
    simtest::TempDir dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<HostStack> host;

    std::string start() {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--link", dir.file("terminal"), "--sink-port", std::to_string(kSinkPort), "--source-port",
            std::to_string(kSourcePort), "--pace", "11520"});
        if (!sim->waitEvent("READY ")) return "the simulator did not start";
        host = std::make_unique<HostStack>(dir.file("terminal"));
        if (!host->start()) return host->why();
        return "";
    }
    Counts counts() {
        sim->command("stats");
        std::string line;
        Counts c;
        unsigned long rxDropped = 0;
        if (!sim->waitEvent("STATS ", &line) ||
            std::sscanf(line.c_str(), "STATS rx %lu dropped %lu tx %lu", &c.fromHost, &rxDropped, &c.fromTerminal) != 3)
            std::fprintf(stderr, "no STATS line\n");
        return c;
    }
    // The contexts' per-pump calls on a connected socket, for kSpan; the
    // datagrams each side sent meanwhile.
    Counts idle(TcpSocket *s) {
        const Counts before = counts();
        const auto end = std::chrono::steady_clock::now() + kSpan;
        uint8_t none[1];
        while (std::chrono::steady_clock::now() < end) {
            host->tcp().tcp_read(s, none, 0, TIME_READ_MS());
            host->tcp().tcp_flush(s, TIME_READ_MS());
            poll(nullptr, 0, kPumpMs);
        }
        const Counts after = counts();
        return {after.fromHost - before.fromHost, after.fromTerminal - before.fromTerminal};
    }
};

void report(benchmark::State &state, const Counts &c) {
    const double span = std::chrono::duration<double>(kSpan).count();
    state.SetIterationTime(span);
    state.counters["host_datagrams_per_s"] = static_cast<double>(c.fromHost) / span;
    state.counters["terminal_datagrams_per_s"] = static_cast<double>(c.fromTerminal) / span;
}

void BM_TerminalWindowShut(benchmark::State &state) {
    Session ses;
    if (std::string why = ses.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    ses.sim->command("hold");
    TcpSocket *s = ses.host->socket(0);
    if (!ses.host->connect(s, kSinkPort)) {
        state.SkipWithError("no connection");
        return;
    }
    auto data = pattern(100u << 10, 1);
    size_t written = 0;
    if (!ses.host->fillUntilWindowShut(s, data, &written)) {
        state.SkipWithError("the window did not shut");
        return;
    }
    for (auto _ : state) report(state, ses.idle(s));
}
BENCHMARK(BM_TerminalWindowShut)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HostReaderStalls(benchmark::State &state) {
    Session ses;
    if (std::string why = ses.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    TcpSocket *s = ses.host->socket(0);
    const std::string request = std::to_string(1u << 20) + " fin 2\n";
    if (!ses.host->connect(s, kSourcePort) ||
        !ses.host->sendAll(s, reinterpret_cast<const uint8_t *>(request.data()), request.size())) {
        state.SkipWithError("no connection");
        return;
    }
    // The terminal fills our receive buffer; nobody reads it.
    if (!ses.host->waitFor([&] { return view(s).rx_len == view(s).rx_capacity; })) {
        state.SkipWithError("our window did not shut");
        return;
    }
    for (auto _ : state) report(state, ses.idle(s));
}
BENCHMARK(BM_HostReaderStalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
