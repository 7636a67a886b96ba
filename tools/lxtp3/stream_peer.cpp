/*
 * Connects a Client to a non-blocking byte stream and drives it from the owner's poll loop. Frames
 * from the client are queued in out_ and written by flush(). pump() reads a bounded amount, ticks
 * the client, and alternates producing download data with flushing while the stream accepts it. It
 * ends the session once the client has finished and its last bytes are out. pollEvents() and
 * pollTimeout() tell the owner what to wait for and for how long.
 */
#include "tools/lxtp3/stream_peer.h"

#include <cerrno>
#include <cstring>

namespace lxtp3sim {

namespace {
// Caps the bytes taken in one pump, so a fast host cannot hold the owner's loop.
constexpr size_t kMaxReadPerPump = 256u << 10;
}

StreamPeer::StreamPeer(simterm::ByteStream &stream, Terminal &terminal, Sink events, Faults faults,
                       uint32_t idleTimeoutMs)
    : stream_(stream), events_(std::move(events)), client_(terminal, *this, idleTimeoutMs) {
    client_.arm(faults);
}

void StreamPeer::start(uint64_t now) { client_.start(now); }

// Bytes only join the queue here; they reach the stream in flush().
void StreamPeer::send(const std::string &bytes) { out_ += bytes; }

// Reports the disconnection once, with the first reason.
void StreamPeer::end(const std::string &reason) {
    if (ended_) return;
    ended_ = true;
    reason_ = reason;
    events_("FILES DISCONNECTED " + reason);
}

// EAGAIN leaves the rest queued for the next POLLOUT, while a zero return is taken as the stream
// being closed.
bool StreamPeer::flush() {
    while (outStart_ < out_.size()) {
        const ssize_t n = stream_.send(out_.data() + outStart_, out_.size() - outStart_);
        if (n > 0) {
            outStart_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        end(std::string("send: ") + (n < 0 ? std::strerror(errno) : "closed"));
        return false;
    }
    // A fully sent buffer is reset. Otherwise the sent prefix is erased only past kHighWater,
    // which avoids shifting the buffer after every partial send.
    if (outStart_ == out_.size()) {
        out_.clear();
        outStart_ = 0;
    } else if (outStart_ > kHighWater) {
        out_.erase(0, outStart_);
        outStart_ = 0;
    }
    return true;
}

// Returns false once the session is over. Reading stops while the client stalls or has finished,
// or after kMaxReadPerPump bytes.
bool StreamPeer::pump(uint64_t now) {
    if (ended_) return false;
    size_t read = 0;
    uint8_t buf[16384];
    while (client_.reading() && !client_.finished() && read < kMaxReadPerPump) {
        const ssize_t n = stream_.receive(buf, sizeof buf);
        if (n > 0) {
            read += size_t(n);
            client_.received(buf, size_t(n), now);
            continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        end(n == 0 ? "closed by the host" : std::string("receive: ") + std::strerror(errno));
        return false;
    }
    if (!client_.reading() && stream_.pollFd() >= 0) {
        // A stalled terminal reads nothing, but still notices the host
        // hanging up.
        pollfd p{stream_.pollFd(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP))) {
            end("closed by the host while stalled");
            return false;
        }
    }
    client_.tick(now);
    // Makes file data while the stream takes it at once (bounded, so the
    // owner's other work gets its turn).
    for (int i = 0; i < 64; ++i) {
        const size_t queued = out_.size() - outStart_;
        // New file data is made only below kHighWater, and only as much as keeps the queue near
        // that mark. The loop stops when the download is done or the stream could not take
        // everything.
        if (queued < kHighWater && client_.sending()) client_.produce(kHighWater - queued, now);
        if (!flush()) return false;
        if (!client_.sending() || !out_.empty()) break;
    }
    // A drop ends the session at once and discards queued bytes. Otherwise the session ends only
    // after the final frames have been written.
    if (client_.finished() && (out_.empty() || client_.dropRequested())) {
        end(client_.reason());
        return false;
    }
    return true;
}

short StreamPeer::pollEvents() const {
    // While stalled, POLLRDHUP replaces POLLIN, so a host hang-up still wakes the owner without
    // pending data being consumed.
    return short((client_.reading() ? POLLIN : POLLRDHUP) | (out_.size() > outStart_ ? POLLOUT : 0));
}

int StreamPeer::pollTimeout(uint64_t now) const {
    // Zero means poll without waiting: the stream already holds data to read, or produce() has
    // room to fill. A deadline is capped at 60 seconds, and -1 means there is none.
    if (stream_.hasBuffered() && client_.reading()) return 0;
    if (client_.sending() && out_.size() - outStart_ < kHighWater) return 0;
    const auto due = client_.nextDeadline();
    if (!due) return -1;
    return *due > now ? int(std::min<uint64_t>(*due - now, 60000)) : 0;
}

// A fault is armed on the live peer, or kept in pending when there is no peer yet.
bool armFault(const std::string &args, StreamPeer *peer, Faults &pending, std::string *error) {
    Faults fault;
    if (!parseFaults(args, &fault, error)) return false;
    if (peer) {
        peer->arm(fault);
    } else {
        pending = fault;
    }
    return true;
}

}  // namespace lxtp3sim
