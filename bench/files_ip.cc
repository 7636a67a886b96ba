// File sharing in IP mode on loopback: the library's LXTP3 server (through
// the exported RYNFileSharing_ calls, a worker per call) against the
// simulated terminal's client on a thread of its own, next to a raw TCP
// copy of the same file in the same run (read the file, send it, receive
// it, write it: the same disk work without the protocol).
//
//   Upload/Download   1 MiB of random bytes, goodput; the ratio to the raw
//                     copy is printed at the end (goal: at least 50%)
//   SmallFiles        1 KiB uploads one after the other: files per second
//
// The simulated terminal does not sync each file to its disk here (it does
// by default): the figures are the host's and the protocol's.
//
// Files live in a temporary directory. Not a test: it prints figures.
#include "filetransfer/file_sharing.h"
#include "ryn_filesharing.h"
#include "tests/filetransfer/sharing_callbacks.h"
#include "tests/filetransfer/terminal_thread.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace sharingtest;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 1u << 20;
std::map<std::string, double> g_rates;  // bytes or files per second, by benchmark

struct Setup {
    ryn::test::TempDir dir;
    uint16_t port = 0;
    std::unique_ptr<lxtp3test::TerminalThread> terminal;
    std::string file;

    Setup() {
        setenv("RYN_HOME", dir.file("home").c_str(), 1);
        ryn::test::writeFile(dir.file("home/.CalvorinKestova/KestovaLinux.txt"), "Type=3;AddrIP=127.0.0.1;Name=B");
        ryn::test::writeFile(dir.file("terminal/keep"), "");
        file = dir.file("host/payload.bin");
        ryn::test::writeFile(file, randomBytes(kFileSize, 1));
        port = lxtp3test::freeLoopbackPort();
        // The terminal does not sync each file to its disk: the figures are
        // the host's and the protocol's, not this machine's disk.
        terminal = std::make_unique<lxtp3test::TerminalThread>(dir.file("terminal"), port, true, false);
        RYNFileSharing_start(port, 0, onStart);
        if (g_start.next() != 0) std::fprintf(stderr, "file sharing did not start\n");
    }
    ~Setup() {
        RYNFileSharing_stop(onStop);
        g_stop.next();
        terminal.reset();
    }
};

std::unique_ptr<Setup> g_setup;

Setup &setup() {
    if (!g_setup) g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void record(const std::string &name, double amount, double seconds) {
    g_rates[name] = amount / seconds;
}

// The raw copy, as close to the file transfer's work as a copy gets: one
// connection for the whole run; per file, one thread reads it and sends
// it (32 KiB at a time, the LXTP3 chunk) after its length, this one
// receives it into a new file and renames that over the target.
void BM_RawTcpCopy(benchmark::State &state) {
    Setup &s = setup();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int in = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::mutex m;
    std::condition_variable cv;
    int pending = 0;
    bool quit = false;
    std::thread sender([&] {
        std::vector<char> buf(32768);
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return pending > 0 || quit; });
                if (quit) return;
                --pending;
            }
            const int fd = ::open(s.file.c_str(), O_RDONLY);
            const uint64_t size = kFileSize;
            ::send(out, &size, sizeof size, MSG_NOSIGNAL);
            ssize_t n;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) ::send(out, buf.data(), size_t(n), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    std::vector<char> buf(32768);
    const std::string target = s.dir.file("raw.bin"), temporary = s.dir.file(".raw.part");
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            std::lock_guard<std::mutex> l(m);
            ++pending;
        }
        cv.notify_one();
        uint64_t size = 0;
        ::recv(in, &size, sizeof size, MSG_WAITALL);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        for (uint64_t got = 0; got < size;) {
            const ssize_t n = ::recv(in, buf.data(), std::min<uint64_t>(buf.size(), size - got), 0);
            if (n <= 0) break;
            [[maybe_unused]] ssize_t w = ::write(fd, buf.data(), size_t(n));
            got += uint64_t(n);
        }
        ::close(fd);
        ::rename(temporary.c_str(), target.c_str());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    {
        std::lock_guard<std::mutex> l(m);
        quit = true;
    }
    cv.notify_one();
    sender.join();
    ::close(in);
    ::close(out);
    state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
    record("raw", double(state.iterations() * kFileSize), seconds);
}

// Times one call per iteration, from the call to its callback's result.
void timeCalls(benchmark::State &state, const char *name, double amountPerCall, const std::function<void()> &call,
               Inbox<int> &results) {
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        call();
        if (results.next() != 0) state.SkipWithError("the call failed");
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (amountPerCall > 1) state.SetBytesProcessed(int64_t(double(state.iterations()) * amountPerCall));
    record(name, double(state.iterations()) * amountPerCall, seconds);
}

void BM_Upload(benchmark::State &state) {
    Setup &s = setup();
    timeCalls(state, "upload", kFileSize, [&] { RYNFileSharing_upload(s.file.c_str(), "/", onUpload); }, g_upload);
}

void BM_Download(benchmark::State &state) {
    Setup &s = setup();
    ryn::test::writeFile(s.dir.file("terminal/payload.bin"), randomBytes(kFileSize, 2));
    ryn::test::writeFile(s.dir.file("back/keep"), "");
    const std::string back = s.dir.file("back");
    timeCalls(state, "download", kFileSize,
              [&] { RYNFileSharing_download("/payload.bin", back.c_str(), onDownload); }, g_download);
}

void BM_SmallFiles(benchmark::State &state) {
    Setup &s = setup();
    const std::string small = s.dir.file("host/small.bin");
    ryn::test::writeFile(small, randomBytes(1024, 3));
    timeCalls(state, "small files", 1, [&] { RYNFileSharing_upload(small.c_str(), "/", onUpload); }, g_upload);
}

BENCHMARK(BM_RawTcpCopy)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SmallFiles)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double raw = g_rates["raw"];
    if (raw > 0) {
        for (const char *what : {"upload", "download"})
            if (g_rates.count(what))
                std::printf("%-8s %7.1f MB/s = %5.1f%% of the raw TCP copy (%.1f MB/s)\n", what,
                            g_rates[what] / 1e6, 100.0 * g_rates[what] / raw, raw / 1e6);
    }
    if (g_rates.count("small files")) std::printf("small files: %.0f uploads of 1 KiB per second\n", g_rates["small files"]);
    benchmark::Shutdown();
    g_setup.reset();
    ryn::filesharing::FileSharing::instance().shutdown();  // as the library's unload hook
    return 0;
}
