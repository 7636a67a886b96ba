// What the link capture costs a frame going out: no capture (the one null
// test on the frame path), a capture into memory (the record built under
// its lock), and into a file (one pwrite per frame, the real case). Frames
// of 60 bytes (LCP, TCP acknowledgements) and full 1500-byte datagrams.
#include "link/capture.h"
#include "link/ppp.h"
#include "service/own_file.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
using namespace ryn::ppp;

class Discard final : public LinkOutput {
public:
    bool write(const uint8_t *, size_t) override { return true; }
};

class MemorySink final : public CaptureSink {
public:
    bool writeAt(uint64_t, const uint8_t *bytes, size_t length) override {
        benchmark::DoNotOptimize(bytes);
        written += length;
        return true;
    }
    void truncate(uint64_t) override {}
    uint64_t written = 0;
};

// A real file, written over and over within its first 16 MiB so the
// benchmark does not fill the disk.
class FileSink final : public CaptureSink {
public:
    FileSink() {
        char path[] = "/tmp/ryn-capture-bench-XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ >= 0) unlink(path);
    }
    ~FileSink() override {
        if (fd_ >= 0) close(fd_);
    }
    bool writeAt(uint64_t at, const uint8_t *bytes, size_t length) override {
        return ryn::writeAllAt(fd_, bytes, length, static_cast<off_t>(at % (16u << 20)));
    }
    void truncate(uint64_t) override {}
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// range(0): 0 no capture, 1 into memory, 2 into a file; range(1): frame size.
void BM_SendFrame(benchmark::State &state) {
    Discard out;
    Mutex tx;
    Link link(out, tx);
    MemorySink memory;
    FileSink file;
    CaptureSink &sink = state.range(0) == 2 ? static_cast<CaptureSink &>(file) : memory;
    PcapWriter writer(sink, realCaptureTime, UINT64_MAX, 0, "bench");
    if (state.range(0) != 0) {
        if (!file.ok() || !writer.begin()) state.SkipWithError("no capture");
        link.tap = &writer;
    }
    std::vector<uint8_t> frame(kHeaderLen + static_cast<size_t>(state.range(1)), 0x45);
    frame[0] = kAllStations;
    frame[1] = kUi;
    frame[2] = 0x00;
    frame[3] = 0x21;
    uint32_t t = 0;
    for (auto _ : state) {
        AutoLock lock(tx);
        benchmark::DoNotOptimize(link.sendFrameLocked(frame.data(), frame.size(), true, ++t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendFrame)->ArgsProduct({{0, 1, 2}, {60, 1500}});

}  // namespace

BENCHMARK_MAIN();
