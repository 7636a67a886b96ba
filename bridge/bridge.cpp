// The bridge table and the host-to-terminal bridges: table set-up at the
// network thread's start and join at its end, run-time additions, the host
// listener and the per-client worker (the copy loops are in relay.cpp).
//
// Threads: the network thread (startBridges, joinBridges, the exit hook),
// application threads (AddDynamicBridge*), one listener per host-to-terminal
// entry, one worker per host client (the listener's own thread for the fixed
// ports); relay.cpp adds one host-to-terminal copy thread per connection.
//
// Locks: g_additionLock serialises additions and guards every entry's
// thread handle, `nbDynamicCtx` and the session flag; it is never taken by
// a bridge thread, so the network thread may hold it while joining them.
// Context state changes and every NetReadIp/NetWriteIp take the context's
// lock (after the pool lock when both are needed, inside net_ctx).
//
// No thread here wakes on a timer: each blocks in poll() on its sockets,
// its Waiter (signalled by the pump through CtxWait) and GlobalExit's (and,
// for listeners, GlobalIdle's) descriptor.
#include "bridge/bridge.h"

#include "link/rynsock.h"
#include "service/log.h"
#include "service/primitives.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

using ryn::bridge::CtxWait;
using ryn::bridge::ErrText;
using ryn::bridge::exitRequested;
using ryn::bridge::sleepMs;

Mutex g_additionLock;
CondVar g_sessionChanged;
// True from startBridges until the network thread begins to join the
// bridges: only then may an addition start a thread, so that every thread
// started is joined by that network thread.
bool g_session RYN_GUARDED_BY(g_additionLock) = false;

// How long an addition waits for a network thread that has just been
// started to set up its bridges.
constexpr int kSessionWaitMs = 2000;
constexpr int kListenRetryMs = 1000;
constexpr int kMaxDialAttempts = 10;
constexpr int kDialRetryMs = 500;
constexpr int kPendingHostBytes = kBridgeBufferSize;
constexpr uint16_t kChannelPort = 5188;
constexpr uint16_t kServicesPort = 5186;
constexpr uint16_t kSocksPort = 1080;

bool listenerMustEnd() { return GlobalExit.load() != 0 || GlobalIdle.load() != 0; }

void setState(tagCTX_FSM *ctx, int32_t state) {
    AutoLock lock(ctx->lock);
    setCtxState(ctx, state);
}

const char *stateName(int32_t s) {
    static const char *const names[] = {"IDLE", "LISTEN", "OPEN", "WAITCNX", "CONNECTED", "CLOSE"};
    return s >= 0 && s <= TCP_CLOSE ? names[s] : "?";
}

// Entry set-up shared by every kind of entry. REQUIRES: no thread running
// on the entry.
void resetEntry(int index, uint8_t direction, uint16_t terminalPort, uint16_t hostPort, uint32_t terminalAddr,
                uint32_t anyInterface) RYN_REQUIRES(g_additionLock) {
    tagCTX_FSM *ctx = &SrvCtx[index];
    AutoLock lock(ctx->lock);
    ctx->spare = 0;
    ctx->id = index;
    ctx->direction = direction;
    ctx->state = TCP_LISTEN_CTX;
    ctx->sock = nullptr;
    ctx->terminal_port = terminalPort;
    ctx->host_port = hostPort;
    ctx->terminal_addr = terminalAddr;
    for (CtxWaiterSlot &slot : ctx->waiters) slot = CtxWaiterSlot{};
    ctx->ready = 0;
    ctx->any_interface = anyInterface;
    ctx->running = 0;
}

// CreateThread's result (0 = started).
int startEntryThread(tagCTX_FSM *ctx, void *(*body)(void *)) RYN_REQUIRES(g_additionLock) {
    int rc = CreateThread(&ctx->thread, &ctx->thread_attr, body, ctx);
    if (rc == 0) {
        ctx->has_thread = true;
    } else {
        pthread_attr_destroy(&ctx->thread_attr);
    }
    return rc;
}

void joinEntryThread(tagCTX_FSM *ctx) RYN_REQUIRES(g_additionLock) {
    if (!ctx->has_thread) return;
    pthread_join(ctx->thread, nullptr);
    pthread_attr_destroy(&ctx->thread_attr);
    ctx->has_thread = false;
}

int addStaticLocked(int index, uint16_t terminalPort, uint16_t hostPort, int direction)
    RYN_REQUIRES(g_additionLock) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "AddStaticBridge [%d] port:%d <-> %d dir:%d", index, hostPort, terminalPort,
            direction);
    if (index < 0 || index >= kStaticContexts || SrvCtx[index].has_thread) return -1;
    if (direction == 0) {
        resetEntry(index, kDirHostToTerminal, terminalPort, hostPort, kTerminalLinkAddr, 0);
        return startEntryThread(&SrvCtx[index], OpenOsToRuvaloBridge);
    }
    if (direction == 1) {
        resetEntry(index, kDirTerminalToHost, terminalPort, hostPort, 0, 0);
        return startEntryThread(&SrvCtx[index], RuvaloToOpenOsBridge);
    }
    return -1;
}

int addSocksLocked(int index, uint16_t port) RYN_REQUIRES(g_additionLock) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "AddSocksServer [%d] port:%d", index, port);
    if (index < 0 || index >= kStaticContexts || SrvCtx[index].has_thread) return -1;
    resetEntry(index, kDirTerminalToHost, port, 0, 0, 0);
    return startEntryThread(&SrvCtx[index], SocksServer);
}

// Joins the threads of entries 0 .. 6 + nbDynamicCtx.
void joinEntriesLocked() RYN_REQUIRES(g_additionLock) {
    int last = kFirstDynamicEntry + nbDynamicCtx.load();
    for (int i = 0; i < last && i < kStaticContexts; ++i) joinEntryThread(&SrvCtx[i]);
}

// The network thread's end, before the pool is torn down: no bridge thread
// may still read a context or a stack socket once NET_Exit runs.
void joinBridgeThreadsThenExit() {
    {
        AutoLock lock(g_additionLock);
        g_session = false;
        joinEntriesLocked();
    }
    NET_Exit();
}

// Leaves the terminal side of an abandoned connection attempt: an entry
// still dialling (OPEN, WAITCNX) is closed so the stack drops the attempt
// instead of connecting with nobody bridging.
void abandonDial(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    int32_t s = ctx->state.load();
    if (s == TCP_OPEN || s == TCP_WAITCNX) {
        CtxTracef(ctx, "%s => CLOSE", stateName(s));
        setCtxState(ctx, TCP_CLOSE);
    }
}

// Worker of a pool context: owns its record and frees it at the end.
void *poolWorkerMain(void *record) {
    ryn::bridge::ThreadWaiter waiter;
    manageOpenOsToRuvaloBridge(record);
    delete static_cast<BridgeConnection *>(record);
    return nullptr;
}

// Waits until a previous attempt's close has been processed by the pump
// (the context rests in IDLE or LISTEN), so a new OPEN never overwrites a
// CLOSE whose socket is still to be closed. False on GlobalExit.
bool waitUntilAtRest(CtxWait &wait, tagCTX_FSM *ctx) {
    wait.until([&] {
        int32_t s = ctx->state.load();
        return exitRequested() || s == TCP_IDLE || s == TCP_LISTEN_CTX;
    });
    return !exitRequested();
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding bridges

int AddStaticBridge(int index, uint16_t terminalPort, uint16_t hostPort, int direction) {
    AutoLock lock(g_additionLock);
    return addStaticLocked(index, terminalPort, hostPort, direction);
}

int AddSocksServer(int index, uint16_t port) {
    AutoLock lock(g_additionLock);
    return addSocksLocked(index, port);
}

int AddDynamicBridgeExt(uint16_t terminalPort, uint16_t hostPort, int direction, int anyInterface) {
    AutoLock lock(g_additionLock);
    const int count = nbDynamicCtx.load();
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "AddDynamicBridge port:%d dir:%d %s nbDynamicCtx=%d", terminalPort, direction,
            anyInterface ? "ANY" : "LOCAL", count);
    // A thread started now must have a network thread to join it.
    const int64_t giveUp = ryn::bridge::monotonicMs() + kSessionWaitMs;
    while (!exitRequested() && !g_session) {
        int64_t left = giveUp - ryn::bridge::monotonicMs();
        if (left <= 0) break;
        g_sessionChanged.waitFor(g_additionLock, static_cast<int>(left));
    }
    if (exitRequested() || !g_session) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "AddDynamicBridge refused: the network thread is %s",
                exitRequested() ? "stopping" : "not running");
        return -3;
    }
    const uint8_t wanted = direction == 0 ? kDirHostToTerminal : (direction == 1 ? kDirTerminalToHost : 0);
    for (int i = 0; i < count; ++i) {
        const tagCTX_FSM &e = SrvCtx[kFirstDynamicEntry + i];
        if (wanted != 0 && e.terminal_port == terminalPort && e.direction == wanted) {
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "Bridge already exists!!!!");
            return -2;
        }
    }
    if (count >= kMaxDynamicBridges) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "Too many bridges!!!!");
        return -1;
    }
    if (wanted == 0) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "AddDynamicBridge: direction %d is neither 0 nor 1", direction);
        return -4;
    }
    const int index = kFirstDynamicEntry + count;
    tagCTX_FSM *ctx = &SrvCtx[index];
    int rc;
    if (direction == 0) {
        resetEntry(index, kDirHostToTerminal, terminalPort, hostPort, kTerminalLinkAddr, anyInterface ? 1 : 0);
        rc = startEntryThread(ctx, OpenOsToRuvaloBridge);
    } else {
        resetEntry(index, kDirTerminalToHost, terminalPort, hostPort, 0, 0);
        rc = startEntryThread(ctx, RuvaloToOpenOsBridge);
    }
    if (rc != 0) return -3;
    nbDynamicCtx = count + 1;  // the pump steps the entry from now on
    ryn::link::wakeNetworkThread();
    for (int i = 0; i < 10; ++i) {
        if (ctx->ready.load() == 1) return 0;
        sleepMs(10);
    }
    return ctx->ready.load() == 1 ? 0 : -4;
}

int AddDynamicBridge(uint16_t port, int direction, int anyInterface) {
    return AddDynamicBridgeExt(port, port, direction, anyInterface);
}
int AddDynamicBridgeLocal(uint16_t port, int direction) { return AddDynamicBridge(port, direction, 0); }
int AddDynamicBridgeAny(uint16_t port, int direction) { return AddDynamicBridge(port, direction, 1); }
int AddDynamicBridgeExtLocal(uint16_t terminalPort, uint16_t hostPort, int direction) {
    return AddDynamicBridgeExt(terminalPort, hostPort, direction, 0);
}
int AddDynamicBridgeExtAny(uint16_t terminalPort, uint16_t hostPort, int direction) {
    return AddDynamicBridgeExt(terminalPort, hostPort, direction, 1);
}

// ---------------------------------------------------------------------------
// Shared by every bridge

int prepareSocketListen(tagCTX_FSM *ctx) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ErrText e;
        CtxTracef(ctx, "Socket error (%d: %s)", e.number, e.text);
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ErrText e;
        CtxTracef(ctx, "setsockopt error (%d: %s)", e.number, e.text);
        close(s);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->host_port);
    addr.sin_addr.s_addr = htonl(ctx->any_interface == 1 ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ErrText e;
        CtxTracef(ctx, "bind error (%d: %s)", e.number, e.text);
        close(s);
        return -1;
    }
    if (listen(s, 1) != 0) {
        ErrText e;
        CtxTracef(ctx, "listen error (%d: %s)", e.number, e.text);
        close(s);
        return -1;
    }
    CtxTrace(ctx, "Listening...");
    return s;
}

// ---------------------------------------------------------------------------
// Host-to-terminal listener and worker

void *OpenOsToRuvaloBridge(void *entry) {
    ryn::bridge::ThreadWaiter waiter;
    auto *ctx = static_cast<tagCTX_FSM *>(entry);
    CtxTrace(ctx, "Start thread");
    CtxWait wait(ctx, kWakeState);
    while (!listenerMustEnd()) {
        wait.until([&] { return listenerMustEnd() || ctx->state.load() == TCP_IDLE; }, -1, true);
        if (listenerMustEnd()) break;
        CtxTrace(ctx, "state=TCP IDLE");
        int listenSocket = prepareSocketListen(ctx);
        if (listenSocket < 0) {
            wait.until([] { return listenerMustEnd(); }, kListenRetryMs, true);
            continue;
        }
        CtxTrace(ctx, "Waiting for connection...");
        while (!listenerMustEnd()) {
            // A client, a change of the entry (the link went down), or the
            // stop or idle mode.
            pollfd p{listenSocket, POLLIN, 0};
            wait.waiter().arm();
            int32_t state = ctx->state.load();
            if (state != TCP_IDLE) {
                wait.waiter().disarm();
                CtxTracef(ctx, "state=%d", state);
                break;
            }
            ctx->ready = 1;
            wait.waitOnce(-1, true, &p, 1);
            if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
            if ((p.revents & POLLIN) == 0) {
                ErrText e;
                CtxTracef(ctx, "select() failed: %d - %s", e.number, e.text);
                break;
            }
            CtxTrace(ctx, "Accepting connection...");
            int hostSocket = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (hostSocket < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                ErrText e;
                CtxTracef(ctx, "accept() failed: %d - %s", e.number, e.text);
                break;
            }
            const uint16_t port = ctx->terminal_port;
            if (port == kServicesPort || port == kChannelPort || port == kSocksPort) {
                // One client at a time; the next ones wait in the backlog.
                BridgeConnection record{ctx, hostSocket};
                manageOpenOsToRuvaloBridge(&record);
                continue;
            }
            tagCTX_FSM *pool = getFreeOpenCtx(hostSocket);
            if (pool == nullptr) {
                shutdown(hostSocket, SHUT_RDWR);
                close(hostSocket);
                CtxTrace(ctx, "accept() failed: no more context free");
                continue;
            }
            auto *record = new (std::nothrow) BridgeConnection{pool, hostSocket};
            int rc = -1;
            {
                AutoLock lock(pool->lock);
                pool->sock = nullptr;
                pool->state = TCP_IDLE;
                pool->spare = ctx->spare;
                pool->terminal_port = ctx->terminal_port;
                pool->host_port = ctx->host_port;
                pool->terminal_addr = ctx->terminal_addr;
                pool->ready = ctx->ready.load();
                pool->any_interface = ctx->any_interface;
                pool->direction = ctx->direction;
                pool->running = 0;
                if (record) rc = startCtxThreadLocked(pool, poolWorkerMain, record);
            }
            if (rc != 0) {
                delete record;
                CtxTrace(pool, "Connection worker not started");
                closeSockets(hostSocket, pool);
            }
        }
        CtxTrace(ctx, "Closing socketListen");
        close(listenSocket);
    }
    CtxTrace(ctx, "Stop thread");
    return nullptr;
}

void *manageOpenOsToRuvaloBridge(void *record) {
    auto *rec = static_cast<BridgeConnection *>(record);
    tagCTX_FSM *ctx = rec->ctx;
    const int hostSocket = rec->hostSocket;
    CtxWait wait(ctx, kWakeState);

    uint8_t pending[kPendingHostBytes];
    int pendingLength = 0;
    int attempts = 0;
    bool hostOpen = true;    // false: the host's side failed
    bool hostEnded = false;  // the host ended its stream (a half-close): the dial goes on
    for (;;) {
        if (!waitUntilAtRest(wait, ctx)) break;
        setState(ctx, TCP_OPEN);  // the pump dials terminal_addr:terminal_port
        wait.until([&] { return ctx->state.load() != TCP_OPEN || exitRequested(); });
        if (exitRequested()) break;
        CtxTrace(ctx, "Connection to terminal in progress");
        while (ctx->state.load() == TCP_WAITCNX && !exitRequested() && hostOpen) {
            // The dial's outcome, or host bytes to keep meanwhile (while
            // the buffer is full they stay in the host socket).
            pollfd p{hostSocket, POLLIN, 0};
            wait.waiter().arm();
            if (ctx->state.load() != TCP_WAITCNX) {
                wait.waiter().disarm();
                break;
            }
            const bool listen = pendingLength < kPendingHostBytes && !hostEnded;
            wait.waitOnce(-1, false, &p, listen ? 1 : 0);
            if (!listen || p.revents == 0) continue;
            ssize_t n = recv(hostSocket, pending + pendingLength, static_cast<size_t>(kPendingHostBytes - pendingLength),
                             MSG_DONTWAIT);
            if (n > 0) {
                pendingLength += static_cast<int>(n);
                CtxTracef(ctx, "Rx data from host (len=%d)", static_cast<int>(n));
            } else if (n == 0) {
                CtxTrace(ctx, "Rx data from host: Socket closed");
                hostEnded = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ErrText e;
                CtxTracef(ctx, "Rx data from host: Error recv (%d: %s)", e.number, e.text);
                hostOpen = false;
            }
        }
        const int32_t state = ctx->state.load();
        if (state == TCP_CONNECTED && hostOpen && !exitRequested()) {
            CtxTrace(ctx, "Connection to terminal succeeded");
            CtxTracef(ctx, "after while state=%d", state);
            // What the host sent while we dialled goes first, then (if the
            // host has ended already) its FIN.
            if (pendingLength > 0 && sendBytesToTerminal(ctx, pending, pendingLength) != pendingLength) break;
            ryn::bridge::relayAndClose(ctx, hostSocket, hostEnded);
            return nullptr;
        }
        if (exitRequested() || !hostOpen) {
            CtxTracef(ctx, "after while state=%d", state);
            break;
        }
        CtxTrace(ctx, "Connection to terminal failed");
        ++attempts;
        wait.until([] { return exitRequested(); }, kDialRetryMs);
        CtxTracef(ctx, "cnx_try=%d state=%d", attempts, ctx->state.load());
        if (attempts < kMaxDialAttempts && !exitRequested() && rynsock_connected() == 1) continue;
        CtxTracef(ctx, "after while state=%d", ctx->state.load());
        break;
    }

    abandonDial(ctx);
    closeSockets(hostSocket, ctx);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Network thread hooks

namespace ryn::bridge {

void startBridges() {
    {
        AutoLock lock(g_additionLock);
        // The previous network thread joined its bridges and reset the count.
        nbDynamicCtx = 0;
        addStaticLocked(0, kChannelPort, static_cast<uint16_t>(g_dwPortOut.load()), 0);
        addStaticLocked(1, kServicesPort, static_cast<uint16_t>(g_dwPortIn.load()), 1);
        for (int i = 2; i < kFirstDynamicEntry; ++i) addSocksLocked(i, kSocksPort);
        g_session = true;
    }
    g_sessionChanged.notifyAll();
}

void joinBridges() {
    AutoLock lock(g_additionLock);
    g_session = false;
    joinEntriesLocked();
    nbDynamicCtx = 0;
}

void installNetworkHooks() {
    ryn::link::NetworkHooks hooks;
    hooks.initialize = NET_Initialize;
    hooks.enter = NET_Enter;
    hooks.execPump = NET_ExecPump;
    hooks.closeAll = NET_CloseAll;
    hooks.allClosed = NET_AllClosed;
    hooks.exit = joinBridgeThreadsThenExit;
    hooks.deinitialize = NET_Deinitialize;
    hooks.nextDeadline = NET_NextDeadline;
    hooks.startBridges = startBridges;
    hooks.joinBridges = joinBridges;
    ryn::link::bindNetworkHooks(hooks);
}

}  // namespace ryn::bridge
