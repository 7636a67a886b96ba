// The SOCKS dialogue as a terminal drives it: the input is everything the
// terminal sends, delivered in reads whose sizes the first byte seeds (as
// TCP segments would cut it), through greeting, request and connect.
// Checked: no read outside the buffer the server hands out, nothing read
// that was not sent, only the replies the protocol allows, and a connect
// only for a request decoded exactly at its declared length.
#include "bridge/socks_dialogue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace ryn::socks;

class FuzzPort final : public DialoguePort {
public:
    FuzzPort(const uint8_t *data, size_t size, uint32_t seed, uint8_t *buf, size_t bufSize)
        : data_(data), size_(size), seed_(seed), buf_(buf), bufSize_(bufSize) {}

    size_t read(uint8_t *buf, size_t size, size_t minimum, bool) override {
        if (buf < buf_ || size > bufSize_ || size_t(buf - buf_) > bufSize_ - size) std::abort();
        if (minimum < 1) minimum = 1;
        if (minimum > size) minimum = size;
        // Segments arrive until the minimum is reached; an idle terminal
        // (no input left) gives nothing counted, like the context reader.
        size_t total = 0;
        while (total < minimum) {
            if (pos_ == size_) return 0;
            seed_ = seed_ * 1103515245u + 12345u;
            size_t chunk = 1 + (seed_ >> 16) % 300;
            if (chunk > size - total) chunk = size - total;
            if (chunk > size_ - pos_) chunk = size_ - pos_;
            std::memcpy(buf + total, data_ + pos_, chunk);
            pos_ += chunk;
            total += chunk;
        }
        return total;
    }

    bool send(const uint8_t *data, size_t length) override {
        const bool method = length == 2 && data[0] == kVersion &&
                            (data[1] == kMethodNoAuth || data[1] == kMethodNoneAcceptable);
        const bool reply = length >= request::kIpv4Length && length <= request::kMaxLength &&
                           data[request::VER] == kVersion && data[request::REP] == kRepAddressTypeNotSupported;
        if (!method && !reply) std::abort();
        return (seed_ & 0x100) == 0;  // sometimes the terminal is gone
    }

    void trace(const char *text) override {
        if (std::strlen(text) >= 64) std::abort();
    }

    int connect(const Destination &d, uint8_t *buf, size_t requestLength) override {
        if (d.atyp == kAtypIpv4 && requestLength != request::kIpv4Length) std::abort();
        if (d.atyp == kAtypDomain && requestLength != request::kDomainOverhead + d.name.size()) std::abort();
        if (d.atyp != kAtypIpv4 && d.atyp != kAtypDomain) std::abort();
        if (buf != buf_ || requestLength > bufSize_) std::abort();
        return (seed_ & 0x200) ? 7 : -1;
    }

    size_t consumed() const { return pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t seed_;
    uint8_t *buf_;
    size_t bufSize_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t seed = uint32_t(data[0]) << 8 | data[1];
    // A buffer of exactly the size the server is given (at least one whole
    // request), so a write past it lands outside the allocation.
    std::vector<uint8_t> buf(request::kMaxLength + data[1] % 64);
    std::vector<uint8_t> input(data + 2, data + size);
    FuzzPort port(input.data(), input.size(), seed, buf.data(), buf.size());
    const int host = serveDialogue(port, buf.data(), buf.size());
    if (host != -1 && host != 7) std::abort();
    if (port.consumed() > input.size()) std::abort();
    return 0;
}
