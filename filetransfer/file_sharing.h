// File sharing: the process's one LXTP3 server, the workers that run the
// exported calls, and the keep-alive thread.
//
// Each exported call takes a turn (a ticket) before it returns and runs on
// a worker thread of its own, which waits for that turn: calls use the
// server one at a time, in the order they were made, and a worker holds no
// pointer to the server outside its turn. Callbacks run after the turn is
// given back, so a callback may make the next call at once.
//
// Start and stop change the state before they return: a second start sees
// "connecting", a second stop "disconnecting". A stop interrupts the
// operation that holds the turn (a transfer reports LXTP3_ERR_INTERRUPTED,
// a start waiting for the terminal gives up) and frees the server in its
// own turn, after every earlier worker is done with it; later workers find
// no server. The keep-alive takes a turn only when nobody holds or waits
// for one, so it never delays a call and never overlaps one.
//
// Threads it starts, and who joins them: workers and the update launcher,
// joined by the next call once finished, or by shutdown(); the keep-alive
// thread, joined by LXTP3StopEcho (a stop) or shutdown().
#pragma once

#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_tcp.h"
#include "filetransfer/tms.h"
#include "service/primitives.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ryn::filesharing {

// Turns in call order.
class Turns {
public:
    uint64_t take() RYN_EXCLUDES(m_);
    void wait(uint64_t ticket) RYN_EXCLUDES(m_);
    // Ends the current turn.
    void done() RYN_EXCLUDES(m_);
    // A ticket whose worker never ran; its turn is skipped.
    void abandon(uint64_t ticket) RYN_EXCLUDES(m_);
    // A turn at once when nobody holds or waits for one.
    bool tryTake(uint64_t &ticket) RYN_EXCLUDES(m_);

private:
    void advanceLocked() RYN_REQUIRES(m_);
    Mutex m_;
    CondVar cv_;  // serving_ moved on
    uint64_t next_ RYN_GUARDED_BY(m_) = 0;
    uint64_t serving_ RYN_GUARDED_BY(m_) = 0;
    std::set<uint64_t> abandoned_ RYN_GUARDED_BY(m_);
};

// Worker threads; finished ones are joined by the next spawn.
class Workers {
public:
    // false when the thread could not be started or shutdown began.
    bool spawn(std::function<void()> body);
    // Joins every worker but the calling thread; later spawns fail. false
    // when the caller was one of them (it is detached and ends by itself).
    bool joinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    Mutex m_;
    std::list<Worker> list_ RYN_GUARDED_BY(m_);
    bool closing_ RYN_GUARDED_BY(m_) = false;
};

class FileSharing {
public:
    static FileSharing &instance();
    // Library unload: shuts the instance down, if one was ever made, and
    // frees it unless the caller is one of its threads (an unload from a
    // callback), which still uses it.
    static void release();

    // ---- RYNFileSharing_ calls ----
    void start(int port, int isNotNetwork, RYNFileSharingResultCallback done) RYN_EXCLUDES(apiLock_);
    void startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done) RYN_EXCLUDES(apiLock_);
    void stop(RYNFileSharingResultCallback done) RYN_EXCLUDES(apiLock_);
    void upload(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done,
                int compressed);
    void uploadFiles(const char **localPaths, int count, const char *terminalDirectory,
                     RYNFileSharingProgressCallback progress, int compressed);
    void list(const char *terminalDirectory, RYNFileSharingListCallback done);
    void download(const char *terminalPath, const char *localDirectory, RYNFileSharingResultCallback done);
    int deleteFile(const char *terminalPath, RYNFileSharingResultCallback done);
    int deletePackage(const char *packageName, RYNFileSharingResultCallback done);
    int state() const { return phase_.load(); }

    // ---- the server glue (blocking; each takes a turn) ----
    int serverStart(uint16_t port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *files,
                    T_LXTP3_EVENT_CALLBACK event);
    int serverStop();
    int serverState();
    // Runs f(server) in a turn; LXTP3_ERR_INVALID_HANDLE without a server.
    int withServer(const std::function<int(lxtp3::T_LXTP3_SERVER_CONTEXT *)> &f);
    void startEcho(uint32_t intervalMs) RYN_EXCLUDES(echoLock_);
    // false when called from the keep-alive thread itself (it ends by itself).
    bool stopEcho() RYN_EXCLUDES(echoLock_);

    // Ends everything and joins every thread (library unload). false when
    // the caller is one of them.
    bool shutdown();

    // The port the server listens on (tests start on port 0).
    uint16_t listeningPort() const;

private:
    FileSharing() = default;

    // Runs `work` on a worker in the turn `ticket`; the closure it returns
    // (the report) runs after the turn. transfer: a stop may interrupt it.
    void run(uint64_t ticket, bool interruptible, std::function<std::function<void()>()> work);
    // Under apiLock_: the state changes and the worker of start and stop;
    // a refusal is returned, for the caller to report without the lock.
    std::optional<int> decideStart(int port, int isNotNetwork, RYNFileSharingResultCallback done)
        RYN_EXCLUDES(apiLock_);
    std::optional<int> decideUpdate(int port, RYNFileSharingResultCallback done) RYN_EXCLUDES(apiLock_);
    std::optional<int> decideStop(RYNFileSharingResultCallback done) RYN_EXCLUDES(apiLock_);
    // Reports on a thread of its own (immediate refusals).
    void report(std::function<void()> callback);
    void report(RYNFileSharingResultCallback done, int result);

    // In a turn.
    int startServer(uint16_t port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *files,
                    T_LXTP3_EVENT_CALLBACK event, bool listenOnly = false);
    int connectServer();
    int stopServer();
    // Only the holder of the turn changes server_, so in a turn it is read
    // without serverLock_ (which the analysis cannot see).
    lxtp3::T_LXTP3_SERVER_CONTEXT *server() const RYN_NO_THREAD_SAFETY_ANALYSIS { return server_; }
    // Writes back the parameters an update session replaced, if any: from
    // memory, else from the restore file. false when that failed.
    bool restorePendingTms(bool stopping = false);
    // The state becomes `phase` unless another start or stop was made
    // since the call of `epoch`.
    void settle(uint64_t epoch, int phase) RYN_EXCLUDES(apiLock_);
    void touch();

    void echoLoop() RYN_EXCLUDES(echoLock_);

    Turns turns_;
    Workers workers_;
    Mutex apiLock_;  // serialises the decisions of start and stop
    std::atomic<int> phase_{LXTP3_STATE_DISCONNECTED};
    // Counts the start and stop calls: a worker whose call was followed by
    // another start or stop has been superseded, and leaves the state alone.
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uint64_t> nextOperation_{1};

    // Guards server_ against readers of the state, who hold no turn.
    mutable Mutex serverLock_;
    lxtp3::T_LXTP3_SERVER_CONTEXT *server_ RYN_GUARDED_BY(serverLock_) = nullptr;  // changed in a turn

    // The update session's saved parameters (in a turn).
    bool restoreTms_ = false;
    TmsParameters savedTms_;

    Mutex echoLock_;
    CondVar echoWake_;  // exitEcho_ became true
    std::thread echo_ RYN_GUARDED_BY(echoLock_);
    bool exitEcho_ RYN_GUARDED_BY(echoLock_) = false;
    std::atomic<uint32_t> delayEcho_{5000};
    std::atomic<uint64_t> lastActivityMs_{0};

    lxtp3::T_LXTP3_TRANSPORT_CONTEXT transport_;  // the server's listener and connection
};

}  // namespace ryn::filesharing
