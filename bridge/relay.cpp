// The copy loops shared by every kind of bridge: one connection's two
// directions (host to terminal on a thread of its own, terminal to host on
// the worker's), the hand-over of each end of stream as the other side's
// FIN, and the close that follows (a reset to the host when the connection
// was cut).
//
// Locks: each NetReadIp/NetWriteIp and every change of the context's state
// or flags take the context's lock; no lock is held across a wait.
#include "bridge/bridge.h"

#include "link/rynsock.h"
#include "service/log.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

using ryn::bridge::CtxWait;
using ryn::bridge::ErrText;
using ryn::bridge::exitRequested;
using ryn::bridge::sleepMs;

// While the stack's send buffer is full, a look again at the latest this
// soon (the pump signals the room an acknowledgement frees before that).
constexpr int kNoRoomBackoffMs = 150;

void closeIfConnected(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    if (ctx->state.load() == TCP_CONNECTED) {
        CtxTrace(ctx, "CONNECTED => CLOSE");
        setCtxState(ctx, TCP_CLOSE);
    }
}

// Ends both copy loops (a failure in either direction): the other one,
// waiting for its own events, hears of it at once.
void stopRunning(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    ctx->running = 0;
    notifyCtx(ctx, kWakeState);
}

// One direction ended with its own FIN; the other goes on.
void markEnded(tagCTX_FSM *ctx, uint8_t direction) {
    AutoLock lock(ctx->lock);
    ctx->ended.fetch_or(direction);
    notifyCtx(ctx, kWakeState);
}

// The host's side was reset: the terminal's connection is reset in turn.
void hostWasReset(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    ctx->abort_terminal = true;
    ctx->running = 0;
    notifyCtx(ctx, kWakeState);
}

bool isResetError(int err) { return err == ECONNRESET || err == EPIPE; }

// Closes the host's socket with a reset instead of a FIN: its reader gets
// an error, never a clean end of a stream that was cut.
void abortHostSocket(int hostSocket) {
    linger hard{1, 0};
    setsockopt(hostSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(hostSocket);
}

// The host's EOF goes on as a FIN (after everything the host sent).
bool passHostEndToTerminal(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    if (NetShutdownIp(ctx) != 0) return false;
    ctx->ended.fetch_or(kEndedHostToTerminal);
    notifyCtx(ctx, kWakeState);
    CtxTrace(ctx, "End of stream from host: FIN to terminal");
    return true;
}

bool readable(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    return ctx->sock != nullptr && sock_sselect(ctx->sock, 2) == 2;
}


// One terminal-to-host step; *moved = bytes forwarded. 0 or -1.
int forwardTerminalToHost(tagCTX_FSM *ctx, int hostSocket, int *moved) {
    uint8_t buffer[kBridgeBufferSize];
    *moved = 0;
    int n;
    {
        AutoLock lock(ctx->lock);
        // A connection the stack has freed has nothing left to read (it is
        // freed only once read to the end); the caller sees how it ended.
        n = ctx->sock == nullptr && ctx->state.load() != TCP_CONNECTED ? 0 : NetReadIp(ctx, buffer, sizeof buffer);
    }
    if (n == 0) return 0;
    if (n < 0) {
        CtxTrace(ctx, "Rx data from terminal: Error");
        return -1;
    }
    CtxTracef(ctx, "Rx data from terminal (len=%d)", n);
    // A host that reads slowly is waited for as long as both ends live:
    // meanwhile nothing more is read from the terminal, so the TCP window
    // closes and the terminal waits. Only the stop, the terminal's side
    // being cut or the other direction failing end the wait.
    CtxWait wait(ctx, kWakeState);
    int sent = 0;
    while (sent < n) {
        pollfd p{hostSocket, POLLOUT, 0};
        wait.waiter().arm();
        if (exitRequested() || ctx->broken.load() || ctx->running.load() == 0) {
            wait.waiter().disarm();
            return -1;
        }
        int r = wait.waitOnce(-1, false, &p, 1);
        if (r < 0 && p.revents == 0) return -1;  // the stop
        if (p.revents == 0) continue;
        ssize_t s = send(hostSocket, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            ErrText e;
            CtxTracef(ctx, "Tx data to host: send error (%d: %s)", e.number, e.text);
            if (isResetError(e.number)) hostWasReset(ctx);
            return -1;
        }
        if (s == 0) return -1;
        CtxTracef(ctx, "Tx data to host (len=%d)", static_cast<int>(s));
        sent += static_cast<int>(s);
    }
    *moved = n;
    return 0;
}

// Host-to-terminal step: what came of it.
enum class HostStep { Idle, Moved, Ended, Failed };

HostStep hostToTerminalStep(tagCTX_FSM *ctx, int hostSocket) {
    // The host's data, or a change of the connection (the terminal side
    // closed, the other copy loop failed), or the stop.
    CtxWait wait(ctx, kWakeState);
    pollfd p{hostSocket, POLLIN, 0};
    wait.waiter().arm();
    if (ctx->state.load() != TCP_CONNECTED || ctx->running.load() == 0 || exitRequested()) {
        wait.waiter().disarm();
        return HostStep::Idle;
    }
    int r = wait.waitOnce(-1, false, &p, 1);
    if (r >= 0 || p.revents == 0) return HostStep::Idle;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        ErrText e;
        CtxTracef(ctx, "Rx data from host: Error select (%d: %s)", e.number, e.text);
        return HostStep::Failed;
    }
    uint8_t buffer[kBridgeBufferSize];
    ssize_t n = recv(hostSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        CtxTracef(ctx, "Rx data from host (len=%d)", static_cast<int>(n));
        int len = static_cast<int>(n);
        return sendBytesToTerminal(ctx, buffer, len) == len ? HostStep::Moved : HostStep::Failed;
    }
    if (n == 0) {
        CtxTrace(ctx, "Rx data from host: Socket closed");
        return HostStep::Ended;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return HostStep::Idle;
    ErrText e;
    CtxTracef(ctx, "Rx data from host: Error recv (%d: %s)", e.number, e.text);
    if (isResetError(e.number)) hostWasReset(ctx);
    return HostStep::Failed;
}

}  // namespace

void closeSockets(int hostSocket, tagCTX_FSM *ctx) {
    CtxTracef(ctx, "Close sockets: sock=%d", hostSocket);
    if (hostSocket != -1) {
        shutdown(hostSocket, SHUT_RDWR);
        close(hostSocket);
    }
    if (ctx->id >= kStaticContexts) {
        // A pool context may be handed on once released: release it last.
        closeIfConnected(ctx);
        releaseCtxSocket(ctx);
    } else {
        releaseCtxSocket(ctx);
        closeIfConnected(ctx);
    }
    sleepMs(100);
}

int sendBytesToTerminal(tagCTX_FSM *ctx, const uint8_t *data, int length) {
    CtxWait wait(ctx, kWakeState | kWakeRoom);
    int done = 0;
    while (done < length) {
        wait.waiter().arm();
        int n;
        {
            AutoLock lock(ctx->lock);
            n = NetWriteIp(ctx, data + done, length - done);
        }
        if (n < 0) {
            wait.waiter().disarm();
            CtxTrace(ctx, "Tx data to terminal: Error");
            return -1;
        }
        if (n > 0) {
            wait.waiter().disarm();
            CtxTracef(ctx, "Tx data to terminal (len=%d)", n);
            done += n;
            continue;
        }
        // The stack's send buffer is full: the pump signals as soon as an
        // acknowledgement frees room (at the latest, look again after the
        // back-off).
        CtxTracef(ctx, "Tx data to terminal: No more room (left=%d). Wait for 150ms", length - done);
        wait.waitOnce(kNoRoomBackoffMs);
        if (exitRequested()) return -1;
    }
    return length;
}

int sendFromOsToRuvalo(tagCTX_FSM *ctx, int hostSocket) {
    switch (hostToTerminalStep(ctx, hostSocket)) {
    case HostStep::Idle: return 0;
    case HostStep::Moved: return 1;
    case HostStep::Ended:
    case HostStep::Failed: break;
    }
    return -1;
}

int sendFromRuvaloToOs(tagCTX_FSM *ctx, int hostSocket) {
    int moved = 0;
    return forwardTerminalToHost(ctx, hostSocket, &moved);
}

void *bridgeConnectionsOut(void *record) {
    ryn::bridge::ThreadWaiter waiter;
    auto *rec = static_cast<BridgeConnection *>(record);
    tagCTX_FSM *ctx = rec->ctx;
    CtxTrace(ctx, "bridgeConnectionsOut : START");
    CtxWait wait(ctx, kWakeState);  // held for the loop: no signal is missed between steps
    bool failed = true;
    while (!exitRequested()) {
        int32_t state;
        {
            AutoLock lock(ctx->lock);
            state = ctx->state.load();
        }
        if (state != TCP_CONNECTED) {
            CtxTrace(ctx, "Connection to terminal lost");
            break;
        }
        if (ctx->running.load() == 0) break;
        HostStep step = hostToTerminalStep(ctx, rec->hostSocket);
        if (step == HostStep::Ended) {
            // Only this direction ends: the terminal's answer still flows.
            failed = !passHostEndToTerminal(ctx);
            break;
        }
        if (step == HostStep::Failed) {
            CtxTrace(ctx, "send to Ruvalo failed");
            break;
        }
        if (step == HostStep::Moved) {
            CtxTrace(ctx, "bridgeConnectionsOut : SetEvent");
            ryn::link::wakeNetworkThread();  // the pump sends it without waiting for a timer
        }
    }
    if (failed) stopRunning(ctx);
    CtxTrace(ctx, "bridgeConnectionsOut : END");
    return nullptr;
}

void bridgeConnectionsIn(tagCTX_FSM *ctx, int hostSocket) {
    CtxTrace(ctx, "bridgeConnectionsIn : START");
    CtxWait wait(ctx, kWakeState | kWakeData);
    auto peerEnded = [&] {
        AutoLock lock(ctx->lock);
        return NetPeerEnded(ctx) == 1;
    };
    bool more = false;  // the last step filled its buffer: read again at once
    bool failed = true;
    while (!exitRequested()) {
        // Terminal data or its end, a change of the connection, or the stop.
        if (!more)
            wait.until([&] {
                return exitRequested() || readable(ctx) || peerEnded() || ctx->state.load() != TCP_CONNECTED ||
                       ctx->running.load() == 0;
            });
        // A connection the stack freed without being cut ended with both
        // FINs, and all its data were read before it was freed.
        const bool gone = ctx->state.load() != TCP_CONNECTED;
        int moved = 0;
        if (!gone && forwardTerminalToHost(ctx, hostSocket, &moved) < 0) break;
        more = moved == kBridgeBufferSize;
        if (more) continue;
        // The terminal's FIN, once everything before it went to the host,
        // goes on as the end of the host's stream; the host may still send.
        if (peerEnded() || (gone && !ctx->broken.load())) {
            shutdown(hostSocket, SHUT_WR);
            CtxTrace(ctx, "End of stream from terminal: shutdown to host");
            markEnded(ctx, kEndedTerminalToHost);
            failed = false;
            break;
        }
        if (gone) {
            CtxTrace(ctx, "Connection to terminal lost");
            break;
        }
        if (ctx->running.load() == 0) break;
    }
    if (failed) stopRunning(ctx);
    CtxTrace(ctx, "bridgeConnectionsIn : END");
}

namespace ryn::bridge {

void relayAndClose(tagCTX_FSM *ctx, int hostSocket, bool hostEnded) {
    {
        AutoLock lock(ctx->lock);
        ctx->ended = 0;
        ctx->running = 1;
        ctx->relaying = true;
    }
    if (hostEnded) {
        // Nothing more will come from the host: only the answer is copied.
        if (passHostEndToTerminal(ctx)) bridgeConnectionsIn(ctx, hostSocket);
    } else {
        BridgeConnection outRecord{ctx, hostSocket};
        pthread_t out;
        if (pthread_create(&out, nullptr, bridgeConnectionsOut, &outRecord) != 0) {
            CtxTrace(ctx, "bridgeConnectionsOut : not started");
        } else {
            bridgeConnectionsIn(ctx, hostSocket);
            pthread_join(out, nullptr);
        }
    }
    {
        AutoLock lock(ctx->lock);
        ctx->running = 0;
    }
    if (ctx->ended.load() == kEndedBoth) {
        closeSockets(hostSocket, ctx);
    } else {
        // Cut before both directions ended: the host gets a reset, never a
        // clean end of a stream that is missing its tail.
        CtxTracef(ctx, "Connection cut: reset to host (sock=%d)", hostSocket);
        abortHostSocket(hostSocket);
        closeSockets(-1, ctx);
    }
    // Only now may an entry that serves in place listen again (the
    // connection's context is closed: a new one cannot be taken for it).
    ctx->relaying = false;
    ryn::link::wakeNetworkThread();
}

}  // namespace ryn::bridge

