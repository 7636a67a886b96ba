// File sharing as `ryn push`, `pull` and `ls` use it: the RYNFileSharing_
// calls of the loaded library (ryn_filesharing.h), each of which returns at
// once and reports through a callback on one of the library's threads.
// FileSharing makes them calls the main thread waits for, at most until a
// deadline, ticking (for a progress bar) and watching for Ctrl-C.
//
// The callbacks carry no user data, so each kind of call has a mailbox of
// its own: a late report of an interrupted transfer can never be taken for
// the stop's. One FileSharing at a time, on the main thread.
#pragma once

#include "tools/ryn/service_session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ryncli {

// One entry of a terminal directory.
struct TerminalEntry {
    std::string name, path;
    uint32_t size = 0;
    bool directory = false;
};

// What a file sharing call came to.
struct FileSharingOutcome {
    enum class Kind { Done, Failed, TimedOut, Interrupted } kind = Kind::Done;
    int code = 0;  // the library's result (0, LXTP3_ERR_..., or a negated errno)
};

// The name of a result code ("PROTOCOL", "ECONNREFUSED"...) and a sentence
// for people.
std::string fileSharingCodeName(int code);
std::string fileSharingCodeText(int code);

class FileSharing {
public:
    // Called about five times a second while a call runs.
    using Tick = std::function<void()>;

    explicit FileSharing(const ServiceLibrary &library) : library_(library) {}
    ~FileSharing() { stop(); }
    FileSharing(const FileSharing &) = delete;
    FileSharing &operator=(const FileSharing &) = delete;

    // Resolves the calls; false with `error` when the library lacks one.
    bool open(std::string &error);
    // Starts the server on `port` and waits for the terminal's session.
    FileSharingOutcome start(int port, bool serial, int seconds);
    // The transfers run until the library reports: its own time-outs bound them.
    FileSharingOutcome upload(const std::string &localPath, const std::string &terminalDirectory, const Tick &tick) {
        return transfer(upload_, localPath, terminalDirectory, tick);
    }
    FileSharingOutcome download(const std::string &terminalPath, const std::string &localDirectory,
                                const Tick &tick) {
        return transfer(download_, terminalPath, localDirectory, tick);
    }
    FileSharingOutcome list(const std::string &terminalDirectory, std::vector<TerminalEntry> &entries, int seconds);
    // Ends the session (the terminal commits the job only when every
    // transfer succeeded) and the server; its result says whether the job
    // was committed. Nothing to do after a stop.
    FileSharingOutcome stop(int seconds = 60);

private:
    // upload_ and download_ have the same form: (from, to, done).
    using Call = void (*)(const char *, const char *, RYNFileSharingResultCallback);
    FileSharingOutcome transfer(Call call, const std::string &from, const std::string &to, const Tick &tick);
    // Ends a call cut short: stops the session, which interrupts it, and
    // waits for its report so that nothing of it outlives this object.
    FileSharingOutcome interruptCall(int mailbox);

    const ServiceLibrary &library_;
    bool started_ = false;
    decltype(&::RYNFileSharing_start) start_ = nullptr;
    decltype(&::RYNFileSharing_stop) stop_ = nullptr;
    decltype(&::RYNFileSharing_upload) upload_ = nullptr;
    decltype(&::RYNFileSharing_download) download_ = nullptr;
    decltype(&::RYNFileSharing_list) list_ = nullptr;
};

}  // namespace ryncli
