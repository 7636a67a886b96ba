/*
 * Joins the terminal logic to its two byte streams. pump() reads each stream until it would block
 * or hits the per-pump cap, hands every chunk to the terminal, runs the terminal's timers, then
 * flushes both output queues. The terminal's own sends only append to channelOut_ or servicesOut_.
 * end() just records the first reason; pump() is the one place that calls disconnected(), so the
 * terminal is never re-entered from inside its own calls. pollSet() and pollTimeout() tell the
 * owner's poll() loop when pump() next has work.
 */
#include "tools/terminal/session.h"

#include <cerrno>
#include <cstring>

namespace simterm {

Session::Session(ByteStream &channel, ByteStream &services, Sink events, Sink notes, size_t maxUnsent)
    : channel_(channel),
      services_(services),
      events_(std::move(events)),
      notes_(std::move(notes)),
      maxUnsent_(maxUnsent) {}

// start() must come before pump(): pump() returns false while terminal_ is null, and connected()
// lets the terminal arm its timers from now.
void Session::start(Terminal &terminal, uint64_t now) {
    terminal_ = &terminal;
    terminal.connected(now);
}

void Session::send(Conn conn, const std::string &bytes) {
    // Once ended, nothing more is queued; the terminal learns of the end in the next pump().
    if (ended_) return;
    if (conn == Conn::Channel) {
        if (channelSilent_) return;
        // A matching answer is held in cutAnswer_ instead of being queued, and every later channel
        // send is discarded, so the cut answer is the last thing the host gets.
        if (fault_.cutAnswer && fault_.cutAnswer(bytes)) {
            cutAnswer_ = bytes;
            channelSilent_ = true;
            return;
        }
    }
    std::string &queue = conn == Conn::Channel ? channelOut_ : servicesOut_;
    // The check covers the whole send. With the default 8 MiB limit and 10 bytes of room left, an
    // 11-byte send ends the session and none of it is queued.
    if (queue.size() + bytes.size() > maxUnsent_) {
        end(std::string(conn == Conn::Channel ? "channel" : "services") + ": the host does not read");
        return;
    }
    queue += bytes;
}

void Session::event(const std::string &line) {
    if (events_) events_(line);
}

void Session::note(const std::string &line) {
    if (notes_) notes_(line);
}

void Session::fail(const std::string &reason) { end(reason); }

void Session::end(const std::string &reason) {
    // The terminal is told in pump(), outside its own calls: end() may run
    // inside one of them (a send that overflows).
    if (ended_) return;
    ended_ = true;
    reason_ = reason;
}

bool Session::readFrom(Conn conn, ByteStream &stream, uint64_t now) {
    const char *name = conn == Conn::Channel ? "channel" : "services";
    unsigned char buf[16384];
    size_t total = 0;
    // The cap keeps a host that never stops sending from starving writes and timers. It is checked
    // before each read, so one pump can overshoot it by up to one 16 KiB buffer.
    while (!ended_ && total < kMaxReadPerPump) {
        const ssize_t n = stream.receive(buf, sizeof buf);
        if (n > 0) {
            total += size_t(n);
            terminal_->received(conn, buf, size_t(n), now);
            continue;
        }
        // A zero from receive is an orderly close. EINTR retries, and EAGAIN or EWOULDBLOCK only
        // means the stream is drained for now.
        if (n == 0) {
            end(std::string(name) + ": closed by the host");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        end(std::string(name) + ": " + std::strerror(errno));
        return false;
    }
    // This is false when the terminal itself ended the session while being fed.
    return !ended_;
}

// Writes as much as the stream takes and erases the written prefix, so the rest waits for a later
// pump. A send returning 0 counts as a failure and ends the session.
bool Session::flush(ByteStream &stream, std::string &queue, const char *name) {
    size_t done = 0;
    while (done < queue.size()) {
        const ssize_t n = stream.send(queue.data() + done, queue.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        queue.erase(0, done);
        end(std::string(name) + ": " + (n < 0 ? std::strerror(errno) : "send failed"));
        return false;
    }
    queue.erase(0, done);
    return true;
}

bool Session::pump(uint64_t now) {
    if (!terminal_) return false;
    // Both connections are read before tick() so the timers see the newest answers, and the queues
    // are flushed after it so anything tick() queued leaves in the same pump.
    if (!ended_ && (fault_.stopReading || readFrom(Conn::Channel, channel_, now)) &&
        readFrom(Conn::Services, services_, now)) {
        terminal_->tick(now);
        if (!ended_ && flush(channel_, channelOut_, "channel")) {
            // The cut answer leaves only after everything queued before it, so it reaches the host
            // in order.
            if (!cutAnswer_.empty() && channelOut_.empty()) {
                channel_.sendCut(cutAnswer_);
                cutAnswer_.clear();
                event("CUT");
            }
            flush(services_, servicesOut_, "services");
        }
    }
    // This also runs when the session ended earlier; each later pump() tells the terminal again
    // and returns false.
    if (ended_) {
        terminal_->disconnected();
        return false;
    }
    return true;
}

std::vector<pollfd> Session::pollSet() const {
    std::vector<pollfd> out;
    // A channel that is not read is watched only while output waits: its
    // input would keep poll() awake.
    if (channel_.pollFd() >= 0 && !(fault_.stopReading && channelOut_.empty()))
        out.push_back({channel_.pollFd(), channel_.pollEvents(!channelOut_.empty()), 0});
    if (services_.pollFd() >= 0)
        out.push_back({services_.pollFd(), services_.pollEvents(!servicesOut_.empty()), 0});
    return out;
}

int Session::pollTimeout(uint64_t now) const {
    // Bytes already buffered inside a stream would not wake poll(), so pump() is due at once.
    if (channel_.hasBuffered() || services_.hasBuffered()) return 0;
    if (!terminal_) return -1;
    const auto next = terminal_->nextDeadline();
    if (!next) return -1;
    if (*next <= now) return 0;
    const uint64_t wait = *next - now;
    // Long waits are capped at 60000 ms: a deadline 90000 ms away gives 60000, and the loop simply
    // polls again.
    return wait > 60000 ? 60000 : int(wait);
}

}  // namespace simterm
