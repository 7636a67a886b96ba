// The serial line to the terminal: the device named by the activated-terminal
// file, opened raw at 115200 8N1, with raw send/receive, a pattern wait for
// the "CLIENT"/"CLIENTSERVER" handshake, and close.
//
// Writes never block: what the line does not take at once waits in a
// transmit queue of whole frames, in order, and the network thread writes it
// when the line becomes writable (flushLine). A line that reads slowly
// therefore delays nothing but its own frames.
//
// Threads: the network thread opens, closes, reads, flushes and runs the
// pattern wait; PPP sends from the network thread or any thread that makes
// the stack send a datagram. The line lock (also PPP's transmit lock) guards
// the descriptor and the queue: every write, read and close happens under
// it, so no thread ever writes to a descriptor number that was closed and
// reused. sockdtefd is atomic so the "is the line open" test needs no lock.
#pragma once

#include "service/primitives.h"

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern std::atomic<int32_t> sockdtefd;

// 1 when the device is open and configured, 0 otherwise (after a pause of
// about one second, cut short by GlobalExit). REQUIRES: no line open.
int InitDTEsock();
// 1 when the bytes went to the line or wait in its queue, 0 on failure, no
// line, or a full queue (then nothing of them is sent).
int SendToDteSock(const void *bytes, size_t length);
// Bytes read (> 0); 0 when nothing waits; -1 when no line is open or it
// failed or hung up (it is then closed).
int RcvFromDteSock(void *buffer, size_t size);
void StopDTEsock();
// 1 when the received text contains pattern, 0 after `seconds` without it
// (at once for seconds <= 0, or when GlobalExit is set), -1 on line failure.
int WaitStrFromDte(const char *pattern, int seconds);

namespace ryn::link {

// The line lock. PPP holds it while it builds a frame and writes it.
Mutex &lineLock();
// SendToDteSock for a caller that already holds lineLock(): writes what the
// line takes now and queues the rest (the bytes are one frame: all of it is
// sent, or none when the queue has no room for what the line left). A frame
// queued wakes the network thread, which writes it once the line has room.
//
// A write error in the middle of a frame leaves it cut: lineNeedsFlag()
// then turns true until the next frame has been started with a flag, so the
// cut frame cannot swallow it.
int sendLocked(const void *bytes, size_t length) RYN_REQUIRES(lineLock());
bool lineNeedsFlag();
void clearLineNeedsFlag();
// Writes queued bytes while the line takes them, never waiting (network
// thread, when poll() says the line is writable).
void flushLine() RYN_EXCLUDES(lineLock());
// Bytes waiting in the transmit queue (any thread, no lock).
size_t lineQueued();
// Room of the transmit queue: about two TCP windows, ten full escaped frames.
inline constexpr size_t kLineQueueCapacity = 32768;

// The device path as the opener takes it from the file's first 100 bytes:
// text up to the first ";", then the part after the first "=" up to a
// following "=" or the end. Empty when there is none.
std::string_view devicePathFromActivation(std::string_view firstBytes);

// Test seam for faults a pseudo-terminal cannot provoke (EAGAIN, short
// writes): replaces the system calls of the send and receive paths.
struct LineSysCalls {
    ssize_t (*write)(int fd, const void *buf, size_t n);
    ssize_t (*read)(int fd, void *buf, size_t n);
    int (*poll)(pollfd *fds, nfds_t n, int timeoutMs);
};
void setLineSysCallsForTesting(const LineSysCalls *calls);  // nullptr: the real ones
// Installs an already-open descriptor as the line (tests of send/receive).
void adoptLineForTesting(int fd);

}  // namespace ryn::link
