/*
 * Turns the library's file sharing calls, which return at once and report later on library
 * threads, into calls the main thread blocks on. Each call clears its mailbox, starts the library
 * call with a callback tied to that mailbox, and then waits in await on one mutex and condition
 * variable. The wait ends when the callback marks the box done, the deadline passes, or Ctrl-C
 * arrives. A call cut short goes through interruptCall, which stops the session and drains the
 * call's late report. open must succeed first, because every library pointer starts out null.
 * Result codes are turned into names and sentences through the table, errno, or the bare number.
 */
#include "tools/ryn/file_sharing.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ryncli {

namespace {

// The texts follow the header's list of results.
struct CodeName {
    int code;
    const char *name;
    const char *text;
};
// Searched linearly by findCode; codes missing here fall through to the errno or plain-number
// cases.
constexpr CodeName kCodes[] = {
    {LXTP3_ERR_INTERNAL_RESOURCE, "INTERNAL_RESOURCE", "the library ran out of memory or another resource"},
    {LXTP3_ERR_INVALID_PARAMETER, "INVALID_PARAMETER",
     "refused: no such file or directory, or a name or file the terminal cannot take"},
    {LXTP3_ERR_INVALID_HANDLE, "INVALID_HANDLE", "no file sharing server"},
    {LXTP3_ERR_INVALID_RIGHTS, "INVALID_RIGHTS", "the terminal refused: no rights, or a protected file"},
    {LXTP3_ERR_ABORTED, "ABORTED", "the terminal aborted the job"},
    {LXTP3_ERR_COMMUNICATION, "COMMUNICATION", "the link to the terminal failed"},
    {LXTP3_ERR_TIMEOUT, "TIMEOUT", "the terminal did not answer in time"},
    {LXTP3_ERR_PROTOCOL, "PROTOCOL", "the terminal sent something unexpected"},
    {LXTP3_ERR_INTERRUPTED, "INTERRUPTED", "interrupted"},
    {LXTP3_ERR_COMPRESSION, "COMPRESSION", "compression error"},
    {LXTP3_ERR_INVALID_PACKAGE, "INVALID_PACKAGE", "invalid package"},
    {LXTP3_ERR_IDENTIFICATION, "IDENTIFICATION", "the terminal's identification was refused"},
    {LXTP3_ERR_INJECTION, "INJECTION", "injection error"},
    {LXTP3_ERR_NOTHING_TO_INSTALL, "NOTHING_TO_INSTALL", "nothing to install"},
    {LXTP3_ERR_INSTALLATION, "INSTALLATION", "the installation failed"},
    {LXTP3_ERR_INVALID_PACKAGE_LIST, "INVALID_PACKAGE_LIST", "invalid package list"},
    {LXTP3_ERR_INVALID_CALL, "INVALID_CALL", "not allowed in the server's present state"},
    {LXTP3_ERR_CONNECTION, "CONNECTION", "no file sharing session with the terminal"},
    {LXTP3_ERR_POSTPONED_JOB, "POSTPONED_JOB", "the terminal postponed the job"},
    {LXTP3_ERR_SERVER, "SERVER", "the file sharing port could not be opened"},
    {LXTP3_ERR_FILE_SYSTEM, "FILE_SYSTEM", "a host file could not be created, written or renamed"},
};

const CodeName *findCode(int code) {
    for (const CodeName &c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// ---- mailboxes: one per kind of call, filled on the library's threads ----

enum Mailbox { kStartBox, kTransferBox, kListBox, kStopBox, kMailboxes };

// done is true only after a callback has filled result and, for a listing, entries.
struct Box {
    bool done = false;
    int result = 0;
    std::vector<TerminalEntry> entries;
};

std::mutex g_lock;
std::condition_variable g_changed;
Box g_boxes[kMailboxes];

// The mailbox is a template argument because the callback carries no user data: each box gets its
// own function.
template <int M>
void onResult(int result) {
    std::lock_guard<std::mutex> l(g_lock);
    g_boxes[M].done = true;
    g_boxes[M].result = result;
    g_changed.notify_all();
}

// The entries are copied and freed before the lock is taken, so the lock is held only for the
// store. Null entries are skipped but still passed to free.
void onList(RYNFileSharingEntry **entries, int count, int error) {
    std::vector<TerminalEntry> copied;
    for (int i = 0; entries && i < count; ++i) {
        const RYNFileSharingEntry *e = entries[i];
        if (e) {
            // The fields are NUL-terminated; strnlen keeps a bad one in bounds.
            copied.push_back({std::string(e->name, strnlen(e->name, sizeof e->name)),
                              std::string(e->path, strnlen(e->path, sizeof e->path)), e->size, e->isDirectory != 0});
        }
        free(entries[i]);  // ours, as the header says
    }
    free(entries);
    std::lock_guard<std::mutex> l(g_lock);
    g_boxes[kListBox].done = true;
    g_boxes[kListBox].result = error;
    g_boxes[kListBox].entries = std::move(copied);
    g_changed.notify_all();
}

// Cleared before each library call, so an earlier report left in the box cannot end the new wait.
void clearBox(int m) {
    std::lock_guard<std::mutex> l(g_lock);
    g_boxes[m] = Box{};
}

// Waits for mailbox `m`: until `seconds` have passed (negative: no limit),
// or Ctrl-C when `interruptible`. Ticks every 200 ms.
FileSharingOutcome await(int m, int seconds, bool interruptible, const FileSharing::Tick &tick,
                         std::vector<TerminalEntry> *entries = nullptr) {
    using Clock = std::chrono::steady_clock;
    // A negative `seconds` leaves the deadline unused, because the check below requires seconds >=
    // 0.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    std::unique_lock<std::mutex> l(g_lock);
    for (;;) {
        // done is checked first, so a report that has arrived wins over a pending Ctrl-C or an
        // expired deadline.
        if (g_boxes[m].done) {
            const int r = g_boxes[m].result;
            if (entries) *entries = std::move(g_boxes[m].entries);
            // Emptied after reading, so the next call on this box starts from nothing.
            g_boxes[m] = Box{};
            return {r == 0 ? FileSharingOutcome::Kind::Done : FileSharingOutcome::Kind::Failed, r};
        }
        if (interruptible && interrupted()) return {FileSharingOutcome::Kind::Interrupted, LXTP3_ERR_INTERRUPTED};
        if (seconds >= 0 && Clock::now() >= deadline) return {FileSharingOutcome::Kind::TimedOut, LXTP3_ERR_TIMEOUT};
        // It wakes on a report or after 200 ms; the timed wake is what makes the interrupt,
        // deadline and tick checks regular.
        g_changed.wait_for(l, std::chrono::milliseconds(200));
        if (tick && !g_boxes[m].done) {
            // The lock is released around tick() so that callbacks can post while the progress bar
            // draws.
            l.unlock();
            tick();
            l.lock();
        }
    }
}

}  // namespace

std::string fileSharingCodeName(int code) {
    if (code == 0) return "OK";
    if (const CodeName *c = findCode(code)) return c->name;
    // Values from -1 to -9999 are read as negated errno: -111 gives "ECONNREFUSED" on Linux. An
    // unknown number gives "errno 111".
    if (code < 0 && code > -10000) {
        const char *name = strerrorname_np(-code);
        return name ? name : "errno " + std::to_string(-code);
    }
    return std::to_string(code);
}

std::string fileSharingCodeText(int code) {
    if (code == 0) return "done";
    if (const CodeName *c = findCode(code)) return c->text;
    if (code < 0 && code > -10000) return strerror(-code);
    return "result " + std::to_string(code);
}

bool FileSharing::open(std::string &error) {
    // false when any of the five pointers is left null.
    start_ = RYN_SYMBOL(library_, RYNFileSharing_start, error);
    stop_ = RYN_SYMBOL(library_, RYNFileSharing_stop, error);
    upload_ = RYN_SYMBOL(library_, RYNFileSharing_upload, error);
    download_ = RYN_SYMBOL(library_, RYNFileSharing_download, error);
    list_ = RYN_SYMBOL(library_, RYNFileSharing_list, error);
    return start_ && stop_ && upload_ && download_ && list_;
}

FileSharingOutcome FileSharing::start(int port, bool serial, int seconds) {
    clearBox(kStartBox);
    start_(port, serial ? 1 : 0, onResult<kStartBox>);
    started_ = true;  // a start that fails still wants its stop
    FileSharingOutcome o = await(kStartBox, seconds, true, nullptr);
    if (o.kind == FileSharingOutcome::Kind::Interrupted || o.kind == FileSharingOutcome::Kind::TimedOut) {
        interruptCall(kStartBox);
        o.code = o.kind == FileSharingOutcome::Kind::TimedOut ? LXTP3_ERR_TIMEOUT : LXTP3_ERR_INTERRUPTED;
    }
    return o;
}

FileSharingOutcome FileSharing::transfer(Call call, const std::string &from, const std::string &to, const Tick &tick) {
    clearBox(kTransferBox);
    call(from.c_str(), to.c_str(), onResult<kTransferBox>);
    // -1 means no deadline: only a report or Ctrl-C ends the wait.
    FileSharingOutcome o = await(kTransferBox, -1, true, tick);
    if (o.kind == FileSharingOutcome::Kind::Interrupted) interruptCall(kTransferBox);
    return o;
}

FileSharingOutcome FileSharing::list(const std::string &terminalDirectory, std::vector<TerminalEntry> &entries,
                                     int seconds) {
    clearBox(kListBox);
    list_(terminalDirectory.c_str(), onList);
    FileSharingOutcome o = await(kListBox, seconds, true, nullptr, &entries);
    if (o.kind == FileSharingOutcome::Kind::Interrupted || o.kind == FileSharingOutcome::Kind::TimedOut)
        interruptCall(kListBox);
    return o;
}

FileSharingOutcome FileSharing::stop(int seconds) {
    // Once stopped, started_ is false, so the destructor's stop() and any repeated stop do
    // nothing.
    if (!started_) return {};
    started_ = false;
    clearBox(kStopBox);
    stop_(onResult<kStopBox>);
    // Ctrl-C is not watched here; only the report or the deadline ends the wait.
    return await(kStopBox, seconds, false, nullptr);
}

FileSharingOutcome FileSharing::interruptCall(int mailbox) {
    // The stop interrupts the call holding the session; the call then
    // reports, before the stop does.
    FileSharingOutcome o = stop();
    // This wait's outcome is dropped. It only makes sure the interrupted call has reported, within
    // 60 s; the stop's outcome is what is returned.
    await(mailbox, 60, false, nullptr);
    return o;
}

}  // namespace ryncli
