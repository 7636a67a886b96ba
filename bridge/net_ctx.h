// Connection contexts and the network pump: the layer between the stack's
// TCP connections and the bridges. Each context ties one terminal-side
// connection to one host-side socket and the bridge thread that copies
// between them; a six-state machine that NET_ExecPump steps on the network
// thread opens, accepts and closes the terminal side.
//
// Contexts: the 19 static entries of the bridge table `SrvCtx` (0, 1 fixed
// bridges; 2..6 SOCKS; 7..18 dynamic, `nbDynamicCtx` of them in use) and the
// pool `MngOpenCtx` of 32 that listening bridges take per host client.
//
// Waiting: a bridge thread never polls a context on a timer. It subscribes
// its thread's Waiter (ThreadWaiter, CtxWait) to the context with the reasons it
// waits for (CtxWait), and the pump signals it when one of them happens:
// the state changed, terminal data are waiting, or the send buffer has
// room again. Bridge threads that change a context or give the stack work
// wake the network thread (ryn::link::wakeNetworkThread) in turn.
//
// Locks, in order: `MngOpenCtxMutex` before a context's `lock` before the
// stack's locks. The pump runs every state function under the context's
// lock; bridge threads take it only around one NetReadIp/NetWriteIp, a
// state change or a subscription. `nbDynamicCtx` changes only under the
// bridge-addition lock (bridge/bridge.h).
#pragma once

#include "service/primitives.h"
#include "service/waiter.h"
#include "stack/socket.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum tagCTX_STATE : int32_t {
    TCP_IDLE = 0,
    TCP_LISTEN_CTX = 1,
    TCP_OPEN = 2,
    TCP_WAITCNX = 3,
    TCP_CONNECTED = 4,
    TCP_CLOSE = 5,
};

inline constexpr uint8_t kDirHostToTerminal = 'U';  // 0x55
inline constexpr uint8_t kDirTerminalToHost = 'e';  // 0x65
inline constexpr int kStaticContexts = 19;
inline constexpr int kFirstDynamicEntry = 7;
inline constexpr int kMaxDynamicBridges = 12;
inline constexpr int kPoolContexts = 32;
inline constexpr uint32_t kTerminalLinkAddr = 0x01010102u;  // 1.1.1.2

// What a waiting thread wants to hear about.
inline constexpr uint8_t kWakeState = 1;  // the context's state changed
inline constexpr uint8_t kWakeData = 2;   // terminal data are waiting
inline constexpr uint8_t kWakeRoom = 4;   // the send buffer has room
inline constexpr int kCtxWaiters = 4;

struct CtxWaiterSlot {
    ryn::Waiter *waiter = nullptr;
    uint8_t reasons = 0;
};

struct tagCTX_FSM {
    uint8_t spare = 0;
    uint8_t direction = 0;
    int32_t id = 0;
    std::atomic<int32_t> state{TCP_LISTEN_CTX};  // written under lock; read anywhere
    Mutex lock;
    sock_type *sock RYN_GUARDED_BY(lock) = nullptr;
    uint16_t terminal_port = 0;
    uint16_t host_port = 0;
    uint32_t terminal_addr = 0;
    pthread_t thread{};
    bool has_thread = false;
    pthread_attr_t thread_attr{};
    // Threads waiting on this context (see CtxWait).
    CtxWaiterSlot waiters[kCtxWaiters] RYN_GUARDED_BY(lock);
    std::atomic<int32_t> ready{0};
    uint32_t any_interface = 0;
    std::atomic<uint32_t> running{0};  // written under lock
    // Set by the pump when the terminal's side of a connection was cut (a
    // reset, a time-out, the link going down) instead of ending with both
    // FINs; cleared when the context connects. The bridge then aborts the
    // host's socket, so a cut stream never looks complete.
    std::atomic<bool> broken{false};
    // The host's side was reset: TCP_Close aborts the terminal's
    // connection (a reset) instead of closing it. Written under lock.
    std::atomic<bool> abort_terminal{false};
    // Directions of the current connection that ended with their own FIN
    // (kEndedHostToTerminal, kEndedTerminalToHost); cleared when it starts.
    std::atomic<uint8_t> ended{0};
    // A relay runs on this context (relayAndClose): an entry that serves in
    // place does not listen again until it has closed the connection.
    std::atomic<bool> relaying{false};
};

inline constexpr uint8_t kEndedHostToTerminal = 1;  // the host's EOF went on as a FIN
inline constexpr uint8_t kEndedTerminalToHost = 2;  // the terminal's FIN went on as shutdown(SHUT_WR)
inline constexpr uint8_t kEndedBoth = 3;

struct MngOpenCtx {
    tagCTX_FSM ctx;
    int32_t in_use = 0;             // GUARDED_BY(MngOpenCtxMutex)
    int32_t release_requested = 0;  // GUARDED_BY(MngOpenCtxMutex)
    int32_t host_socket = -1;       // GUARDED_BY(MngOpenCtxMutex)
};

extern tagCTX_FSM SrvCtx[kStaticContexts];
extern std::atomic<int32_t> nbDynamicCtx;

// Lifecycle, called by the network thread (bound through
// ryn::link::bindNetworkHooks).
void NET_Initialize();
void NET_Enter();
void NET_ExecPump();
void NET_CloseAll();
int NET_AllClosed();
void NET_Exit();
void NET_Deinitialize();
// The earliest tick at which the pump has work although nothing woke it
// (the stack's timers, a pool entry whose worker is about to end); 0: none.
uint32_t NET_NextDeadline(uint32_t now);

// Pool, called by the bridges.
tagCTX_FSM *getFreeOpenCtx(int host_socket);
void releaseCtxSocket(tagCTX_FSM *ctx);

// Starts a pool context's worker and records it under the context's lock
// (REQUIRES: ctx->lock not held), so the pump frees the entry only once the
// worker has ended and been joined; the entry is never handed to a new
// worker while the old one still runs. 0 on success (CreateThread's result).
int startCtxThread(tagCTX_FSM *ctx, void *(*body)(void *), void *arg);
// The same with ctx->lock already held by the caller.
int startCtxThreadLocked(tagCTX_FSM *ctx, void *(*body)(void *), void *arg) RYN_REQUIRES(ctx->lock);

// The pool itself; the entry's lock guards its context, `MngOpenCtxMutex` the
// in_use / release_requested / host_socket words. Both locks are statically
// initialised and live for the whole process, so a bridge thread that
// outlives the pump never takes a destroyed lock.
extern MngOpenCtx OpenCtxPool[kPoolContexts];
extern Mutex MngOpenCtxMutex;
extern std::atomic<int32_t> OpenCtxIsInitialised;

// Data, called by bridge threads. The plain forms REQUIRE ctx->lock; the
// blocking forms take it around each attempt and wait for the pump's signal
// in between (their idle budget is max_idle times 10 ms of waiting).
int NetReadIp(tagCTX_FSM *ctx, uint8_t *buffer, int len) RYN_REQUIRES(ctx->lock);
int NetWriteIp(tagCTX_FSM *ctx, const uint8_t *data, int len) RYN_REQUIRES(ctx->lock);
int NetReadIpBlock(tagCTX_FSM *ctx, uint8_t *buffer, int size, int minimum, int max_idle);
// Half-close of the terminal connection: our FIN follows what was written;
// the terminal's data keep coming. 0, or -1 when not connected.
int NetShutdownIp(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock);
// 1 when the terminal ended its stream (its FIN came and everything before
// it has been read).
int NetPeerEnded(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock);
int NetWriteIpBlock(tagCTX_FSM *ctx, const uint8_t *data, int len, int max_idle);

// "[%d:%s(%d)] STATE=%d %s" under OBJ_NETWORK at LOG_INFO.
void CtxTrace(tagCTX_FSM *ctx, const char *text);
// The same with a printf format; nothing is formatted while logging is off.
void CtxTracef(tagCTX_FSM *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A state change by anyone: wakes the context's waiters and the pump.
void setCtxState(tagCTX_FSM *ctx, int32_t state) RYN_REQUIRES(ctx->lock);
// Signals the waiters that wait for any of `reasons`.
void notifyCtx(tagCTX_FSM *ctx, uint8_t reasons) RYN_REQUIRES(ctx->lock);
// Free room in the send buffer of the context's socket (0 without one).
int sendRoom(tagCTX_FSM *ctx) RYN_REQUIRES(ctx->lock);

namespace ryn::bridge {

// A bridge thread's wake-up, for the thread's whole life: made by the
// thread body on its stack (a thread_local with a destructor would deadlock
// an unload that joins the thread). CtxWait uses it; a thread without one
// gets a wake-up per CtxWait scope.
class ThreadWaiter {
public:
    ThreadWaiter();
    ~ThreadWaiter();
    ThreadWaiter(const ThreadWaiter &) = delete;
    ThreadWaiter &operator=(const ThreadWaiter &) = delete;

private:
    ryn::OwnedWaiter waiter_;
    ryn::Waiter *previous_;
};

// The calling thread waits on `ctx` for `reasons` while this lives (nested
// scopes of one thread add reasons and restore them on exit).
class CtxWait {
public:
    CtxWait(tagCTX_FSM *ctx, uint8_t reasons);
    ~CtxWait();
    CtxWait(const CtxWait &) = delete;
    CtxWait &operator=(const CtxWait &) = delete;
    ryn::Waiter &waiter() { return waiter_; }

    // Until cond() holds (true), the service stops or, with watchIdle, goes
    // idle, or timeoutMs pass (-1: no limit) (false). `extra` descriptors
    // are watched too: one of them ready also returns false.
    template <typename Cond>
    bool until(Cond cond, int timeoutMs = -1, bool watchIdle = false, pollfd *extra = nullptr, size_t extraCount = 0);

    // One wait after waiter().arm(): 1 signalled, 0 timed out, -1 the stop
    // (or idle, or an extra descriptor is ready).
    int waitOnce(int timeoutMs, bool watchIdle = false, pollfd *extra = nullptr, size_t extraCount = 0);

private:
    tagCTX_FSM *ctx_;
    ryn::OwnedWaiter own_;  // used when the thread has no ThreadWaiter
    ryn::Waiter &waiter_;
    uint8_t previous_ = 0;
    bool slotted_ = false;
};

// Milliseconds since start on the monotonic clock.
int64_t monotonicMs();

template <typename Cond>
bool CtxWait::until(Cond cond, int timeoutMs, bool watchIdle, pollfd *extra, size_t extraCount) {
    const int64_t end = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        waiter_.arm();
        if (cond()) {
            waiter_.disarm();
            return true;
        }
        int left = -1;
        if (timeoutMs >= 0) {
            int64_t l = end - monotonicMs();
            if (l <= 0) {
                waiter_.disarm();
                return false;
            }
            left = static_cast<int>(l);
        }
        // 0: timed out; -1: the stop (or idle, or an extra descriptor).
        int r = waitOnce(left, watchIdle, extra, extraCount);
        if (r < 0) return cond();
    }
}

}  // namespace ryn::bridge
