// The simulated terminal's LXTP3 client reading what a host sends. Its
// store is a directory that does not exist: every request is parsed and
// answered, and nothing is written anywhere.
#include "tools/lxtp3/client.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {
struct Sink : lxtp3sim::Client::Output {
    size_t bytes = 0;
    void send(const std::string &b) override { bytes += b.size(); }
    void event(const std::string &) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    lxtp3sim::Terminal terminal;
    terminal.root = "/nonexistent-lxtp3-store";
    terminal.jobOpen = data[0] & 1;
    Sink sink;
    lxtp3sim::Client client(terminal, sink, 0);
    client.start(0);
    // Pieces of varying size, as TCP may cut them.
    size_t at = 1;
    for (size_t piece = 1; at < size && !client.finished(); piece = piece * 3 % 257 + 1) {
        const size_t n = piece < size - at ? piece : size - at;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
        std::copy(data + at, data + at + n, copy.get());
        client.received(copy.get(), n, 0);
        client.produce(1 << 16, 0);
        at += n;
    }
    return 0;
}
