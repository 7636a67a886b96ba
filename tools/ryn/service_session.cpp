/*
 * Loads the service library at run time and drives one service session through its exports.
 * ServiceLibrary::load opens the library and caches it for the process. Session::open resolves
 * each export it needs through RYN_SYMBOL, start hands over the TLS file paths and then starts the
 * service, and waitConnected polls the server status until it is connected, the time runs out or
 * an interrupt arrives. A process-wide flag, set by SIGINT and SIGTERM, lets those waits end
 * early.
 */
#include "tools/ryn/service_session.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>

namespace ryncli {

namespace {

std::atomic<bool> g_interrupted{false};

void onInterrupt(int) { g_interrupted.store(true); }

void sleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // When a signal cuts the sleep short, nanosleep leaves the remaining time in t, so the sleep
    // resumes unless that signal was an interrupt.
    while (nanosleep(&t, &t) != 0 && !g_interrupted.load()) {
    }
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // A second signal ends the process the usual way: a payment in flight
    // cannot be cut short, but a person can still leave.
    sa.sa_flags = SA_RESETHAND;
    // SA_RESTART is not set, so system calls blocked when the signal arrives return EINTR instead
    // of resuming.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

const ServiceLibrary *ServiceLibrary::load(std::string &error) {
    // Only a successful load is cached; after a failure the next call tries dlopen again.
    static const ServiceLibrary *loaded = nullptr;
    if (loaded) return loaded;
    // An empty RYN_LIBRARY counts as unset.
    const char *env = getenv("RYN_LIBRARY");
    const std::string path = env && *env ? env : "libRYNService.so.1";
    // RTLD_NOW resolves all of the library's references at load time, so a missing dependency
    // fails here rather than at a later call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    loaded = new ServiceLibrary(handle, path);
    return loaded;
}

void *ServiceLibrary::symbol(const char *name, std::string &error) const {
    // Clears any pending dlerror state before the lookup.
    dlerror();
    void *p = dlsym(handle_, name);
    if (!p) error = path_ + " has no " + name + " (an older library?)";
    return p;
}

bool Session::open(std::string &error) {
    library_ = ServiceLibrary::load(error);
    if (!library_) return false;
    const ServiceLibrary &l = *library_;
    // A failed lookup overwrites error, so after several failures it names the last missing
    // export; the lookups continue after a failure.
    start_ = RYN_SYMBOL(l, startRynService, error);
    stop_ = RYN_SYMBOL(l, stopRynService, error);
    serverStatus_ = RYN_SYMBOL(l, serverStatus, error);
    registerCallback_ = RYN_SYMBOL(l, registerCallback, error);
    setRootCA_ = RYN_SYMBOL(l, setRootCA, error);
    setClientCertificate_ = RYN_SYMBOL(l, setClientCertificate, error);
    setClientKey_ = RYN_SYMBOL(l, setClientKey, error);
    setDHFile_ = RYN_SYMBOL(l, setDHFile, error);
    isPppConnected_ = RYN_SYMBOL(l, is_ppp_connected, error);
    createIn = RYN_SYMBOL(l, create_itransactionin, error);
    createOut = RYN_SYMBOL(l, create_itransactionout, error);
    doTransaction = RYN_SYMBOL(l, doTransaction, error);
    // True only when all twelve exports resolved; those that failed stay null.
    return start_ && stop_ && serverStatus_ && registerCallback_ && setRootCA_ && setClientCertificate_ &&
           setClientKey_ && setDHFile_ && isPppConnected_ && createIn && createOut && doTransaction;
}

bool Session::start(const TlsFiles &tls, std::string &error) {
    // Each setter takes the path and its length, and returns 1 when it accepts them.
    auto setPath = [&](int (*setter)(const char *, int), const std::string &path, const char *what) {
        if (setter(path.c_str(), static_cast<int>(path.size())) == 1) return true;
        error = std::string("the library refused the ") + what + " path (259 bytes at most): " + path;
        return false;
    };
    // Empty fields are not passed to the library. The order is certificate, DH parameters, CA and
    // then key, and the first refusal ends start.
    if (!tls.certificate.empty() && !setPath(setClientCertificate_, tls.certificate, "certificate")) return false;
    if (!tls.dhParameters.empty() && !setPath(setDHFile_, tls.dhParameters, "DH parameters")) return false;
    if (!tls.ca.empty() && !setPath(setRootCA_, tls.ca, "CA")) return false;
    if (!tls.key.empty() &&
        setClientKey_(tls.key.c_str(), static_cast<int>(tls.key.size()), tls.keyPassword.c_str(),
                      static_cast<int>(tls.keyPassword.size())) != 1) {
        error = "the library refused the key path or its pass phrase (259 and 31 bytes at most)";
        return false;
    }
    // running_ is set only after start_ returns 1, so stop calls stop_ only for a service that
    // started.
    if (start_() != 1) {
        error = "the service did not start (is a point-of-sale application running it already? see 'ryn log')";
        return false;
    }
    running_ = true;
    return true;
}

bool Session::connected(bool overLink) const {
    char status = 0;
    // Any nonzero status byte counts as connected; with overLink the PPP link must also report up.
    return running_ && serverStatus_(&status) == 1 && status != 0 && (!overLink || linkUp());
}

bool Session::waitConnected(int seconds, bool overLink) {
    timespec begin{};
    // The monotonic clock keeps the time-out independent of changes to the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        if (connected(overLink)) return true;
        if (interrupted()) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs =
            (now.tv_sec - begin.tv_sec) * 1000LL + (now.tv_nsec - begin.tv_nsec) / 1000000LL;
        // Example: seconds 5 gives up once 5000 ms have passed, after about a hundred 50 ms
        // pauses; with seconds 0 the status is checked only once.
        if (elapsedMs >= seconds * 1000LL) return false;
        sleepMs(50);
    }
}

void Session::stop() {
    // A second call, such as the destructor's after an explicit stop, finds running_ false and
    // calls nothing.
    if (running_) stop_();
    running_ = false;
}

}  // namespace ryncli
