// What one small terminal operation costs: getBatteryLevel (20-byte
// request, 32-byte answer).
//
//   BM_GetBatteryLevel / BM_RawPingPong   operations per second on loopback
//       against the same in-process terminal; the raw ping-pong sends the
//       operation's exact request bytes over a plain socket and reads the
//       answer, so the ratio is what the library adds (in-use mark, channel,
//       flush, envelope and tree codecs, logging off)
//   BM_GetBatteryLevelSerial/<pump us>    latency over the serial link to
//       the simulator (spmsim --terminal) with the terminal's line paced at
//       11,520 B/s (115200 baud), median and 99th percentile, against the
//       wire time of the paced answer; pump period 10 ms and 1 ms. Needs
//       root (a private network namespace for the fixed ports); skipped
//       otherwise.
#include "bridge/bridge_peer.h"
#include "link/link_peer.h"
#include "services/peers.h"
#include "tools/child_process.h"

#include "RYNService.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/power.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace ryn::test;

const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

constexpr uint32_t kBatteryReq = 0x60010009;

std::string batteryAnswer() { return envelopeOf(kBatteryReq + 0x01000000, {{0x400020B2, std::string(1, char(87))}}); }

// An in-process terminal: answers every request with the battery answer.
// It serves one connection at a time, so the library and the raw client
// each get their own (the same code).
TerminalPeer::Responder answerBattery() {
    return [](int fd, const std::string &, int) {
        static const std::string answer = batteryAnswer();
        writeAll(fd, answer);
        return true;
    };
}
TerminalPeer &terminal() {
    static TerminalPeer peer(answerBattery());
    return peer;
}
TerminalPeer &rawTerminal() {
    static TerminalPeer peer(answerBattery());
    return peer;
}

// A running container whose channel goes to the in-process terminal.
void loopbackService() {
    static const bool ready = [] {
        logDestroy();  // the figures are the operation's, not the log's
        ryn::createManager();
        PDA_Manager *m = gpPDA_Manager.load();
        ryn::services::ComOptions o;
        o.servicesPort = 0;
        o.channelPort = terminal().port();
        m->power = new Power();
        m->com = new Com(o);
        m->state = 1;
        return true;
    }();
    (void)ready;
}

void BM_GetBatteryLevel(benchmark::State &state) {
    loopbackService();
    unsigned char level = 0;
    for (auto _ : state) {
        if (getBatteryLevel(&level) != 1 || level != 87) {
            state.SkipWithError("getBatteryLevel failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetBatteryLevel)->UseRealTime();

void BM_RawPingPong(benchmark::State &state) {
    const std::string request = envelopeOf(kBatteryReq);
    const size_t answerSize = batteryAnswer().size();
    const int fd = connectLoopback(rawTerminal().port());
    for (auto _ : state) {
        writeAll(fd, request);
        if (readEnvelope(fd).size() != answerSize) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// ---- over the paced serial link ----

constexpr int kPace = 11520;

// The whole service in serial mode against the simulator on a pty.
struct SerialService {
    SerialService() {
        if (!g_privateNetwork) return;
        log = std::make_unique<PrivateLog>();
        logDestroy();
        setenv("RYN_HOME", home.path().c_str(), 1);
        writeFile(home.file(".CalvorinKestova/KestovaLinux.txt"), "Name=" + home.file("terminal") + ";Type=0");
        // A fresh container: the loopback figures left theirs running.
        ryn::destroyManager();
        sim = std::make_unique<simtest::ChildProcess>(std::vector<std::string>{
            RYN_SPMSIM, "--link", home.file("terminal"), "--terminal", "--pace", std::to_string(kPace),
            "--echo-interval", "0"});
        if (sim->waitLine("READY ", true) < 0) return;
        ryn::createManager();
        if (startRynService() != 1) return;
        up = waitUntil(
            [] {
                char s = 0;
                return serverStatus(&s) == 1 && s == 1;
            },
            60);
    }
    ~SerialService() {
        if (sim) {
            stopRynService();
            sim->write("quit\n");
            sim->waitExit(10000);
        }
    }
    TempDir home;
    std::unique_ptr<PrivateLog> log;
    std::unique_ptr<simtest::ChildProcess> sim;
    bool up = false;
};

void BM_GetBatteryLevelSerial(benchmark::State &state) {
    static SerialService service;
    if (!service.up) {
        state.SkipWithError("no serial service (needs root and the simulator)");
        return;
    }
    setExchangeWaitTime1us(int(state.range(0)));
    std::vector<double> ms;
    unsigned char level = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (getBatteryLevel(&level) != 1) {
            state.SkipWithError("getBatteryLevel failed");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    // The answer (32 bytes) in one TCP segment: 40 bytes of IP and TCP
    // headers, about 8 of PPP framing; the terminal also acknowledges the
    // request (48 bytes) unless the ACK rides on the answer.
    const double answerWire = (batteryAnswer().size() + 40 + 8) * 1000.0 / kPace;
    state.counters["wire_answer_ms"] = answerWire;
    state.counters["wire_with_ack_ms"] = answerWire + 48 * 1000.0 / kPace;
}
BENCHMARK(BM_GetBatteryLevelSerial)->Arg(10000)->Arg(1000)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
