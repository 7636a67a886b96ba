// The channel's answer reader fed as a terminal would: the input is what
// the terminal sends, handed out in fuzzer-sized pieces with "nothing yet"
// in between (as a TLS record arriving in parts does); the second and third
// bytes size the caller's buffer (an exact allocation). Each call must
// return exactly one envelope that fits, or a failure, never read past the
// envelope's end, and never take more than was sent.
#include "service/log.h"
#include "services/com.h"
#include "services/envelope.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ryn::services;

namespace {

// Hands out the input piecewise. Its descriptor is one end of a socket
// pair with a byte waiting, so a wait on it returns at once.
class PieceTransport final : public Transport {
public:
    PieceTransport(int fd, const uint8_t *data, size_t size, uint32_t seed)
        : Transport(fd), data_(data), size_(size), seed_(seed) {}
    ssize_t receiveSome(void *buffer, size_t size) override {
        seed_ = seed_ * 1103515245u + 12345u;
        if ((seed_ >> 16) % 4 == 0 || pos_ == size_) {
            if (pos_ == size_ && (seed_ & 0x10000)) return 0;  // the terminal closed
            errno = EAGAIN;  // nothing yet
            return -1;
        }
        size_t n = 1 + (seed_ >> 18) % 61;
        if (n > size) n = size;
        if (n > size_ - pos_) n = size_ - pos_;
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    ssize_t sendSome(const void *, size_t size) override { return ssize_t(size); }
    size_t consumed() const { return pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {
        logDestroy();
        return true;
    }();
    (void)once;
    if (size < 3) return 0;
    const uint32_t seed = data[0] | 1u;
    const uint32_t capacity = uint32_t(data[1] | data[2] << 8) % 2048;
    data += 3;
    size -= 3;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    if (::send(sv[1], "x", 1, MSG_NOSIGNAL) != 1) std::abort();
    {
        PieceTransport t(sv[0], data, size, seed);
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity ? capacity : 1]);
        size_t answered = 0;
        for (int call = 0; call < 64; ++call) {
            const size_t before = t.consumed();
            const int r = readAnswer(t, -1, 0, capacity ? buffer.get() : nullptr, capacity);
            if (r > 0) {
                if (uint32_t(r) > capacity) std::abort();
                if (!EnvelopeView(buffer.get(), size_t(r)).exact()) std::abort();
                // Exactly the envelope: nothing of what follows was taken.
                if (t.consumed() - before != size_t(r)) std::abort();
                answered += size_t(r);
                continue;
            }
            if (r != kExchangeNoAnswer && r != kExchangeBroken && r != kExchangeMalformed && r != kExchangeFailed)
                std::abort();
            if (r == kExchangeFailed || r == kExchangeBroken || r == kExchangeMalformed) break;
            if (t.consumed() == size) break;
        }
        if (answered > size || t.consumed() > size) std::abort();
    }
    ::close(sv[1]);
    return 0;
}
