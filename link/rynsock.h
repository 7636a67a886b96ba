// Network thread of the serial link: the start, idle and stop entry points,
// the link status, the pump period, and the hooks through which the network
// pump and the bridges join the thread.
//
// The entry points are called from the service lifecycle on the
// application's thread (serialised by a start/stop lock). The network thread
// owns the line, PPP and the embedded stack. It sleeps until something needs
// it: the line is readable (or writable while frames wait to go out), a
// thread wakes it (wakeNetworkThread: a bridge moved data or changed a
// connection), or the nearest timer of PPP or the stack is due. The globals
// below are atomics: written by the entry points and the network thread,
// read by any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Built with hidden visibility: these are exported from the library.
#pragma GCC visibility push(default)
extern "C" {
void start_rynsock(void);
void start_rynsockWithTerm(const char *terminal, uint32_t a, uint32_t b, uint32_t portIn, uint32_t portOut);
void idle_rynsock(void);
void stop_rynsock(void);
int is_ppp_connected(void);
int rynsock_connected(void);
// 1 when 1000 <= microseconds <= 10000 (the pump period becomes
// microseconds / 1000 ms), else 0 and nothing changes.
int setExchangeWaitTime1us(int microseconds);
int SetExchangeWaitTime1us(int microseconds);
// Sets the pump period, clamped to 1..10 ms (0 would spin a core). Returns 1.
int Main_SetWaitTimePump1ms(int ms);
// Does nothing: connections end with the link or the stop.
void DisconnectAll(void);
// 1 (default): LCP asks the terminal for an async control character map of
// 0; 0: it leaves the map out of its request. Takes effect at the next link
// start. Returns 1.
int setLinkAccmRequest(int enable);
}
#pragma GCC visibility pop

namespace ryn::link {
// A flag that threads can also wait for in poll(): its descriptor is
// readable while the flag is set (non-zero). Any thread.
class SignalledFlag {
public:
    int32_t load() const { return value_.load(); }
    void store(int32_t v);
    SignalledFlag &operator=(int32_t v) {
        store(v);
        return *this;
    }
    operator int32_t() const { return load(); }
    // -1 when no descriptor could be created (waiters then need a timeout).
    int fd() const;

private:
    std::atomic<int32_t> value_{0};
};
}  // namespace ryn::link

// 1 asks every thread of the link, the stack and the bridges to end; its
// descriptor lets threads blocked on sockets notice at once.
extern ryn::link::SignalledFlag GlobalExit;
// 1 asks the bridge listeners to end and the contexts to stay idle.
extern ryn::link::SignalledFlag GlobalIdle;
extern std::atomic<int32_t> waitTimePump_ms;
extern std::atomic<int32_t> g_dwPortIn;
extern std::atomic<int32_t> g_dwPortOut;
extern std::atomic<int32_t> ppp_connected;
// Set by NET_CloseAll to close every bridge connection; cleared at each
// fresh start of the supervisor once the line is open again.
extern std::atomic<uint8_t> do_CloseCom;

namespace ryn::link {

// What the network thread calls in the network pump and the bridges. Every
// member may be null (skipped; allClosed then counts as true). Bind before
// start_rynsock; the thread copies the table when it starts.
struct NetworkHooks {
    void (*initialize)() = nullptr;    // NET_Initialize
    void (*enter)() = nullptr;         // NET_Enter
    void (*execPump)() = nullptr;      // NET_ExecPump
    void (*closeAll)() = nullptr;      // NET_CloseAll
    int (*allClosed)() = nullptr;      // NET_AllClosed
    void (*exit)() = nullptr;          // NET_Exit
    void (*deinitialize)() = nullptr;  // NET_Deinitialize
    // Earliest tick at which the pump must run although nothing woke the
    // thread (the stack's timers, deferred work); 0 when none. Called on
    // the network thread after each pump step.
    uint32_t (*nextDeadline)(uint32_t now) = nullptr;
    // Creates the fixed bridges and SOCKS servers (thread start) and joins
    // them (thread end).
    void (*startBridges)() = nullptr;
    void (*joinBridges)() = nullptr;
};
void bindNetworkHooks(const NetworkHooks &hooks);

// Wakes the network thread for a pump step: a thread changed a connection
// or gave the stack work. Any thread (nothing on the network thread itself);
// costs a system call only when the network thread is asleep, at most one
// per sleep.
void wakeNetworkThread();
// Closes the descriptors above (the library unloads; no thread of it runs).
void closeEventDescriptors();
// GlobalExit.fd() and GlobalIdle.fd(): threads that block on sockets watch
// them instead of waking periodically.
int exitEventFd();
int idleEventFd();
// Passes of the network thread's loop since the process started (each
// follows a wake-up; tests count them).
uint64_t networkPasses();

// Current supervisor state of the running thread (diagnostics, tests).
int32_t linkState();
// Line opens that succeeded since the process started (diagnostics, tests).
uint32_t lineOpenCount();

}  // namespace ryn::link
