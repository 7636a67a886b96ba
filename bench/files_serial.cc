// File sharing over the serial link paced like a 115200-baud line: the
// library (network thread, PPP, embedded TCP, the terminal-to-host bridge,
// the LXTP3 server) in this process, the serial simulator (spmsim
// --terminal --files) pacing what it writes and what it reads at 11,520
// B/s. Upload and download goodput of a random file against the line's
// ~11,100 B/s TCP payload ceiling (goal: at least 90%), with the IP
// datagrams the host sent during the upload (retransmissions show there)
// and, for the download, the ceiling left once the terminal escapes every
// control character of random data (no async control character map asked
// of it).
//
//   bench_files_serial [--quick]     (--quick: 256 KiB instead of 1 MiB)
//
// In a private network namespace when allowed (fixed ports). Not a test: it
// prints figures; a 1 MiB run takes several minutes.
#include "RYNService.h"
#include "bridge/bridge_peer.h"
#include "filetransfer/file_sharing.h"
#include "service/manager.h"
#include "tests/filetransfer/sharing_callbacks.h"
#include "tests/tools/child_process.h"
#include "test_util.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace sharingtest;
using Clock = std::chrono::steady_clock;

constexpr int kPace = 11520;
constexpr double kPayloadCeiling = 11100.0;
constexpr int kPort = 5190;

const bool g_privateNetwork = bridgetest::enterPrivateNetwork();

// Payload the paced line carries when each control character, 0x7D and
// 0x7E is sent escaped: 1460-byte segments with 40 bytes of IP and TCP
// headers and about 8 of PPP framing.
double escapedCeiling(const std::string &data) {
    size_t escapes = 0;
    for (unsigned char b : data) escapes += (b < 0x20 || b == 0x7D || b == 0x7E) ? 1 : 0;
    const double segments = double((data.size() + 1459) / 1460);
    const double wire = double(data.size() + escapes) + segments * 48;
    return kPace * double(data.size()) / wire;
}

unsigned long hostDatagrams(simtest::ChildProcess &sim) {
    const size_t from = sim.lineCount();
    sim.write("stats\n");
    const int at = sim.waitLine("STATS ", true, from, 10000);
    if (at < 0) return 0;
    unsigned long rx = 0;
    std::sscanf(sim.lines()[size_t(at)].c_str(), "STATS rx %lu", &rx);
    return rx;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const size_t size = quick ? 256u << 10 : 1u << 20;
    if (!g_privateNetwork) std::printf("(no private network namespace: ports 5186, 5188 and %d must be free)\n", kPort);

    ryn::test::TempDir dir;
    setenv("RYN_HOME", dir.file("home").c_str(), 1);
    ryn::test::writeFile(dir.file("home/.CalvorinKestova/KestovaLinux.txt"), "Name=" + dir.file("line") + ";Type=0");
    ryn::test::writeFile(dir.file("terminal/HOST/keep"), "");
    const std::string content = randomBytes(size, 42);
    ryn::test::writeFile(dir.file("host/payload.bin"), content);

    simtest::ChildProcess sim({RYN_SPMSIM, "--link", dir.file("line"), "--terminal", "--echo-interval", "0", "--files",
                               dir.file("terminal"), "--files-port", std::to_string(kPort), "--pace",
                               std::to_string(kPace), "--pace-rx", std::to_string(kPace)});
    if (sim.waitLine("READY ", true) < 0) {
        std::printf("the simulator did not start: %s\n", sim.errText().c_str());
        return 1;
    }
    ryn::createManager();  // what the shared library's load hook does
    if (startRynService() != 1) return 1;
    for (int i = 0; i < 600; ++i) {
        char connected = 0;
        if (serverStatus(&connected) == 1 && connected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RYNFileSharing_start(kPort, 1, onStart);
    if (g_start.next(std::chrono::seconds(120)) != 0) {
        std::printf("file sharing did not start\n%s\n", sim.errText().c_str());
        return 1;
    }
    std::printf("%zu bytes of random data, line paced at %d B/s both ways, TCP payload ceiling %.0f B/s\n", size,
                kPace, kPayloadCeiling);

    const unsigned long before = hostDatagrams(sim);
    auto t0 = Clock::now();
    RYNFileSharing_upload(dir.file("host/payload.bin").c_str(), "/HOST", onUpload);
    const int up = g_upload.next(std::chrono::seconds(1800)).value_or(1);
    const double upSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const unsigned long sent = hostDatagrams(sim) - before;
    const double upRate = double(size) / upSeconds;
    std::printf("upload    %s %8.0f B/s = %5.1f%% of %.0f B/s; %lu datagrams from the host for %zu of payload\n",
                up == 0 ? "ok    " : "FAILED", upRate, 100 * upRate / kPayloadCeiling, kPayloadCeiling, sent,
                (size + 1459) / 1460);

    std::filesystem::create_directories(dir.file("back"));
    t0 = Clock::now();
    RYNFileSharing_download("/HOST/payload.bin", dir.file("back").c_str(), onDownload);
    const int down = g_download.next(std::chrono::seconds(1800)).value_or(1);
    const double downSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double downRate = double(size) / downSeconds;
    const bool same = ryn::test::readFile(dir.file("back/payload.bin")) == content;
    std::printf("download  %s %8.0f B/s = %5.1f%% of %.0f B/s, %5.1f%% of the %.0f B/s left by escaping\n",
                down == 0 && same ? "ok    " : "FAILED", downRate, 100 * downRate / kPayloadCeiling, kPayloadCeiling,
                100 * downRate / escapedCeiling(content), escapedCeiling(content));

    RYNFileSharing_stop(onStop);
    g_stop.next();
    stopRynService();
    ryn::filesharing::FileSharing::instance().shutdown();  // as the library's unload hook
    sim.write("quit\n");
    sim.waitExit(10000);
    return up == 0 && down == 0 && same ? 0 : 1;
}
