// Transport: one byte stream to the terminal (a services connection or the
// host-to-terminal channel). PlainTransport is TCP; a TLS transport for
// IP-attached terminals derives from the same class, so every user of a
// connection (reader, handlers, channel) is unaware of which one it has.
//
// Every transport's descriptor is non-blocking: no receive or send can hold
// a thread (and the lock it may hold) past its deadline, not even inside a
// TLS record. Callers wait with waitReadable / sendAll, which poll for what
// the transport needs next under the caller's deadline and wake descriptor.
//
// Ownership: a transport owns its descriptor and closes it when destroyed.
// Users share it through std::shared_ptr, so a descriptor is never closed
// (and its number reused) while another thread still reads it. To end a
// connection that another thread is reading, call interrupt() (a socket
// shutdown, safe from any thread) and drop your reference; the reader sees
// end-of-stream and drops its own.
//
// Threads: one reader and one writer at a time (the owners serialise them);
// interrupt() and fd() from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ryn::services {

// Longest wait for the terminal to take one message.
inline constexpr int kSendTimeoutMs = 30000;

class Transport {
public:
    // Takes the descriptor and makes it non-blocking.
    explicit Transport(int fd);
    virtual ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    int fd() const { return fd_; }
    // One receive: >0 bytes, 0 peer closed, -1 error (errno set; EAGAIN and
    // EINTR mean "try again" once retryEvents are ready).
    virtual ssize_t receiveSome(void *buffer, size_t size) = 0;
    // One send attempt, never raising SIGPIPE: >0 bytes written (may be
    // fewer than asked), -1 error (errno set, EAGAIN as above).
    virtual ssize_t sendSome(const void *data, size_t size) = 0;
    // Bytes the transport holds that poll() on fd() cannot see (TLS records
    // already decrypted).
    virtual bool hasBuffered() const { return false; }
    // What to poll for before retrying an operation that reported EAGAIN:
    // `usual` (POLLIN to receive, POLLOUT to send) unless the transport
    // needs the other direction first (TLS).
    virtual short retryEvents(short usual) const { return usual; }
    // Part of a message has arrived that cannot be handed out yet (a TLS
    // record cut short): the stream is out of step if the rest never comes.
    virtual bool holdsPartialInput() const { return false; }
    // Wakes a reader blocked on this connection and ends the stream for
    // both sides; the descriptor stays open until destruction.
    void interrupt();

private:
    int fd_;
};

class PlainTransport final : public Transport {
public:
    using Transport::Transport;
    ssize_t receiveSome(void *buffer, size_t size) override;
    ssize_t sendSome(const void *data, size_t size) override;
};

// Outcome of waiting on a transport.
enum class Wait { Ready, Timeout, Woken, Error };

// Waits until `t` can go on with `usual` (POLLIN or POLLOUT, see
// retryEvents), `wakeFd` (may be -1) is readable, or timeoutMs passes
// (negative: forever).
Wait waitFor(Transport &t, short usual, int wakeFd, int timeoutMs);

// Writes all `size` bytes, looping over short writes and waiting on EAGAIN
// for at most timeoutMs in total. Returns size, or -1 with errno ETIMEDOUT
// (deadline), ECANCELED (wakeFd became readable) or the send's error. A
// message cut short leaves the stream out of step: drop the connection.
ssize_t sendAll(Transport &t, const void *data, size_t size, int timeoutMs = kSendTimeoutMs, int wakeFd = -1);

// Waits until `t` is readable, `wakeFd` (may be -1) is readable, or timeoutMs
// passes (negative: forever). 1 readable, 0 timeout or woken, -1 error.
int waitReadable(Transport &t, int wakeFd, int timeoutMs);

// The peer has ended the connection (FIN, reset or a socket error), or it
// was interrupted: what poll sees now, without reading. Bytes the peer sent
// before its end may still wait to be read.
bool peerClosed(const Transport &t);

// The connection argument of the service handlers.
using ServiceConnection = Transport;

}  // namespace ryn::services
