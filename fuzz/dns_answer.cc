// Fuzz target: a datagram judged as the answer to a query, and every name
// in it expanded from every offset.
#include "macos/dns_wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The identifier the seeds carry, so that they reach the record walk.
    const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    (void)ryn::macos::dns::readAnswer(data, size, id, "host.example.test");
    std::string name;
    for (size_t at = 0; at < size && at < 600; ++at) {
        const size_t n = ryn::macos::dns::readName(data, size, at, &name);
        if (n > size - at) __builtin_trap();  // a name never claims bytes it does not have
        if (name.size() > 254) __builtin_trap();
    }
    return 0;
}
