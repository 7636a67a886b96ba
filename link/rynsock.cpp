#include "link/rynsock.h"

#include "link/lcp_link.h"
#include "link/link_config.h"
#include "link/ppp.h"
#include "link/serial_line.h"
#include "link/supervisor.h"
#include "service/log.h"
#include "service/primitives.h"
#include "service/timers.h"
#include "service/waiter.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <string>

ryn::link::SignalledFlag GlobalExit;
ryn::link::SignalledFlag GlobalIdle;
std::atomic<int32_t> waitTimePump_ms{10};
std::atomic<int32_t> g_dwPortIn{5186};
std::atomic<int32_t> g_dwPortOut{5188};
std::atomic<int32_t> ppp_connected{0};
std::atomic<uint8_t> do_CloseCom{0};

namespace {
Mutex g_startStop;  // serialises start and stop: two starts start one thread
pthread_t thMain RYN_GUARDED_BY(g_startStop);
pthread_attr_t thMainAttr RYN_GUARDED_BY(g_startStop);
bool thMainRunning RYN_GUARDED_BY(g_startStop) = false;

Mutex g_hooksMutex;
ryn::link::NetworkHooks g_hooks RYN_GUARDED_BY(g_hooksMutex);
std::atomic<int32_t> g_linkState{ryn::link::MAINFCT_BEGIN};
std::atomic<uint32_t> g_lineOpens{0};
std::atomic<uint64_t> g_passes{0};
thread_local bool t_networkThread = false;

// Never sleep longer than this, whatever the deadlines say: the loop looks
// at its stop flag at least once a second even if a wake-up were lost.
constexpr int kLongestSleepMs = 1000;

// Kept for the process (its descriptor is created on first use): signals
// may come from any thread at any time, also before the first start and
// after a stop. Closed by the unload hook (closeEventDescriptors).
constinit ryn::Waiter g_networkWaiter;
ryn::Waiter &networkWaiter() { return g_networkWaiter; }

void sleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

// The earlier of two deadlines, 0 meaning none.
uint32_t earliest(uint32_t a, uint32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return ryn::stack::tickAfter(a, b) ? b : a;
}

std::string dotted(uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The supervisor's environment on the real line, PPP and network pump.
class RealLinkEnv final : public ryn::link::LinkEnv {
public:
    explicit RealLinkEnv(const ryn::link::NetworkHooks &h) : h_(h) {}
    bool exitRequested() override { return GlobalExit.load() != 0; }
    void initConfig() override { Init_Config(); }
    int openLine() override {
        int r = InitDTEsock();
        if (r == 1) g_lineOpens.fetch_add(1);
        return r;
    }
    int sendLine(const char *b, int n) override { return SendToDteSock(b, static_cast<size_t>(n)); }
    int waitLine(const char *p, int s) override { return WaitStrFromDte(p, s); }
    void closeLine() override { StopDTEsock(); }
    void netEnter() override {
        if (h_.enter) h_.enter();
    }
    void netCloseAll() override {
        if (h_.closeAll) h_.closeAll();
    }
    void clearCloseCom() override { do_CloseCom = 0; }
    void resetPppUnit() override { ryn::ppp::ifunit = 1; }
    int pppEnter() override { return ppp_enter(0); }
    int pppRun(int report) override { return ppp_run(report); }
    void pppClose() override { ppp_close(); }
    void setConnected(bool c) override { ppp_connected = c ? 1 : 0; }
    void reportAddresses() override {
        ryn::ppp::IpAddresses a = ryn::ppp::currentAddresses();
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "Mainfsm: IP ADDR: %s", dotted(a.ours).c_str());
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "Mainfsm: NETWORK MASK: %s", dotted(a.mask).c_str());
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "Mainfsm: REMOTE ADDR: %s", dotted(a.his).c_str());
    }
    void sleepMs(int ms) override { ::sleepMs(ms); }

private:
    const ryn::link::NetworkHooks &h_;
};

// Sleeps until the next pass is needed: the line is readable, or writable
// while frames wait for it; a wake-up; the nearest timer of PPP or the
// stack. The handshake states pace themselves (their line waits and the
// open's pause), so they run again at once.
void waitForWork(const ryn::link::Supervisor &sup, const ryn::link::NetworkHooks &h) {
    ryn::link::flushLine();  // whatever the line takes now, without waiting
    if (sup.state() != ryn::link::MAINFCT_PPP) {
        networkWaiter().disarm();
        return;
    }
    const uint32_t now = TIME_READ_MS();
    uint32_t deadline = ppp_next_deadline();
    if (h.nextDeadline) deadline = earliest(deadline, h.nextDeadline(now));
    int timeout = kLongestSleepMs;
    if (deadline != 0) {
        // Timers fire once their deadline has passed: one millisecond after it.
        int32_t left = static_cast<int32_t>(deadline - now) + 1;
        timeout = left < 0 ? 0 : (left < kLongestSleepMs ? left : kLongestSleepMs);
    }
    pollfd line{sockdtefd.load(), static_cast<short>(POLLIN | (ryn::link::lineQueued() ? POLLOUT : 0)), 0};
    networkWaiter().wait(&line, line.fd >= 0 ? 1 : 0, timeout);
}

void mainfsm(const ryn::link::NetworkHooks &h) {
    ppp_init();
    if (h.initialize) h.initialize();
    RealLinkEnv env(h);
    ryn::link::Supervisor sup(env);
    g_linkState = sup.state();
    for (;;) {
        // Armed before the pass: a wake-up during it makes the wait return.
        networkWaiter().arm();
        g_passes.fetch_add(1);
        sup.step();
        g_linkState = sup.state();
        if (h.execPump) h.execPump();
        if (GlobalExit.load() != 0) {
            networkWaiter().disarm();
            break;
        }
        waitForWork(sup, h);
    }
    // Shutdown drain: give the connections time to close over a running link.
    // Passes of about a millisecond each; the line's frames go out meanwhile.
    if (h.closeAll) h.closeAll();
    for (int i = 0; i < 1000 && h.allClosed && !h.allClosed(); ++i) {
        sup.drainStep();
        g_linkState = sup.state();
        if (h.execPump) h.execPump();
        ryn::link::flushLine();
        sleepMs(1);
    }
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "NET_ExecPump DONE");
    if (h.exit) h.exit();
    if (ppp_is_running()) ppp_close();
    StopDTEsock();
    ppp_connected = 0;
    if (h.deinitialize) h.deinitialize();
    ppp_deinit();
    g_linkState = ryn::link::MAINFCT_BEGIN;
}

void *RynNetworkThread(void *) {
    t_networkThread = true;
    ryn::link::NetworkHooks hooks;
    {
        AutoLock lock(g_hooksMutex);
        hooks = g_hooks;
    }
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "RynNetworkThread BEGIN");
    // GlobalExit and GlobalIdle were cleared by the start, before this thread
    // existed: clearing them here could lose a stop requested meanwhile.
    if (hooks.startBridges) hooks.startBridges();
    mainfsm(hooks);
    if (hooks.joinBridges) hooks.joinBridges();
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "RynNetworkThread END");
    return nullptr;
}

void startThread() RYN_REQUIRES(g_startStop) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "start_rynsock");
    GlobalExit = 0;
    GlobalIdle = 0;
    g_linkState = ryn::link::MAINFCT_BEGIN;
    if (CreateThread(&thMain, &thMainAttr, RynNetworkThread, nullptr) == 0) thMainRunning = true;
}

// Runs an entry point's body; no exception reaches the C caller.
template <typename Body>
void guarded(const char *name, Body body) noexcept {
    try {
        body();
    } catch (...) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "%s: failed", name);
    }
}
}  // namespace

namespace ryn::link {
namespace {
// One descriptor per flag, created on first use and kept for the process.
constinit ryn::EventFd g_exitFd, g_idleFd;
ryn::EventFd &eventOf(const SignalledFlag *flag) { return flag == &GlobalIdle ? g_idleFd : g_exitFd; }
}  // namespace

void closeEventDescriptors() {
    g_networkWaiter.close();
    g_exitFd.close();
    g_idleFd.close();
}

void SignalledFlag::store(int32_t v) {
    value_.store(v);
    if (v != 0)
        eventOf(this).signal();
    else
        eventOf(this).drain();
}
int SignalledFlag::fd() const { return eventOf(this).fd(); }

void bindNetworkHooks(const NetworkHooks &hooks) {
    AutoLock lock(g_hooksMutex);
    g_hooks = hooks;
}
void wakeNetworkThread() {
    // The network thread looks at every deadline after its pass anyway.
    if (!t_networkThread) networkWaiter().signal();
}
int exitEventFd() { return GlobalExit.fd(); }
int idleEventFd() { return GlobalIdle.fd(); }
uint64_t networkPasses() { return g_passes.load(); }
int32_t linkState() { return g_linkState.load(); }
uint32_t lineOpenCount() { return g_lineOpens.load(); }
}  // namespace ryn::link

extern "C" void start_rynsock(void) {
    guarded("start_rynsock", [] {
        AutoLock lock(g_startStop);
        g_dwPortIn = 5186;
        g_dwPortOut = 5188;
        if (thMainRunning) return;
        startThread();
    });
}

extern "C" void start_rynsockWithTerm(const char *, uint32_t, uint32_t, uint32_t portIn, uint32_t portOut) {
    guarded("start_rynsockWithTerm", [&] {
        AutoLock lock(g_startStop);
        if (thMainRunning) return;
        g_dwPortIn = static_cast<int32_t>(portIn);
        g_dwPortOut = static_cast<int32_t>(portOut);
        startThread();
    });
}

extern "C" void idle_rynsock(void) {
    guarded("idle_rynsock", [] {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "idle_rynsock");
        GlobalIdle = 1;
        ryn::link::wakeNetworkThread();
    });
}

extern "C" void stop_rynsock(void) {
    guarded("stop_rynsock", [] {
        AutoLock lock(g_startStop);
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "stop_rynsock");
        GlobalExit = 1;
        ryn::link::wakeNetworkThread();
        if (thMainRunning) {
            pthread_join(thMain, nullptr);
            pthread_attr_destroy(&thMainAttr);
            thMainRunning = false;
        }
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "stop_rynsock END");
    });
}

extern "C" int is_ppp_connected(void) { return ppp_connected.load(); }
extern "C" int rynsock_connected(void) { return ppp_connected.load(); }

extern "C" int SetExchangeWaitTime1us(int us) {
    if (us < 1000 || us > 10000) return 0;
    waitTimePump_ms = us / 1000;
    ryn::link::wakeNetworkThread();  // a deadline derived from the period may move
    return 1;
}

extern "C" int setExchangeWaitTime1us(int us) { return SetExchangeWaitTime1us(us); }

extern "C" int Main_SetWaitTimePump1ms(int ms) {
    waitTimePump_ms = ms < 1 ? 1 : (ms > 10 ? 10 : ms);
    ryn::link::wakeNetworkThread();
    return 1;
}

extern "C" void DisconnectAll(void) {}

extern "C" int setLinkAccmRequest(int enable) {
    setRequestAccm(enable != 0);
    return 1;
}
