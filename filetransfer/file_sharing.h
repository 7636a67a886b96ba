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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ryn::filesharing {

// Turns in call order.
class Turns {
public:
    uint64_t take();
    void wait(uint64_t ticket);
    // Ends the current turn.
    void done();
    // A ticket whose worker never ran; its turn is skipped.
    void abandon(uint64_t ticket);
    // A turn at once when nobody holds or waits for one.
    bool tryTake(uint64_t &ticket);

private:
    void advanceLocked();
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
    std::set<uint64_t> abandoned_;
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
    std::mutex m_;
    std::list<Worker> list_;
    bool closing_ = false;
};

class FileSharing {
public:
    static FileSharing &instance();
    // Library unload: shuts the instance down, if one was ever made, and
    // frees it unless the caller is one of its threads (an unload from a
    // callback), which still uses it.
    static void release();

    // ---- RYNFileSharing_ calls ----
    void start(int port, int isNotNetwork, RYNFileSharingResultCallback done);
    void startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done);
    void stop(RYNFileSharingResultCallback done);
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
    void startEcho(uint32_t intervalMs);
    // false when called from the keep-alive thread itself (it ends by itself).
    bool stopEcho();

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
    // Reports on a thread of its own (immediate refusals).
    void report(std::function<void()> callback);
    void report(RYNFileSharingResultCallback done, int result);

    // In a turn.
    int startServer(uint16_t port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *files,
                    T_LXTP3_EVENT_CALLBACK event, bool listenOnly = false);
    int connectServer();
    int stopServer();
    lxtp3::T_LXTP3_SERVER_CONTEXT *server() const { return server_; }
    // Writes back the parameters an update session replaced, if any: from
    // memory, else from the restore file. false when that failed.
    bool restorePendingTms(bool stopping = false);
    // The state becomes `phase` unless another start or stop was made
    // since the call of `epoch`.
    void settle(uint64_t epoch, int phase);
    void touch();

    void echoLoop();

    Turns turns_;
    Workers workers_;
    std::mutex apiLock_;  // serialises the decisions of start and stop
    std::atomic<int> phase_{LXTP3_STATE_DISCONNECTED};
    // Counts the start and stop calls: a worker whose call was followed by
    // another start or stop has been superseded, and leaves the state alone.
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uint64_t> nextOperation_{1};

    mutable std::mutex serverLock_;                    // guards server_ against readers of the state
    lxtp3::T_LXTP3_SERVER_CONTEXT *server_ = nullptr;  // changed in a turn, under serverLock_

    // The update session's saved parameters (in a turn).
    bool restoreTms_ = false;
    TmsParameters savedTms_;

    std::mutex echoLock_;
    std::condition_variable echoWake_;
    std::thread echo_;
    bool exitEcho_ = false;                // guarded by echoLock_
    std::atomic<uint32_t> delayEcho_{5000};
    std::atomic<uint64_t> lastActivityMs_{0};

    lxtp3::T_LXTP3_TRANSPORT_CONTEXT transport_;  // the server's listener and connection
};

}  // namespace ryn::filesharing
