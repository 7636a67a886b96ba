// Connection contexts and the network pump (see net_ctx.h).
//
// Socket records: a record that sock_find_free handed out stays reserved
// for its context until sock_close gives it back, even once the stack has
// freed the connection (socket.h), so a context holding a dead record can
// never see it reused by another. Each context therefore gives back every
// record it took exactly once: in TCP_Close, or as soon as the stack says
// the connection is gone, and the pointer is cleared at that moment so no
// bridge thread reads through it afterwards.
#include "bridge/net_ctx.h"

#include "link/rynsock.h"
#include "service/log.h"
#include "service/primitives.h"
#include "service/timers.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

tagCTX_FSM SrvCtx[kStaticContexts];
std::atomic<int32_t> nbDynamicCtx{0};

MngOpenCtx OpenCtxPool[kPoolContexts];
Mutex MngOpenCtxMutex;
std::atomic<int32_t> OpenCtxIsInitialised{0};

namespace {

constexpr int kFirstPoolId = kStaticContexts;                 // 19
constexpr int kLastPoolId = kStaticContexts + kPoolContexts - 1;  // 50
constexpr uint16_t kSockModeImmediate = 0x0004;
// The blocking forms count their idle budget in these units of waiting.
constexpr int kIdleUnitMs = 10;
constexpr uint16_t kSocksPort = 1080;

// A pool entry whose worker is ending: the pump tries to join it again this
// soon (a worker wakes the pump on its way out, but may not have ended yet).
std::atomic<bool> g_joinPending{false};
// A state function changed a state during the pass: the next state's
// function runs in another pass at once (a closed entry listens again).
std::atomic<bool> g_stepAgain{false};

bool isPoolCtx(const tagCTX_FSM *ctx) { return ctx->id >= kFirstPoolId && ctx->id <= kLastPoolId; }
MngOpenCtx &poolEntry(const tagCTX_FSM *ctx) { return OpenCtxPool[ctx->id - kFirstPoolId]; }

int lastStaticIndex() {
    int n = std::clamp(nbDynamicCtx.load(), 0, kMaxDynamicBridges);
    return kFirstDynamicEntry - 1 + n;
}

void trace(tagCTX_FSM *ctx, const char *fmt, int value) {
    char text[96];
    std::snprintf(text, sizeof text, fmt, value);
    CtxTrace(ctx, text);
}

// Gives the context's record back to the stack: closed (the FIN follows
// what is queued), or reset when the host's side was reset.
void closeSocket(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    const bool abort = ctx->abort_terminal.exchange(false);
    if (ctx->sock == nullptr) return;
    if (abort)
        sock_abort(ctx->sock);
    else
        sock_close(ctx->sock);
    ctx->sock = nullptr;
}

// Whether a connection whose socket the stack has freed ended as TCP ends
// (the terminal's FIN and ours, both acknowledged) rather than being cut.
bool endedCleanly(sock_type *s) {
    AutoLock l(s->lock);
    return s->fin_received &&
           (s->error == ryn::inet::tcperr::kClosedByPeer || s->error == ryn::inet::tcperr::kClosedLocally);
}

// The stack was restarted or is stopping: every record is gone, so the
// context forgets its own, and a connection in progress closes (without
// touching the record).
void forgetSocket(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    if (ctx->sock == nullptr) return;
    ctx->sock = nullptr;
    int32_t st = ctx->state.load();
    if (st == TCP_WAITCNX || st == TCP_CONNECTED) {
        ctx->broken = true;
        CtxTrace(ctx, "Socket gone (stack restarted) => CLOSE");
        setCtxState(ctx, TCP_CLOSE);
    }
}

void forgetAllSockets() {
    for (int i = 0; i <= lastStaticIndex(); ++i) {
        AutoLock lock(SrvCtx[i].lock);
        forgetSocket(&SrvCtx[i]);
    }
    AutoLock pool(MngOpenCtxMutex);
    for (MngOpenCtx &e : OpenCtxPool) {
        AutoLock lock(e.ctx.lock);
        forgetSocket(&e.ctx);
    }
}

// ---- State functions. Each REQUIRES ctx->lock and runs on the pump thread.

void TCP_Idle(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    if (do_CloseCom.load()) {
        CtxTrace(ctx, "IDLE => LISTEN (do_CloseCom)");
        ctx->state = TCP_LISTEN_CTX;
    }
}

void TCP_Listen(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    if (do_CloseCom.load()) return;
    // A pool context never listens: it was handed a connection, and once
    // that is over it only waits to be freed. Arming a listener on its
    // terminal port would steal the next connection from the bridge entry.
    if (ctx->direction == kDirHostToTerminal || GlobalIdle.load() || isPoolCtx(ctx)) {
        CtxTrace(ctx, "LISTEN => IDLE");
        ctx->state = TCP_IDLE;
        return;
    }
    // An entry that serves its connections itself listens again only once
    // its relay has ended (it may still be giving the host the last bytes
    // of a connection that closed): a new connection must never reach it.
    if (ctx->relaying.load()) return;
    sock_type *s = sock_find_free();
    if (s == nullptr) {
        CtxTrace(ctx, "TCP_Listen: No available socket!!!");
        return;
    }
    CtxTrace(ctx, "LISTEN ARMED");
    ctx->sock = s;
    if (tcp_listen(s, ctx->terminal_port, 0, 0, nullptr, 0) == 0) {
        CtxTrace(ctx, "TCP_Listen: tcp_listen error");
        closeSocket(ctx);  // retried at the next pump
        return;
    }
    CtxTrace(ctx, "LISTEN => WAITCNX");
    ctx->state = TCP_WAITCNX;
}

void TCP_Open(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    if (do_CloseCom.load() || GlobalIdle.load() == 1) {
        CtxTrace(ctx, "OPEN => LISTEN (do_CloseCom)");
        ctx->state = TCP_LISTEN_CTX;
        return;
    }
    if (!is_ppp_connected()) return;
    // No address: no record is taken only to be given back.
    sock_type *s = ctx->terminal_addr != 0 ? sock_find_free() : nullptr;
    if (s == nullptr && ctx->terminal_addr != 0) {
        CtxTrace(ctx, "TCP_Open: No available socket!!!");
        ctx->state = TCP_CLOSE;
        return;
    }
    ctx->state = TCP_WAITCNX;
    CtxTrace(ctx, "Trying to connect to terminal");
    if (ctx->terminal_addr == 0) {
        CtxTrace(ctx, "TCP_Open: Address is null!!!");
        ctx->state = TCP_CLOSE;
        return;
    }
    ctx->sock = s;
    if (tcp_open(s, 0, ctx->terminal_addr, ctx->terminal_port, nullptr) != 0) {
        CtxTrace(ctx, "OPEN => WAITCNX");
    } else {
        CtxTrace(ctx, "OPEN => CLOSE (tcp_open error)");
        ctx->state = TCP_CLOSE;  // TCP_Close gives the record back
    }
}

void TCP_WaitCnx(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    int r = ctx->sock ? _ip_delay0(ctx->sock, -1, nullptr, nullptr) : -1;
    if (r == -1) {
        // The stack has freed the connection (or there never was one).
        closeSocket(ctx);
        CtxTrace(ctx, "WAITCNX => CLOSE");
        ctx->state = TCP_CLOSE;
    } else if (r == 0) {
        ctx->broken = false;
        ctx->state = TCP_CONNECTED;
        sock_mode(ctx->sock, kSockModeImmediate);
        CtxTrace(ctx, "WAITCNX => CONNECTED");
    }
    if (ctx->state != TCP_CLOSE && do_CloseCom.load()) {
        CtxTrace(ctx, "WAITCNX => CLOSE (do_CloseCom)");
        ctx->state = TCP_CLOSE;
    }
}

void TCP_Connected(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    if (ctx->sock == nullptr || _ip_delay1(ctx->sock, -1, nullptr, nullptr) == -1) {
        if (ctx->sock == nullptr || !endedCleanly(ctx->sock)) ctx->broken = true;
        closeSocket(ctx);
        CtxTrace(ctx, "CONNECTED => CLOSE (Connection closed by terminal)");
        ctx->state = TCP_CLOSE;
        return;
    }
    if (do_CloseCom.load()) {
        ctx->broken = true;
        CtxTrace(ctx, "CONNECTED => CLOSE (do_CloseCom)");
        ctx->state = TCP_CLOSE;
        return;
    }
    // Data, or the end of the terminal's stream: the bridge thread wakes to
    // read it or pass the end on. Our own FIN is the bridge's to send, when
    // the host ends its side: a terminal that half-closed still gets the
    // host's answer.
    if (sock_sselect(ctx->sock, 2) == 2 || sock_peer_ended(ctx->sock)) notifyCtx(ctx, kWakeData);
    if (sendRoom(ctx) > 0) notifyCtx(ctx, kWakeRoom);
}

void TCP_Close(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    closeSocket(ctx);
    CtxTrace(ctx, "CLOSE => LISTEN");
    ctx->state = TCP_LISTEN_CTX;
}

using StateFn = void (*)(tagCTX_FSM *);
constexpr StateFn fnFSM_Tcpip[] = {TCP_Idle, TCP_Listen, TCP_Open, TCP_WaitCnx, TCP_Connected, TCP_Close};

// Frees a released pool entry once its worker has ended; never waits for it.
void releaseCtxIfNeed(tagCTX_FSM *ctx) RYN_REQUIRES(MngOpenCtxMutex, ctx->lock) {
    if (!isPoolCtx(ctx)) return;
    MngOpenCtx &e = poolEntry(ctx);
    if (!e.in_use || e.host_socket != -1) return;
    if (ctx->has_thread) {
        int rc = pthread_tryjoin_np(ctx->thread, nullptr);
        if (rc == EBUSY) {
            g_joinPending = true;  // retried shortly (NET_NextDeadline)
            return;
        }
        ctx->has_thread = false;
    }
    trace(ctx, "releaseCtxIfNeed %d", ctx->id);
    closeSocket(ctx);  // a free entry holds no record
    e.in_use = 0;
    e.release_requested = 0;
    CtxTrace(ctx, "releaseCtxIfNeed DONE");
}

// The state function of the context's state; its waiters hear of a change.
void stepState(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock) {
    int32_t before = ctx->state.load();
    if (before >= TCP_IDLE && before <= TCP_CLOSE) fnFSM_Tcpip[before](ctx);
    if (ctx->state.load() != before) {
        notifyCtx(ctx, kWakeState);
        g_stepAgain = true;
    }
}

// The pool entries may be examined only under MngOpenCtxMutex.
void manageCtx(tagCTX_FSM *ctx) RYN_REQUIRES(MngOpenCtxMutex) {
    AutoLock lock(ctx->lock);
    stepState(ctx);
    int32_t st = ctx->state.load();
    if (ctx->id != 0 && (st == TCP_IDLE || st == TCP_LISTEN_CTX)) releaseCtxIfNeed(ctx);
}

void manageStaticCtx(tagCTX_FSM *ctx) {
    AutoLock lock(ctx->lock);
    stepState(ctx);
}

void ctx_init() {
    AutoLock pool(MngOpenCtxMutex);
    OpenCtxIsInitialised = 0;
    for (int i = 0; i < kPoolContexts; ++i) {
        AutoLock lock(OpenCtxPool[i].ctx.lock);
        OpenCtxPool[i].ctx.id = kFirstPoolId + i;
    }
}

void ctx_enter() {
    AutoLock pool(MngOpenCtxMutex);
    if (!OpenCtxIsInitialised.load()) {
        for (int i = 0; i < kPoolContexts; ++i) {
            MngOpenCtx &e = OpenCtxPool[i];
            AutoLock lock(e.ctx.lock);
            e.ctx.id = kFirstPoolId + i;
            e.in_use = 0;
            e.release_requested = 0;
            e.host_socket = -1;
        }
        OpenCtxIsInitialised = 1;
    }
}

// Joins the workers of the entries still in use with both locks released:
// a worker ending through closeSockets takes the pool mutex and then its
// context's lock (it finds the pool closed and returns at once).
void ctx_exit() {
    MngOpenCtxMutex.lock();
    OpenCtxIsInitialised = 0;
    for (MngOpenCtx &e : OpenCtxPool) {
        e.ctx.lock.lock();
        forgetSocket(&e.ctx);
        if (e.in_use && e.ctx.has_thread) {
            pthread_t t = e.ctx.thread;
            e.ctx.lock.unlock();
            MngOpenCtxMutex.unlock();
            pthread_join(t, nullptr);
            MngOpenCtxMutex.lock();
            e.ctx.lock.lock();
            e.ctx.has_thread = false;
        }
        e.in_use = 0;
        e.release_requested = 0;
        e.host_socket = -1;
        e.ctx.lock.unlock();
    }
    MngOpenCtxMutex.unlock();
    // The static entries' bridge threads are joined after the stack is gone:
    // leave them no record to touch.
    for (int i = 0; i <= lastStaticIndex(); ++i) {
        AutoLock lock(SrvCtx[i].lock);
        forgetSocket(&SrvCtx[i]);
    }
}

}  // namespace

void CtxTrace(tagCTX_FSM *ctx, const char *text) {
    const char *dir = ctx->direction == kDirHostToTerminal ? "OUT" : (ctx->terminal_port == kSocksPort ? " SS" : " IN");
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "[%d:%s(%d)] STATE=%d %s", ctx->id, dir, ctx->terminal_port, ctx->state.load(),
            text);
}

void CtxTracef(tagCTX_FSM *ctx, const char *fmt, ...) {
    if (!ryn::log::enabled()) return;
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    CtxTrace(ctx, text);
}

void setCtxState(tagCTX_FSM *ctx, int32_t state) {
    ctx->state = state;
    notifyCtx(ctx, kWakeState);
    ryn::link::wakeNetworkThread();
}

void notifyCtx(tagCTX_FSM *ctx, uint8_t reasons) {
    for (CtxWaiterSlot &slot : ctx->waiters)
        if (slot.waiter != nullptr && (slot.reasons & reasons) != 0) slot.waiter->signal();
}

int sendRoom(tagCTX_FSM *ctx) {
    sock_type *s = ctx->sock;
    if (s == nullptr) return 0;
    AutoLock l(s->lock);
    int capacity = std::min(s->rx_capacity, ryn::inet::kTcpBufferSize);  // what tcp_write accepts
    return std::max(0, capacity - s->tx_len);
}

void NET_Initialize() {
    sock_init();
    ctx_init();
}

void NET_Enter() {
    // sock_enter resets every record: no context may keep one across it.
    forgetAllSockets();
    sock_enter();
    ctx_enter();
}

void NET_Exit() {
    sock_exit();
    ctx_exit();
}

void NET_Deinitialize() { sock_deinit(); }

void NET_CloseAll() {
    do_CloseCom = 1;
    ryn::link::wakeNetworkThread();
}

int NET_AllClosed() { return tcp_allclosed(); }

void NET_ExecPump() {
    g_stepAgain = false;
    // One tick: what arrived is taken in, the stack's timers run.
    tcp_tick(nullptr);
    // Static entries are never pool entries (nothing to free for them).
    for (int i = 0; i <= lastStaticIndex(); ++i) manageStaticCtx(&SrvCtx[i]);
    if (!OpenCtxIsInitialised.load()) return;
    g_joinPending = false;
    AutoLock pool(MngOpenCtxMutex);
    for (MngOpenCtx &e : OpenCtxPool) {
        {
            AutoLock lock(e.ctx.lock);
            if (!e.in_use) continue;
            if (e.ctx.state.load() == TCP_LISTEN_CTX && e.release_requested) {
                releaseCtxIfNeed(&e.ctx);
                continue;
            }
        }
        manageCtx(&e.ctx);
    }
}

uint32_t NET_NextDeadline(uint32_t now) {
    if (g_stepAgain.load()) return now;
    uint32_t stack = 0;
    if (ryn::inet::NetStack *st = ryn::inet::theStack()) stack = st->nextTimerDeadline(now);
    if (!g_joinPending.load()) return stack;
    uint32_t retry = now + static_cast<uint32_t>(std::max(1, waitTimePump_ms.load()));
    if (retry == 0) retry = 1;
    return stack != 0 && static_cast<int32_t>(stack - retry) < 0 ? stack : retry;
}

tagCTX_FSM *getFreeOpenCtx(int host_socket) {
    if (!OpenCtxIsInitialised.load()) return nullptr;
    AutoLock pool(MngOpenCtxMutex);
    if (!OpenCtxIsInitialised.load()) return nullptr;
    for (MngOpenCtx &e : OpenCtxPool) {
        AutoLock lock(e.ctx.lock);
        if (e.in_use) continue;
        e.in_use = 1;
        e.release_requested = 0;
        e.host_socket = host_socket;
        // A clean context: the caller fills in the rest.
        e.ctx.sock = nullptr;
        e.ctx.state = TCP_IDLE;
        for (CtxWaiterSlot &slot : e.ctx.waiters) slot = CtxWaiterSlot{};
        e.ctx.ready = 0;
        e.ctx.running = 0;
        e.ctx.broken = false;
        e.ctx.abort_terminal = false;
        e.ctx.ended = 0;
        e.ctx.relaying = false;
        return &e.ctx;
    }
    return nullptr;
}

void releaseCtxSocket(tagCTX_FSM *ctx) {
    if (ctx == nullptr || !OpenCtxIsInitialised.load()) return;
    AutoLock pool(MngOpenCtxMutex);
    AutoLock lock(ctx->lock);
    // Only a context that really is a pool entry (its id indexes the pool).
    if (OpenCtxIsInitialised.load() && isPoolCtx(ctx) && &poolEntry(ctx).ctx == ctx) {
        MngOpenCtx &e = poolEntry(ctx);
        trace(ctx, "releaseCtxSocket %d", ctx->id);
        e.host_socket = -1;
        setCtxState(ctx, TCP_CLOSE);
        e.release_requested = 1;
        trace(ctx, "releaseCtxSocket %d => TCP_CLOSE", ctx->id);
    }
}

int startCtxThreadLocked(tagCTX_FSM *ctx, void *(*body)(void *), void *arg) {
    // A pool entry of a closed pool would never be joined.
    if (isPoolCtx(ctx) && !OpenCtxIsInitialised.load()) return EAGAIN;
    if (ctx->has_thread) return EBUSY;
    int rc = CreateThread(&ctx->thread, &ctx->thread_attr, body, arg);
    pthread_attr_destroy(&ctx->thread_attr);  // the thread no longer needs it
    if (rc == 0) ctx->has_thread = true;
    return rc;
}

int startCtxThread(tagCTX_FSM *ctx, void *(*body)(void *), void *arg) {
    AutoLock lock(ctx->lock);
    return startCtxThreadLocked(ctx, body, arg);
}

int NetReadIp(tagCTX_FSM *ctx, uint8_t *buffer, int len) {
    if (ctx->sock == nullptr) return -1;
    if (ctx->state.load() != TCP_CONNECTED) CtxTrace(ctx, "NetReadIp TCP NOT CONNECTED");
    // A negative length would mean "the whole receive buffer" to the stack.
    if (buffer == nullptr || len <= 0) return 0;
    if (sock_sselect(ctx->sock, 2) != 2) return 0;
    int n = sock_fastread(ctx->sock, buffer, len);
    // Reading opened the window: the stack may have sent, and moved its timers.
    if (n > 0) ryn::link::wakeNetworkThread();
    return n < 0 ? -1 : n;
}

int NetWriteIp(tagCTX_FSM *ctx, const uint8_t *data, int len) {
    if (ctx->state.load() != TCP_CONNECTED || ctx->sock == nullptr) {
        CtxTrace(ctx, "NetWriteIp TCP NOT CONNECTED");
        return -1;
    }
    if (len < 0 || (data == nullptr && len > 0)) return -1;
    // The stack freed the connection: its record takes nothing any more,
    // which is a failure, not a full send buffer.
    if (sock_sselect(ctx->sock, 0) == 4) return -1;
    if (len == 0) return 0;
    int n = sock_fastwrite(ctx->sock, data, len);
    // The stack sent, or set a timer for what it took: the pump sleeps until
    // its next deadline and must see the new one.
    if (n > 0) ryn::link::wakeNetworkThread();
    return n < 0 ? -1 : n;
}

int NetShutdownIp(tagCTX_FSM *ctx) {
    if (ctx->state.load() != TCP_CONNECTED || ctx->sock == nullptr) return -1;
    sock_shutdown_write(ctx->sock);
    ryn::link::wakeNetworkThread();  // the FIN goes out on the next pass
    return 0;
}

int NetPeerEnded(tagCTX_FSM *ctx) { return ctx->sock != nullptr ? sock_peer_ended(ctx->sock) : 0; }

namespace {
// The loop of the blocking forms: `attempt` moves what it can and returns
// 1 (done), 0 (nothing moved), 2 (some moved) or a result through *result.
// Between attempts that moved nothing the thread waits for the pump's
// signal; those waits are the idle budget (max_idle units, 0: none).
template <typename Attempt>
int blockingLoop(ryn::bridge::CtxWait &wait, int max_idle, int *result, Attempt attempt) {
    int64_t budget = static_cast<int64_t>(max_idle) * kIdleUnitMs;
    for (;;) {
        wait.waiter().arm();
        int a = attempt();
        if (a == 1) {
            wait.waiter().disarm();
            return *result;
        }
        if (a == 2) {
            wait.waiter().disarm();
            continue;
        }
        if (max_idle != 0 && budget <= 0) {
            wait.waiter().disarm();
            return 0;
        }
        int64_t start = ryn::bridge::monotonicMs();
        wait.waitOnce(max_idle != 0 ? static_cast<int>(budget) : -1);
        if (max_idle != 0) budget -= ryn::bridge::monotonicMs() - start;
    }
}
}  // namespace

int NetReadIpBlock(tagCTX_FSM *ctx, uint8_t *buffer, int size, int minimum, int max_idle) {
    if (buffer == nullptr || size <= 0) return -1;
    // More than fits could never be reached; less than one byte is one byte.
    minimum = std::clamp(minimum, 1, size);
    ryn::bridge::CtxWait wait(ctx, kWakeState | kWakeData);
    int total = 0;
    int result = 0;
    return blockingLoop(wait, max_idle, &result, [&]() -> int {
        if (GlobalExit.load()) return result = 0, 1;
        int n;
        {
            AutoLock lock(ctx->lock);
            if (ctx->state.load() != TCP_CONNECTED) {
                CtxTrace(ctx, "NetReadIpBlock TCP NOT CONNECTED");
                return result = -1, 1;
            }
            n = NetReadIp(ctx, buffer + total, size - total);
            // The terminal ended its stream: nothing more can come.
            if (n == 0 && NetPeerEnded(ctx)) return result = -1, 1;
        }
        if (n < 0) return result = -1, 1;
        total += n;
        if (total >= minimum) return result = total, 1;
        return n > 0 ? 2 : 0;
    });
}

int NetWriteIpBlock(tagCTX_FSM *ctx, const uint8_t *data, int len, int max_idle) {
    if (len < 0 || (data == nullptr && len > 0)) return -1;
    ryn::bridge::CtxWait wait(ctx, kWakeState | kWakeRoom);
    int sent = 0;
    int result = 0;
    return blockingLoop(wait, max_idle, &result, [&]() -> int {
        if (sent >= len) return result = len, 1;
        if (GlobalExit.load()) return result = 0, 1;
        int n;
        {
            AutoLock lock(ctx->lock);
            n = NetWriteIp(ctx, data + sent, len - sent);
        }
        if (n < 0) return result = -1, 1;
        sent += n;
        if (sent >= len) return result = len, 1;
        return n > 0 ? 2 : 0;
    });
}

namespace ryn::bridge {

namespace {
thread_local ryn::Waiter *t_waiter = nullptr;  // a plain pointer: nothing to destroy at thread exit
}

ThreadWaiter::ThreadWaiter() : previous_(t_waiter) { t_waiter = &waiter_; }
ThreadWaiter::~ThreadWaiter() { t_waiter = previous_; }

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CtxWait::CtxWait(tagCTX_FSM *ctx, uint8_t reasons) : ctx_(ctx), waiter_(t_waiter ? *t_waiter : own_) {
    AutoLock lock(ctx_->lock);
    CtxWaiterSlot *free = nullptr;
    for (CtxWaiterSlot &slot : ctx_->waiters) {
        if (slot.waiter == &waiter_) {
            previous_ = slot.reasons;
            slot.reasons |= reasons;
            slotted_ = true;
            return;
        }
        if (slot.waiter == nullptr && free == nullptr) free = &slot;
    }
    if (free != nullptr) {
        *free = CtxWaiterSlot{&waiter_, reasons};
        slotted_ = true;
    }
}

CtxWait::~CtxWait() {
    AutoLock lock(ctx_->lock);
    for (CtxWaiterSlot &slot : ctx_->waiters) {
        if (slot.waiter != &waiter_) continue;
        if (previous_ != 0)
            slot.reasons = previous_;
        else
            slot = CtxWaiterSlot{};
        return;
    }
}

int CtxWait::waitOnce(int timeoutMs, bool watchIdle, pollfd *extra, size_t extraCount) {
    // Without a slot the pump cannot signal us: look again every unit.
    if (!slotted_ && (timeoutMs < 0 || timeoutMs > kIdleUnitMs)) timeoutMs = kIdleUnitMs;
    pollfd fds[6];
    size_t n = 0;
    fds[n++] = pollfd{GlobalExit.fd(), POLLIN, 0};
    if (watchIdle) fds[n++] = pollfd{GlobalIdle.fd(), POLLIN, 0};
    const size_t first = n;
    for (size_t i = 0; i < extraCount && n < 6; ++i) fds[n++] = extra[i];
    int r = waiter_.wait(fds, n, timeoutMs);
    for (size_t i = first; i < n; ++i) extra[i - first].revents = fds[i].revents;
    if (r <= 0) return r;
    for (size_t i = 0; i < n; ++i)
        if (fds[i].revents != 0) return -1;
    return 1;
}

}  // namespace ryn::bridge
