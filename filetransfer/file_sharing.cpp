// File sharing: workers, turns, the server glue and the update session.
#include "filetransfer/file_sharing.h"

#include "bridge/bridge.h"
#include "filetransfer/host_files.h"
#include "filetransfer/lxtp3_tcp.h"
#include "service/config.h"
#include "service/log.h"
#include "services/com.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ryn::filesharing {

using namespace ryn::lxtp3;

namespace {

// Idle time after which the keep-alive loop sends a keep-alive; passed to startEcho once a start
// succeeds.
constexpr uint32_t kEchoIntervalMs = 5000;
constexpr const char *kLinkHostAddress = "1.1.1.1";  // the host on the serial link

// A worker's report: the callback with its result.
std::function<void()> resultFor(RYNFileSharingResultCallback done, int result) {
    // The callback is captured by value and a null one makes the report a no-op, so every path can
    // return this.
    return [done, result] {
        if (done) done(result);
    };
}

// A steady clock, so changes to the wall clock neither trigger nor suppress keep-alives.
uint64_t nowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Null becomes an empty string; the worker lambdas keep these copies because the caller's strings
// need not outlive the call.
std::string copy(const char *text) { return text ? text : ""; }

// The event layer used when the caller passes no event callback.
void ignoreEvent(void *, T_LXTP3_EVENT_CONTEXT *) {}

// The activated terminal, read from its file (the service may not run).
struct Activation {
    bool ip = false;
    in_addr_t address = INADDR_ANY;
};

// Marks the terminal as IP only when the file is read, parses with result 1 and says IP; the
// address stays INADDR_ANY unless addrIP is a valid dotted IPv4 address.
Activation readActivation() {
    Activation a;
    std::string text;
    CompanionInfo info{};
    bool ip = false;
    if (config::readActivationFile(config::activationFilePath(), text) && config::parseActivation(text, info, ip) == 1 &&
        ip) {
        a.ip = true;
        in_addr parsed{};
        if (inet_pton(AF_INET, info.addrIP, &parsed) == 1) a.address = parsed.s_addr;
    }
    return a;
}

// This host's address as the terminal at `terminal` reaches it: the
// source address the kernel picks for it.
std::string hostAddressToward(in_addr_t terminal) {
    // Connecting a UDP socket sends no packet: it only makes the kernel choose a route and source
    // address, which getsockname then reads.
    if (terminal != INADDR_ANY) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(65004);
            to.sin_addr.s_addr = terminal;
            sockaddr_in local{};
            socklen_t len = sizeof local;
            char text[INET_ADDRSTRLEN] = "";
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
                            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            ::close(fd);
            if (ok) return text;
        }
    }
    // Fallback: g_CurrentAddrPC copied without its last byte, so the string is terminated even
    // when the global fills its array.
    char text[sizeof g_CurrentAddrPC] = {};
    std::memcpy(text, g_CurrentAddrPC, sizeof text - 1);
    return text;
}

}  // namespace

// ---- Turns ----

uint64_t Turns::take() {
    // Tickets are handed out in increasing order and each call runs only when serving_ reaches its
    // ticket, so operations on the server run one at a time, in the order their tickets were
    // taken.
    AutoLock l(m_);
    return next_++;
}

// Blocks until this ticket is served; a ticket that is neither done nor abandoned holds up every
// later one.
void Turns::wait(uint64_t ticket) {
    AutoLock l(m_);
    while (serving_ != ticket) cv_.wait(m_);
}

void Turns::advanceLocked() {
    ++serving_;
    while (abandoned_.erase(serving_)) ++serving_;
    cv_.notifyAll();
}

void Turns::done() {
    AutoLock l(m_);
    advanceLocked();
}

void Turns::abandon(uint64_t ticket) {
    AutoLock l(m_);
    // A ticket not yet served is only recorded; advanceLocked drops it when it is reached.
    if (ticket == serving_) {
        advanceLocked();
    } else {
        abandoned_.insert(ticket);
    }
}

bool Turns::tryTake(uint64_t &ticket) {
    AutoLock l(m_);
    // Succeeds only when no ticket is outstanding, so the keep-alive never queues among the calls.
    if (serving_ != next_) return false;
    ticket = next_++;
    return true;
}

// ---- Workers ----

bool Workers::spawn(std::function<void()> body) {
    AutoLock l(m_);
    if (closing_) return false;
    // Finished threads are reaped on each spawn so the list stays short; the calling thread is
    // skipped because a thread cannot join itself.
    for (auto it = list_.begin(); it != list_.end();) {
        if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = list_.erase(it);
        } else {
            ++it;
        }
    }
    // Shared between the thread and its list entry, so completion is seen without joining.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        list_.push_back({std::thread([body = std::move(body), finished] {
                             body();
                             finished->store(true);
                         }),
                         finished});
    } catch (...) {
        // Thread creation or allocation failed; callers then run the work themselves or abandon
        // its turn.
        return false;
    }
    return true;
}

bool Workers::joinAll() {
    bool joined = true;
    std::list<Worker> all;
    {
        // closing_ makes later spawns fail, and the list is taken out under m_ but joined outside
        // it, so a worker that calls spawn while being joined gets false instead of blocking on
        // m_.
        AutoLock l(m_);
        closing_ = true;
        all.swap(list_);
    }
    for (Worker &w : all) {
        if (w.thread.get_id() == std::this_thread::get_id()) {
            w.thread.detach();  // unloading from a callback: this thread ends by itself
            joined = false;
        } else {
            w.thread.join();
        }
    }
    // false tells release() that a thread of the instance still runs, so the instance must not be
    // deleted.
    return joined;
}

// ---- FileSharing ----

namespace {

// Constant-initialised, without a static destructor: workers may outlive
// static destructors; the unload hook frees the instance through release().
constinit ImmortalMutex g_instanceLock;
// Created on first use by instance() and cleared only by release().
FileSharing *g_instance RYN_GUARDED_BY(g_instanceLock.m) = nullptr;

}  // namespace

FileSharing &FileSharing::instance() {
    AutoLock l(g_instanceLock.m);
    if (!g_instance) g_instance = new FileSharing();
    return *g_instance;
}

// The pointer is read under the lock, but shutdown runs outside it.
void FileSharing::release() {
    FileSharing *sharing;
    {
        AutoLock l(g_instanceLock.m);
        sharing = g_instance;
    }
    // Shut down without the lock: a worker being joined may still ask for
    // the instance.
    if (!sharing || !sharing->shutdown()) return;  // never used, or a thread of it still runs
    {
        AutoLock l(g_instanceLock.m);
        // Cleared before the delete, so a later instance() builds a new object instead of
        // returning the freed one.
        g_instance = nullptr;
    }
    delete sharing;
}

uint16_t FileSharing::listeningPort() const { return transport_.boundPort.load(); }

void FileSharing::touch() { lastActivityMs_ = nowMs(); }

// Normally the callback runs on a fresh worker, so the caller returns before its callback fires.
void FileSharing::report(std::function<void()> callback) {
    if (!workers_.spawn(callback)) callback();  // no thread to spare: the caller's own
}

void FileSharing::report(RYNFileSharingResultCallback done, int result) { report(resultFor(done, result)); }

void FileSharing::run(uint64_t ticket, bool interruptible, std::function<std::function<void()>()> work) {
    // Interruptible calls draw an id from nextOperation_; others use 0, which a stop never
    // interrupts.
    const uint64_t operation = interruptible ? nextOperation_.fetch_add(1) : 0;
    // The result callback returned by work runs after turns_.done(), so a callback that makes
    // another call does not wait on the turn it would still hold.
    auto body = [this, ticket, operation, work] {
        turns_.wait(ticket);
        // Named before the stop's state is looked at: a stop either sees
        // this operation to interrupt, or the operation sees the stop.
        LXTP3ServerSetActiveOperation(&transport_, operation);
        std::function<void()> reportResult;
        try {
            reportResult = work();
        } catch (...) {
            RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "file sharing worker failed");
        }
        // Cleared before the turn is released, so a later stop does not interrupt an operation
        // that has already ended.
        LXTP3ServerSetActiveOperation(&transport_, 0);
        // Any finished operation postpones the next keep-alive.
        touch();
        turns_.done();
        if (reportResult) reportResult();
    };
    if (!workers_.spawn(body)) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "file sharing: no worker thread");
        // The ticket is abandoned so the tickets after it are still served.
        turns_.abandon(ticket);
    }
}

int FileSharing::startServer(uint16_t port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *files,
                             T_LXTP3_EVENT_CALLBACK event, bool listenOnly) {
    // A server still in place means no stop has run since the last start.
    if (server()) return LXTP3_ERR_INVALID_CALL;  // a stop comes first
    T_LXTP3_SERVER_CONTEXT *s = nullptr;
    int r = LXTP3_Server_Create(&s);
    if (r != LXTP3_OK) return r;
    // Serial: the bridge dials loopback, so nothing else may reach the
    // server. IP: only the activated terminal (anyone when none is named).
    const Activation activation = addBridge ? Activation{} : readActivation();
    // Bridge flag and the only peer accepted: INADDR_ANY for serial, the activated terminal's
    // address for IP.
    LXTP3ServerResetTransport(&transport_, port, addBridge != 0, addBridge ? INADDR_ANY : activation.address);
    LXTP3_Server_SetTransportLayer(s, LXTP3ServerConnect, LXTP3ServerSend, LXTP3ServerReceive, LXTP3ServerDisconnect,
                                   LXTP3ServerStatus, &transport_);
    // Without a file-system layer the host's own files are served.
    LXTP3_Server_SetFileSystemLayer(s, files ? *files : hostFileSystem());
    LXTP3_Server_SetEventLayer(s, event ? event : ignoreEvent, nullptr);
    {
        AutoLock l(serverLock_);
        // Published before listening, so a stop can destroy it even when the listener or bridge
        // fails below; until then, another start returns LXTP3_ERR_INVALID_CALL.
        server_ = s;
    }
    r = LXTP3ServerListenTCP(&transport_);
    if (r != LXTP3_OK) return r;
    if (addBridge) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "AddDynamicBridgeLocal before : %d ", int(port));
        const int b = AddDynamicBridgeLocal(port, 1);
        // -2: it exists already (an earlier session); -4: it keeps trying.
        if (b == -1 || b == -3) {
            RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "LXTP3 server: no bridge for port %d (%d)", int(port), b);
            // Only -1 and -3 fail the start; every other result, including -2 and -4, goes on.
            return LXTP3_ERR_CONNECTION;
        }
    }
    // listenOnly leaves the connect to the caller: the update session tells the terminal to come
    // between listening and connecting.
    return listenOnly ? LXTP3_OK : connectServer();
}

int FileSharing::connectServer() { return LXTP3_Server_Connect(server()); }

// Applies the phase only if no start, stop or shutdown has bumped the epoch since: a start of
// epoch 5 that a stop overtook (epoch 6) cannot set CONNECTED over the stop's DISCONNECTING.
void FileSharing::settle(uint64_t epoch, int phase) {
    AutoLock api(apiLock_);
    if (epoch_.load() == epoch) phase_ = phase;
}

int FileSharing::stopServer() {
    if (!server()) {
        LXTP3ServerDisconnect(&transport_);  // a failed start may have left the listener
        return LXTP3_OK;
    }
    const uint32_t s = LXTP3_Server_GetState(server());
    int r = LXTP3_OK;
    // A link is disconnected only when one is connecting or connected; otherwise the server is
    // just destroyed.
    if (s == LXTP3_SERVER_CONNECTING || s == LXTP3_SERVER_CONNECTED) r = LXTP3_Server_Disconnect(server(), 1);
    T_LXTP3_SERVER_CONTEXT *gone;
    {
        AutoLock l(serverLock_);
        // Cleared under serverLock_, so serverState never reads a destroyed context.
        gone = server_;
        server_ = nullptr;
    }
    const int d = LXTP3_Server_Destroy(gone);
    LXTP3ServerDisconnect(&transport_);  // a failed start may have left the listener
    // Whether the job was committed is the stop's result.
    return r != LXTP3_OK ? r : d;
}

// Prefers the copy saved in memory by this process's update session, else the one left in the
// file; nothing saved is success.
bool FileSharing::restorePendingTms(bool stopping) {
    std::optional<TmsParameters> saved;
    if (restoreTms_) {
        saved = savedTms_;
    } else {
        saved = loadTmsRestore();
    }
    if (!saved) return true;
    if (stopping) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "stopFileSharingThread write old TMS param %s:%s", saved->address.c_str(),
                saved->port.c_str());
    } else {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "file sharing: writing back the TMS parameters %s:%s of an unfinished update session",
                saved->address.c_str(), saved->port.c_str());
    }
    const TmsAccess tms = tmsAccess();
    if (!tms.write || !tms.write(*saved)) {
        // Kept in the file: the next start tries again.
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "file sharing: the saved TMS parameters could not be written back");
        // The memory copy is dropped but the file is not cleared, so loadTmsRestore finds the
        // parameters again on the next start.
        restoreTms_ = false;
        return false;
    }
    restoreTms_ = false;
    clearTmsRestore();
    return true;
}

// The refusals of start and stop are reported once apiLock_ is given back:
// with no worker thread to spare, report() runs the callback on the
// caller's thread, and the callback may call start or stop.

void FileSharing::start(int port, int isNotNetwork, RYNFileSharingResultCallback done) {
    // The range is checked before any lock is taken, and the refusal is reported outside apiLock_.
    if (port < 1 || port > 65535) {
        report(done, LXTP3_ERR_INVALID_PARAMETER);
        return;
    }
    if (const std::optional<int> refused = decideStart(port, isNotNetwork, done)) report(done, *refused);
}

std::optional<int> FileSharing::decideStart(int port, int isNotNetwork, RYNFileSharingResultCallback done) {
    AutoLock api(apiLock_);
    const int p = phase_.load();
    if (p == LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_start already connected");
        // Already connected counts as success, reported at once.
        return 0;
    }
    if (p == LXTP3_STATE_CONNECTING) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_start connection in progress, wait...");
        // A start already in progress: nothing is reported here and no second start is queued.
        return std::nullopt;
    }
    // Set under apiLock_ before the worker is queued, so a second start or an upload issued now
    // sees it.
    phase_ = LXTP3_STATE_CONNECTING;
    // Identifies this start; a stop or shutdown that bumps the epoch makes the worker give up with
    // LXTP3_ERR_INTERRUPTED.
    const uint64_t epoch = ++epoch_;
    run(turns_.take(), true, [this, port, isNotNetwork, done, epoch]() -> std::function<void()> {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "startFileSharingThread on port %d isNotNetwork %d", port, isNotNetwork);
        int r;
        if (epoch_.load() != epoch) {
            r = LXTP3_ERR_INTERRUPTED;  // a stop came first
        } else {
            // Parameters an interrupted update session left behind go back
            // first; a plain session restores nothing at its stop.
            restorePendingTms();
            restoreTms_ = false;
            r = startServer(uint16_t(port), isNotNetwork ? 1 : 0, nullptr, nullptr);
            if (r == LXTP3_OK) {
                settle(epoch, LXTP3_STATE_CONNECTED);  // a failed start stays "connecting" until a stop
                // The keep-alive runs only once a start has succeeded.
                startEcho(kEchoIntervalMs);
            }
        }
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "startFileSharingThread ret = %d", r);
        return resultFor(done, r);
    });
    RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_start end function");
    return std::nullopt;
}

void FileSharing::startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done) {
    if (port < 1 || port > 65535) return report(done, LXTP3_ERR_INVALID_PARAMETER);
    if (const std::optional<int> refused = decideUpdate(port, done)) report(done, *refused);
}

std::optional<int> FileSharing::decideUpdate(int port, RYNFileSharingResultCallback done) {
    AutoLock api(apiLock_);
    const int p = phase_.load();
    if (p == LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_startAndLaunchDoUpdate already connected");
        return 0;
    }
    if (p == LXTP3_STATE_CONNECTING) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_startAndLaunchDoUpdate connection in progress, wait...");
        return std::nullopt;
    }
    const TmsAccess tms = tmsAccess();
    // The terminal must be connected through the service before anything changes; otherwise the
    // communication error is reported at once.
    if (!tms.terminalConnected || !tms.terminalConnected()) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_startAndLaunchDoUpdate RYN not started and connected");
        return LXTP3_ERR_COMMUNICATION;
    }
    phase_ = LXTP3_STATE_CONNECTING;
    const uint64_t epoch = ++epoch_;
    run(turns_.take(), true, [this, port, done, epoch]() -> std::function<void()> {
        auto result = [done](int r) -> std::function<void()> {
            return resultFor(done, r);
        };
        if (epoch_.load() != epoch) return result(LXTP3_ERR_INTERRUPTED);
        auto giveUp = [this, &result, epoch](int r) {
            settle(epoch, LXTP3_STATE_DISCONNECTED);  // nothing was started
            return result(r);
        };
        // Serial: the fixed link address; IP: this host's source address toward the activated
        // terminal.
        const bool serial = !g_isIpCompanion.load();
        const std::string address = serial ? kLinkHostAddress : hostAddressToward(readActivation().address);
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "Starting server at %s:%d", address.c_str(), port);

        // Parameters a crashed session left on the terminal go back first:
        // reading them now would save this host as the "previous" ones.
        if (!restorePendingTms()) return giveUp(LXTP3_ERR_COMMUNICATION);
        const TmsAccess tms = tmsAccess();
        TmsParameters previous;
        if (!tms.read || !tms.write || !tms.read(previous)) {
            RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_startAndLaunchDoUpdate tmsReadParam error");
            return giveUp(LXTP3_ERR_COMMUNICATION);
        }
        // Kept in memory and in the file before the terminal is rewritten, so a stop, or a start
        // after a restart, can put the old parameters back.
        savedTms_ = previous;
        restoreTms_ = true;
        if (!saveTmsRestore(previous))
            RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "file sharing: the TMS parameters are kept in memory only");
        // Points the terminal at this host and port; the other two fields are left empty.
        if (!tms.write(TmsParameters{address, std::to_string(port), "", ""})) {
            restorePendingTms();  // whatever part of the write took effect is undone
            return giveUp(LXTP3_ERR_COMMUNICATION);
        }

        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "startFileSharingThread on port %d isNotNetwork %d", port, serial ? 1 : 0);
        // Listening before the terminal is told to come.
        int r = startServer(uint16_t(port), serial ? 1 : 0, nullptr, nullptr, true);
        if (r == LXTP3_OK && tms.update) {
            const auto update = tms.update;
            // The update runs on its own worker, so this turn goes on to connectServer while the
            // update proceeds.
            if (!workers_.spawn([update] { update(); })) r = LXTP3_ERR_INTERNAL_RESOURCE;
        }
        if (r == LXTP3_OK) r = connectServer();
        if (r == LXTP3_OK) {
            settle(epoch, LXTP3_STATE_CONNECTED);
            startEcho(kEchoIntervalMs);
        }
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "startFileSharingThread ret = %d", r);
        return result(r);
    });
    return std::nullopt;
}

void FileSharing::stop(RYNFileSharingResultCallback done) {
    if (const std::optional<int> refused = decideStop(done)) report(done, *refused);
}

std::optional<int> FileSharing::decideStop(RYNFileSharingResultCallback done) {
    AutoLock api(apiLock_);
    const int p = phase_.load();
    // Already disconnected counts as success, reported at once.
    if (p == LXTP3_STATE_DISCONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_stop already disconected");
        return 0;
    }
    if (p == LXTP3_STATE_DISCONNECTING) {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_stop disconnection in progress, wait...");
        return std::nullopt;
    }
    // Changed under apiLock_, so a queued start's worker sees the new epoch and gives up.
    phase_ = LXTP3_STATE_DISCONNECTING;
    const uint64_t epoch = ++epoch_;
    // The stop waits behind every call queued before it, which is why the running operation is
    // interrupted.
    const uint64_t ticket = turns_.take();
    // The operation holding the turn now ends at once (a transfer, or a
    // start waiting for the terminal); the keep-alive is never one.
    const uint64_t running = transport_.activeOperation.load();
    if (running != 0) LXTP3ServerInterrupt(&transport_, running);
    // Not passed through run(): the stop never becomes the active operation, so nothing can
    // interrupt it, and its callback is called directly after the turn is released.
    auto work = [this, ticket, done, epoch] {
        turns_.wait(ticket);
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "stopFileSharingThread");
        // The keep-alive never waits for a turn, so it is not inside one now.
        stopEcho();
        const int r = stopServer();
        settle(epoch, LXTP3_STATE_DISCONNECTED);  // a start made since keeps its "connecting"
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "stopFileSharingThread ret = %d", r);
        restorePendingTms(true);  // an update session's, or one a crash left behind
        touch();
        turns_.done();
        if (done) done(r);
    };
    if (!workers_.spawn(work)) {
        turns_.abandon(ticket);
        phase_ = p;  // nothing will stop it: let a later stop try
    }
    return std::nullopt;
}

// The phase is checked on the call and again inside the turn, since a stop may run in between;
// either failure reports LXTP3_ERR_CONNECTION.
void FileSharing::upload(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done,
                         int compressed) {
    if (!localPath || !terminalDirectory) {
        report(done, LXTP3_ERR_INVALID_PARAMETER);
        return;
    }
    if (phase_.load() != LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_upload not connected to server");
        report(done, LXTP3_ERR_CONNECTION);
        return;
    }
    run(turns_.take(), true,
        [this, local = copy(localPath), directory = copy(terminalDirectory), done,
         compressed]() -> std::function<void()> {
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "uploadFileSharingThread path = %s", local.c_str());
            int r = LXTP3_ERR_CONNECTION;
            if (phase_.load() == LXTP3_STATE_CONNECTED && server())
                r = LXTP3_Server_SendFile(server(), local.c_str(), directory.c_str(), nullptr, compressed ? 1 : 0);
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "uploadFileSharingThread ret = %d", r);
            return resultFor(done, r);
        });
}

// Every refusal reaches progress as (0, 0, code).
void FileSharing::uploadFiles(const char **localPaths, int count, const char *terminalDirectory,
                              RYNFileSharingProgressCallback progress, int compressed) {
    auto refuse = [this, progress](int code) {
        report([progress, code] {
            if (progress) progress(0, 0, code);
        });
    };
    if (!terminalDirectory) return refuse(LXTP3_ERR_INVALID_PARAMETER);
    if (phase_.load() != LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_uploadFilesList not connected to server");
        return refuse(LXTP3_ERR_CONNECTION);
    }
    // The caller's array may be gone as soon as this returns.
    std::vector<std::string> paths;
    std::vector<bool> given;
    // A null array gives no paths, so the worker reports LXTP3_ERR_INVALID_PARAMETER; a null entry
    // keeps its place and fails at its index once the files before it are sent.
    for (int i = 0; localPaths && i < count; ++i) {
        paths.push_back(copy(localPaths[i]));
        given.push_back(localPaths[i] != nullptr);
    }
    run(turns_.take(), true,
        [this, paths, given, directory = copy(terminalDirectory), progress, compressed]() -> std::function<void()> {
            const int total = int(paths.size());
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "uploadFilesSharingThread number = %d", total);
            if (total == 0) {
                return [progress] {
                    if (progress) progress(0, 0, LXTP3_ERR_INVALID_PARAMETER);
                };
            }
            // Each file's report comes after its transfer, in this turn:
            // the files must reach the terminal in order.
            int sent = 0;
            int r = LXTP3_OK;
            for (size_t i = 0; i < paths.size(); ++i) {
                if (phase_.load() != LXTP3_STATE_CONNECTED || !server()) {
                    r = LXTP3_ERR_CONNECTION;
                } else if (!given[i]) {
                    r = LXTP3_ERR_INVALID_PARAMETER;
                } else {
                    r = LXTP3_Server_SendFile(server(), paths[i].c_str(), directory.c_str(), nullptr,
                                              compressed ? 1 : 0);
                }
                if (r != LXTP3_OK) break;
                ++sent;
                // Called inside the turn, on the worker. With three files: (1,3,0), (2,3,0),
                // (3,3,0); if the second fails: (1,3,0), then (1,3,r).
                if (progress) progress(sent, total, 0);
            }
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "uploadFilesSharingThread number sent = %d, ret = %d", sent, r);
            // After full success the last progress call was the report.
            if (r == LXTP3_OK) return nullptr;
            return [progress, sent, total, r] {
                if (progress) progress(sent, total, r);
            };
        });
}

void FileSharing::list(const char *terminalDirectory, RYNFileSharingListCallback done) {
    auto refuse = [this, done](int code) {
        report([done, code] {
            if (done) done(nullptr, 0, code);
        });
    };
    if (!terminalDirectory) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_list invalid paramter");
        return refuse(LXTP3_ERR_INVALID_PARAMETER);
    }
    if (phase_.load() != LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_list not connected to server");
        return refuse(LXTP3_ERR_CONNECTION);
    }
    RYN_LOG(OBJ_FILESHARING, LOG_INFO, "RYNFileSharing_list list file");
    run(turns_.take(), true, [this, directory = copy(terminalDirectory), done]() -> std::function<void()> {
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "listFileSharingThread");
        T_LXTP3_LIST *items = nullptr;
        uint32_t count = 0;
        int r = LXTP3_ERR_CONNECTION;
        if (phase_.load() == LXTP3_STATE_CONNECTED && server())
            r = LXTP3_Server_GetFileList(server(), directory.c_str(), &items, &count);
        RYNFileSharingEntry **entries = nullptr;
        // Success with zero items leaves entries null and reports a count of 0.
        if (r == LXTP3_OK && count > 0) {
            // Zeroed, so the cleanup below can free every slot, including those never filled.
            entries = static_cast<RYNFileSharingEntry **>(std::calloc(count, sizeof *entries));
            if (!entries) r = LXTP3_ERR_INTERNAL_RESOURCE;
            for (uint32_t i = 0; r == LXTP3_OK && i < count; ++i) {
                const char *name = nullptr, *path = nullptr;
                int isFile = 0;
                uint32_t size = 0;
                r = LXTP3_Server_GetFileInformation(items, i, &name, &path, &isFile, &size);
                if (r != LXTP3_OK) break;
                auto *e = static_cast<RYNFileSharingEntry *>(std::calloc(1, sizeof(RYNFileSharingEntry)));
                if (!e) {
                    r = LXTP3_ERR_INTERNAL_RESOURCE;
                    break;
                }
                // The entry is zeroed and at most size-1 bytes are copied, so the strings stay
                // terminated.
                std::strncpy(e->name, name, sizeof e->name - 1);
                std::strncpy(e->path, path, sizeof e->path - 1);
                e->size = size;
                // The LXTP3 flag means file; the entry's flag means directory.
                e->isDirectory = isFile ? 0 : 1;
                entries[i] = e;
            }
            if (r != LXTP3_OK && entries) {
                for (uint32_t i = 0; i < count; ++i) std::free(entries[i]);
                std::free(entries);
                entries = nullptr;
            }
        }
        // The LXTP3 list is freed after copying, whatever the outcome.
        if (items) LXTP3_Server_DestroyFileList(items);
        const int found = r == LXTP3_OK ? int(count) : 0;
        RYN_LOG(OBJ_FILESHARING, LOG_INFO, "listFileSharingThread file find = %d, ret = %d", found, r);
        // The entries array and each entry pass to done, which must free them; without a callback
        // they are freed here.
        return [done, entries, found, r] {
            if (done) {
                done(entries, found, r);
            } else if (entries) {
                for (int i = 0; i < found; ++i) std::free(entries[i]);
                std::free(entries);
            }
        };
    });
}

void FileSharing::download(const char *terminalPath, const char *localDirectory, RYNFileSharingResultCallback done) {
    if (!terminalPath || !localDirectory) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_download invalid paramter");
        report(done, LXTP3_ERR_INVALID_PARAMETER);
        return;
    }
    if (phase_.load() != LXTP3_STATE_CONNECTED) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "RYNFileSharing_download not connected to server");
        report(done, LXTP3_ERR_CONNECTION);
        return;
    }
    run(turns_.take(), true,
        [this, path = copy(terminalPath), directory = copy(localDirectory), done]() -> std::function<void()> {
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "downloadFileSharingThread file = %s, todir = %s", path.c_str(),
                    directory.c_str());
            int r = LXTP3_ERR_CONNECTION;
            if (phase_.load() == LXTP3_STATE_CONNECTED && server())
                r = LXTP3_Server_ReceiveFile(server(), path.c_str(), directory.c_str(), nullptr, 0);
            RYN_LOG(OBJ_FILESHARING, LOG_INFO, "downloadFileSharingThread ret = %d", r);
            return resultFor(done, r);
        });
}

// Returns the current phase when not connected (nothing reported when done is null), 0 once
// queued; the deletion's result comes through done.
int FileSharing::deleteFile(const char *terminalPath, RYNFileSharingResultCallback done) {
    const int p = phase_.load();
    if (p != LXTP3_STATE_CONNECTED) {
        if (!done) return p;
        RYN_LOG(OBJ_FILESHARING_PRIVATE, LOG_INFO, "RYNFileSharing_delete error not connected to server");
        report(done, LXTP3_ERR_CONNECTION);
        return p;
    }
    if (!terminalPath) {
        report(done, LXTP3_ERR_INVALID_PARAMETER);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    run(turns_.take(), true, [this, path = copy(terminalPath), done]() -> std::function<void()> {
        int r = LXTP3_ERR_CONNECTION;
        if (phase_.load() == LXTP3_STATE_CONNECTED && server()) r = LXTP3_Server_DeleteFile(server(), path.c_str());
        return resultFor(done, r);
    });
    return 0;
}

// Same contract as deleteFile: the phase when not connected, 0 once queued.
int FileSharing::deletePackage(const char *packageName, RYNFileSharingResultCallback done) {
    const int p = phase_.load();
    if (p != LXTP3_STATE_CONNECTED) {
        if (done) report(done, LXTP3_ERR_CONNECTION);
        return p;
    }
    if (!packageName) {
        report(done, LXTP3_ERR_INVALID_PARAMETER);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    run(turns_.take(), true, [this, name = copy(packageName), done]() -> std::function<void()> {
        RYN_LOG(OBJ_FILESHARING_PRIVATE, LOG_INFO, "deletePackageFileSharingThread : %s ", name.c_str());
        int r = LXTP3_ERR_CONNECTION;
        if (phase_.load() == LXTP3_STATE_CONNECTED && server()) r = LXTP3_Server_DeletePackage(server(), name.c_str());
        RYN_LOG(OBJ_FILESHARING_PRIVATE, LOG_INFO, "deletePackageFileSharingThread return : %d ", r);
        return resultFor(done, r);
    });
    return 0;
}

// ---- glue ----

int FileSharing::withServer(const std::function<int(T_LXTP3_SERVER_CONTEXT *)> &f) {
    // Synchronous: takes and waits for a turn on the calling thread, behind every queued call, so
    // it must not be called while that thread holds a turn, as in a progress callback.
    turns_.wait(turns_.take());
    // LXTP3_ERR_INVALID_HANDLE when no server exists.
    const int r = server() ? f(server()) : LXTP3_ERR_INVALID_HANDLE;
    touch();
    turns_.done();
    return r;
}

int FileSharing::serverStart(uint16_t port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *files,
                             T_LXTP3_EVENT_CALLBACK event) {
    turns_.wait(turns_.take());
    // Synchronous start; the epoch bump below makes any queued asynchronous start give up, and a
    // failure leaves the phase CONNECTING, as the asynchronous path does.
    const int r = startServer(port, addBridge, files, event);
    {
        AutoLock api(apiLock_);
        ++epoch_;
        phase_ = r == LXTP3_OK ? LXTP3_STATE_CONNECTED : LXTP3_STATE_CONNECTING;
    }
    touch();
    turns_.done();
    return r;
}

int FileSharing::serverStop() {
    turns_.wait(turns_.take());
    // The epoch bump likewise makes a queued start give up.
    const int r = stopServer();
    {
        AutoLock api(apiLock_);
        ++epoch_;
        phase_ = LXTP3_STATE_DISCONNECTED;
    }
    turns_.done();
    return r;
}

int FileSharing::serverState() {
    AutoLock l(serverLock_);
    // 0 when no server exists.
    return server_ ? int(LXTP3_Server_GetState(server_)) : 0;
}

void FileSharing::startEcho(uint32_t intervalMs) {
    AutoLock l(echoLock_);
    // A second call only updates the interval and re-arms the loop; at most one keep-alive thread
    // exists.
    delayEcho_ = intervalMs;
    exitEcho_ = false;
    touch();
    if (echo_.joinable()) return;
    try {
        echo_ = std::thread([this] { echoLoop(); });
    } catch (...) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "file sharing: no keep-alive thread");
    }
}

bool FileSharing::stopEcho() {
    std::thread t;
    {
        AutoLock l(echoLock_);
        exitEcho_ = true;
        echoWake_.notifyAll();
        // Swapped out under the lock but joined outside it, because echoLoop takes echoLock_ on
        // each pass.
        t.swap(echo_);
    }
    if (!t.joinable()) return true;
    if (t.get_id() == std::this_thread::get_id()) {
        // Called from the keep-alive thread itself, which cannot join itself; false tells shutdown
        // that thread still runs.
        t.detach();
        return false;
    }
    t.join();
    return true;
}

void FileSharing::echoLoop() {
    for (;;) {
        {
            AutoLock l(echoLock_);
            // Wakes at each timeout or as soon as stopEcho sets exitEcho_.
            const bool exiting = echoWake_.waitFor(echoLock_, 100, [this] {
                echoLock_.assertHeld();  // the predicate runs under the wait's lock
                return exitEcho_;
            });
            if (exiting) return;
        }
        if (phase_.load() != LXTP3_STATE_CONNECTED) continue;
        // With the interval at 5000 ms and the last activity at 10000: at 14000 the gap of 4000 is
        // skipped, at 15001 a keep-alive goes out.
        if (nowMs() - lastActivityMs_.load() <= delayEcho_.load()) continue;
        uint64_t ticket;
        if (!turns_.tryTake(ticket)) continue;  // a call runs or waits: the link is in use anyway
        // Marked as operation 0, which a stop never interrupts.
        LXTP3ServerSetActiveOperation(&transport_, 0);
        if (phase_.load() == LXTP3_STATE_CONNECTED && server()) {
            const int r = LXTP3_Server_KeepAlive(server());
            if (r != LXTP3_OK) LXTP3_Server_NotifyEchoFailure(server(), r);  // the service ignores it
        }
        // Postpones the next keep-alive by a full interval, even after a failure.
        touch();
        turns_.done();
    }
}

bool FileSharing::shutdown() {
    {
        AutoLock api(apiLock_);
        // Under apiLock_: the phase and epoch change and the running operation is interrupted, so
        // queued starts give up and the turn below comes quickly.
        if (phase_.load() != LXTP3_STATE_DISCONNECTED) phase_ = LXTP3_STATE_DISCONNECTING;
        ++epoch_;
        const uint64_t running = transport_.activeOperation.load();
        if (running != 0) LXTP3ServerInterrupt(&transport_, running);
    }
    const bool echoJoined = stopEcho();
    // Waiting for a turn lets every call queued before the shutdown finish first.
    turns_.wait(turns_.take());
    stopServer();
    phase_ = LXTP3_STATE_DISCONNECTED;
    turns_.done();
    const bool workersJoined = workers_.joinAll();
    // false when the keep-alive or a worker is the calling thread, so release() keeps the
    // instance.
    return echoJoined && workersJoined;
}

}  // namespace ryn::filesharing
