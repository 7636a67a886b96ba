// The LXTP3 server context: handshake, job, and the commands (list, put,
// get, delete, echo) over the frame transport.
#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace ryn::lxtp3 {

namespace w = wire;

namespace {
// Set at creation and zeroed by Destroy before the context is freed; valid() compares it on every
// public call.
constexpr uint32_t kValidTag = 0x4C585433;  // "LXT3"
// Used for both identification frames, independently of the configured receive time-out.
constexpr uint32_t kHandshakeTimeoutMs = 30000;
// Applies only while waiting for the commit's acknowledgement.
constexpr uint32_t kCommitTimeoutMs = 300000;
// progressPeriod divides the size by 200 of these units. For example, a 10 MiB upload gives
// 10,485,760 / 6,553,600 = 1, which the default minimum raises to 4.
constexpr uint32_t kUploadProgressUnit = 32768;
constexpr uint32_t kDownloadProgressUnit = 1440;
// During an upload, the link is polled for an abort after every 16 data frames.
constexpr uint32_t kAbortCheckPeriod = 16;
// The same timestamp goes into every put request; the static_assert holds its length to the
// field's size.
constexpr const char *kPutDate = "2014-12-24T05:57:00";
static_assert(std::char_traits<char>::length("2014-12-24T05:57:00") == w::kPutDateLen);

// Matches the rename hook's contract: 0 on success, else errno.
int defaultRename(const char *from, const char *to) { return ::rename(from, to) == 0 ? 0 : errno; }
}  // namespace

struct T_LXTP3_SERVER_CONTEXT {
    uint32_t tag = kValidTag;
    // Empty until LXTP3_Server_SetFileSystemLayer; Connect refuses to start without all six
    // functions.
    T_LXTP3_FILE_SYSTEM_LAYER files{};
    T_LXTP3_RENAME_FUNCTION rename = defaultRename;
    T_LXTP3_TRANSPORT_LAYER transport;
    T_LXTP3_EVENT_LAYER events;
    std::atomic<uint32_t> state{LXTP3_SERVER_DISCONNECTED};
    ClientInformation client;
    // The single request and response buffers. Every receive overwrites the response, so a
    // FrameView or Reader over it is only good until the next receive.
    T_LXTP3_FRAME request;
    T_LXTP3_FRAME response;
    uint8_t chunk[w::kChunkSize];
    uint32_t chunk_size = w::kChunkSize;
    // Incremented on each keep-alive, so each echo can be matched to its request; it wraps as an
    // unsigned value.
    uint32_t echo_id = 0;
    // The terminal's working directory as last confirmed by an acknowledgement. It lets
    // changeDirectory skip redundant requests and is reset to "/" on every connect.
    std::string current_directory = "/";
    // Set when the terminal announces an abort or ends a download with a nonzero status;
    // Disconnect then sends no job update.
    uint32_t aborted = 0;
    // Used as a modulus in sendFileData, so it must not be 0.
    uint32_t check_period = kAbortCheckPeriod;
    // A transfer of the current job failed after it began on the wire: the
    // job must not be committed.
    bool jobFailed = false;
};

namespace {

using Ctx = T_LXTP3_SERVER_CONTEXT;

bool valid(const Ctx *c) { return c && c->tag == kValidTag; }

// Traces the failure and passes the code through, so callers can write `return refuse(...)`.
int refuse(const char *who, int code) {
    LXTP3_Debug_Trace(1, "%s - [%d/%s]", who, code, LXTP3_Debug_GetErrorString(code));
    return code;
}

// The common checks of a public call: context, then state.
int checkConnected(const Ctx *c, const char *who) {
    // The handle is checked before the state, so a stale pointer gives INVALID_HANDLE rather than
    // INVALID_CALL.
    if (!valid(c)) return refuse(who, LXTP3_ERR_INVALID_HANDLE);
    if (c->state.load() != LXTP3_SERVER_CONNECTED) return refuse(who, LXTP3_ERR_INVALID_CALL);
    return LXTP3_OK;
}

int invalidPath(const char *who, const char *path) {
    LXTP3_Debug_Trace(1, "%s - Invalid path [%s]", who, path ? path : "NULL");
    return LXTP3_ERR_INVALID_PARAMETER;
}

bool absolute(const char *path) { return path && path[0] == '/'; }

// The checks of a public command, in order: the context, the arguments
// given (`local`, and the terminal path, which must be absolute), the state.
int checkCommand(const Ctx *c, const char *who, const char *local, const char *terminalPath) {
    if (!valid(c)) return refuse(who, LXTP3_ERR_INVALID_HANDLE);
    // `local` is only checked for null; LXTP3_Server_DeleteFile passes "" to get through.
    if (!local || !terminalPath) {
        LXTP3_Debug_Trace(1, "%s - Invalid NULL parameter", who);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    if (!absolute(terminalPath)) return invalidPath(who, terminalPath);
    return checkConnected(c, who);
}

void setState(Ctx *c, uint32_t next) {
    LXTP3_Debug_Trace(2, "%s - [%u>%u]", "LXTP3_Server_SetState", c->state.load(), next);
    // An atomic store, so LXTP3_Server_GetState on another thread sees each step.
    c->state.store(next);
}

void notify(Ctx *c, uint32_t type) {
    // Only the type changes; the data slots keep what earlier events or the caller set.
    LXTP3_Event_SetType(c->events.event, type);
    LXTP3_Event_Notify(&c->events);
}

// The link cannot be trusted any more (a frame half consumed, a local
// failure in the middle of a transfer): every later command fails at once
// with `code` until the session is ended.
int poison(Ctx *c, int code) {
    // Only the first code is kept, so later failures do not hide the cause.
    if (c->transport.link_error == 0) c->transport.link_error = code;
    return code;
}

int send(Ctx *c, w::FrameWriter &frame) {
    // finish() completes the frame before it goes out; when it fails, nothing is sent and the call
    // reports INVALID_PARAMETER.
    if (!frame.finish()) return LXTP3_ERR_INVALID_PARAMETER;
    return LXTP3_Transport_SendFrame(&c->transport, &c->request);
}

// Always uses the single response buffer and passes 0 for ackWait.
int receive(Ctx *c, uint32_t timeoutMs) { return LXTP3_Transport_ReceiveFrame(&c->transport, &c->response, timeoutMs, 0); }

// The view spans the whole buffer; the frame's own header decides its type and size.
w::FrameView response(const Ctx *c) { return w::FrameView(c->response.bytes, sizeof c->response.bytes); }

w::FrameWriter frame(Ctx *c, uint16_t type) { return w::FrameWriter(c->request.bytes, sizeof c->request.bytes, type); }

// One information frame: true (and *abort) when it was one.
bool information(Ctx *c, const w::FrameView &view, bool *abort) {
    if (view.type() != w::kInformation) return false;
    w::Reader in = view.payload();
    uint8_t kind = 0;
    uint16_t value = 0;
    in.u8(kind);
    in.u16(value);
    LXTP3_Debug_Trace(1, "%s - Information [%u/%u]", "LXTP3_Server_CheckAbort", unsigned(kind), unsigned(value));
    *abort = kind == w::kInfoAbort;
    if (*abort) c->aborted = 1;
    return true;
}

// The terminal's answer to a request. It may announce an abort instead
// (then the session is over) or send other information first (skipped).
int awaitAnswer(Ctx *c) {
    // Information frames other than an abort are skipped. The first other frame is returned
    // without a type check, so each caller checks what it expects.
    for (;;) {
        const int r = receive(c, c->transport.receive_timeout_ms);
        if (r != LXTP3_OK) return r;
        bool abort = false;
        if (!information(c, response(c), &abort)) return LXTP3_OK;
        if (abort) return poison(c, LXTP3_ERR_ABORTED);
    }
}

// Sends the built request and waits for its acknowledgement.
int acknowledged(Ctx *c, w::FrameWriter &request, const char *who, uint32_t *status, std::string *message = nullptr) {
    // *status is cleared before anything can fail, so the trace and the caller read 0 when no
    // acknowledgement arrived.
    int r = send(c, request);
    std::string text;
    *status = 0;
    if (r == LXTP3_OK) r = awaitAnswer(c);
    // Another frame type in place of an acknowledgement is a protocol error and breaks the link,
    // as the header states.
    if (r == LXTP3_OK) r = LXTP3_Ack_Parse(&c->transport, &c->response, status, &text);
    LXTP3_Debug_Trace(2, "%s - [%d/%s] - Ack [%u] - Message [%s]", who, r, LXTP3_Debug_GetErrorString(r), *status,
                      text.c_str());
    // The text is only handed out when asked for; the trace above still shows it either way.
    if (message) *message = std::move(text);
    return r;
}

int jobUpdate(Ctx *c, const char *operation, uint32_t *status, std::string *message = nullptr) {
    w::FrameWriter f = frame(c, w::kJobUpdate);
    // Payload: the library's job name, a zero byte, then the operation.
    f.varString(w::kJobName).u8(0).varString(operation);
    return acknowledged(c, f, "LXTP3_Command_ParseAck", status, message);
}

struct JobAnswer {
    std::string id;
    uint8_t status = 0;
    std::string message;
};

// Unlike the other requests, the answer here is not an acknowledgement. It carries a job id
// (forbidden bytes are a protocol error), a status byte and an optional message.
int jobStart(Ctx *c, JobAnswer &answer) {
    w::FrameWriter f = frame(c, w::kJobStart);
    f.varString(w::kJobName).varString("");
    int r = send(c, f);
    if (r == LXTP3_OK) r = awaitAnswer(c);
    if (r != LXTP3_OK) return r;
    w::Reader in = response(c).payload();
    std::string_view id, message;
    if (!in.varBytes(id) || w::firstForbidden(id) != std::string_view::npos || !in.u8(answer.status))
        return poison(c, LXTP3_ERR_PROTOCOL);
    // The message is optional: it is only read when bytes remain after the status.
    if (in.remaining() > 0) in.varBytes(message);
    answer.id.assign(id);
    answer.message.assign(message);
    LXTP3_Debug_Trace(2, "%s - Job ID [%s] - Status [%u] - Message [%s]", "LXTP3_Job_Start", answer.id.c_str(),
                      unsigned(answer.status), answer.message.c_str());
    return LXTP3_OK;
}

// Opens the library's job; a stale one of the same name is suspended,
// cancelled and started again.
int startJob(Ctx *c) {
    JobAnswer answer;
    int r = jobStart(c, answer);
    LXTP3_Debug_Trace(2, "%s - Start [%d/%s] - Status [%u]", "LXTP3_Server_StartJob", r, LXTP3_Debug_GetErrorString(r),
                      unsigned(answer.status));
    if (r != LXTP3_OK) return r;
    // Only a job already open gets the suspend, cancel and restart sequence. A second such answer
    // is not retried and falls through to POSTPONED_JOB below.
    if (answer.status == w::kJobAlreadyOpen) {
        uint32_t status;
        r = jobUpdate(c, w::kJobSuspend, &status);
        LXTP3_Debug_Trace(2, "%s - Suspend [%d/%s] - Ack [%u]", "LXTP3_Server_StartJob", r,
                          LXTP3_Debug_GetErrorString(r), status);
        if (r != LXTP3_OK) return r;
        r = jobUpdate(c, w::kJobCancel, &status);
        LXTP3_Debug_Trace(2, "%s - Cancel [%d/%s] - Ack [%u]", "LXTP3_Server_StartJob", r,
                          LXTP3_Debug_GetErrorString(r), status);
        // The suspend's status is ignored, but the cancel must be acknowledged with 0 before a new
        // start is tried.
        if (r != LXTP3_OK || status != 0) return LXTP3_ERR_PROTOCOL;
        r = jobStart(c, answer);
        LXTP3_Debug_Trace(2, "%s - Restart [%d/%s] - Status [%u]", "LXTP3_Server_StartJob", r,
                          LXTP3_Debug_GetErrorString(r), unsigned(answer.status));
        if (r != LXTP3_OK) return r;
    }
    // The terminal did not open the job: nothing sent in it would count.
    return answer.status == 0 ? LXTP3_OK : LXTP3_ERR_POSTPONED_JOB;
}

// Ends the job: commit (unless a transfer of it failed), or suspend and
// cancel.
int stopJob(Ctx *c, bool commit) {
    uint32_t status = 0;
    if (commit && !c->jobFailed) {
        notify(c, LXTP3_EVENT_COMMIT_START);
        // The previous time-out is restored right after, so the long wait does not leak into later
        // commands.
        const uint32_t saved = c->transport.receive_timeout_ms;
        c->transport.receive_timeout_ms = kCommitTimeoutMs;  // installing takes the terminal a while
        std::string message;
        int r = jobUpdate(c, w::kJobCommit, &status, &message);
        c->transport.receive_timeout_ms = saved;
        const bool ok = r == LXTP3_OK && status == 0;
        // COMMIT_OK is 1 only when the acknowledgement arrived with status 0; the message is empty
        // when none arrived.
        LXTP3_Event_UpdateData(c->events.event, LXTP3_DATA_COMMIT_OK, uint32_t(ok ? 1 : 0));
        LXTP3_Event_UpdateData(c->events.event, LXTP3_DATA_COMMIT_MESSAGE, message.c_str());
        notify(c, LXTP3_EVENT_COMMIT_DONE);
        if (r != LXTP3_OK) return r;
        // A transport or protocol failure is returned as it is; a nonzero status means the
        // terminal refused the job, reported as INSTALLATION.
        return ok ? LXTP3_OK : LXTP3_ERR_INSTALLATION;
    }
    // The suspend's status is not checked; only a failed exchange stops the cancel from being
    // sent.
    int r = jobUpdate(c, w::kJobSuspend, &status);
    if (r == LXTP3_OK) r = jobUpdate(c, w::kJobCancel, &status);
    if (r != LXTP3_OK) return r;
    // Asked to commit, but a transfer failed: the job was cancelled.
    return commit ? LXTP3_ERR_ABORTED : LXTP3_OK;
}

int changeDirectory(Ctx *c, const std::string &directory) {
    // Strings are compared exactly, so "/a" and "/a/" are treated as different directories and the
    // second costs a request.
    if (directory == c->current_directory) {
        LXTP3_Debug_Trace(2, "%s - Already in [%s]", "LXTP3_Server_ChangeDirectory", directory.c_str());
        return LXTP3_OK;
    }
    w::FrameWriter f = frame(c, w::kChangeDirectory);
    f.varString(directory);
    uint32_t status;
    int r = acknowledged(c, f, "LXTP3_Command_ParseAck", &status);
    LXTP3_Debug_Trace(2, "%s - [%d/%s] - Directory [%s] - Ack [%u]", "LXTP3_Server_ChangeDirectory", r,
                      LXTP3_Debug_GetErrorString(r), directory.c_str(), status);
    if (r != LXTP3_OK) return r;
    // On a nonzero status the cached directory stays as it was.
    if (status != 0) return LXTP3_ERR_INVALID_PARAMETER;
    c->current_directory = directory;
    return LXTP3_OK;
}

// delete file in the current directory: the acknowledgement's status.
int deleteInCurrent(Ctx *c, const std::string &name, uint32_t *status) {
    w::FrameWriter f = frame(c, w::kDeleteFile);
    f.varString(name);
    return acknowledged(c, f, "LXTP3_Command_ParseAck", status);
}

// Terminal path "/a/b/c" -> directory "/a/b" and name "c"; a file in the
// root is in "/".
void splitPath(const std::string &path, std::string &directory, std::string &name) {
    // Terminal paths are absolute here, so a slash is always found. For example, "/c" gives "/"
    // and "c", while "/a/b/" gives an empty name that callers refuse.
    const size_t slash = path.rfind('/');
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

std::string joinPath(const std::string &directory, const std::string &name) {
    // ("/", "x") gives "/x" and ("/a", "x") gives "/a/x"; an empty directory gives "/x".
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Polls for an abort announced by the terminal, even on a broken link
// (its mark is restored afterwards): the reason a send failed may be
// waiting there.
int checkAbort(Ctx *c) {
    const int saved = c->transport.link_error;
    // The mark is cleared so the poll itself is not refused because of the earlier failure.
    c->transport.link_error = 0;
    // A time-out of 0 polls: TIMEOUT means no frame is waiting and the link is still usable.
    const int r = receive(c, 0);
    if (r == LXTP3_ERR_TIMEOUT) {
        c->transport.link_error = saved;
        return LXTP3_OK;
    }
    if (r != LXTP3_OK) {
        // The earlier mark is put back if there was one; otherwise whatever the receive left
        // stands.
        if (saved) c->transport.link_error = saved;
        return r;
    }
    c->transport.link_error = saved;
    bool abort = false;
    // Any frame received here that is not an abort is dropped.
    if (information(c, response(c), &abort) && abort) return poison(c, LXTP3_ERR_ABORTED);
    return LXTP3_OK;
}

uint32_t progressPeriod(const Ctx *c, uint64_t size, uint32_t unit) {
    const T_LXTP3_EVENT_LAYER &e = c->events;
    if (e.fixed_period) return e.fixed_period;
    // Aims at about 200 progress events per transfer, within min_period and max_period. For
    // example, a 1,440,000-byte download gives 1,440,000 / 288,000 = 5 chunks per event, and a 100
    // MiB upload gives 16.
    uint64_t p = size / (uint64_t(unit) * 200);
    p = std::clamp<uint64_t>(p, e.min_period, e.max_period);
    LXTP3_Debug_Trace(2, "%s - [%llu/%u] - [%llu]", "LXTP3_Server_ProgressPeriod", static_cast<unsigned long long>(size),
                      unit, static_cast<unsigned long long>(p));
    // Guards a zero min_period, because the result is used as a modulus.
    return uint32_t(p ? p : 1);
}

// A progress event; those between the period's marks are skipped.
void progress(Ctx *c, uint32_t type, const char *name, const std::string &local, uint32_t chunks, uint32_t period,
              uint64_t done, uint64_t total) {
    // An event is sent for the first call (which carries the name), for every period-th chunk, at
    // 0 bytes and at completion. For example, with period 4: chunks 4, 8, 12 and the last.
    if (!(name || chunks % period == 0 || done == 0 || done == total)) return;
    T_LXTP3_EVENT_CONTEXT *e = c->events.event;
    if (name) {
        LXTP3_Event_UpdateData(e, LXTP3_DATA_FILE_NAME, name);
        LXTP3_Event_UpdateData(e, LXTP3_DATA_LOCAL_PATH, local.c_str());
    }
    // Both counts are stored as 32-bit numbers.
    LXTP3_Event_UpdateData(e, LXTP3_DATA_TOTAL, uint32_t(total));
    LXTP3_Event_UpdateData(e, LXTP3_DATA_DONE, uint32_t(done));
    notify(c, type);
}

// The name a local path gives its file on the terminal.
std::string lastComponent(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// A listing carries a status byte, the announced count, then entries of a name plus a fixed tail.
// Entries that fail partway leave the earlier ones in `list`, which the callers destroy on
// failure.
int parseList(Ctx *c, const std::string &directory, T_LXTP3_LIST *list) {
    static const char *const kWho = "LXTP3_Server_GetFileList";
    const w::FrameView view = response(c);
    if (view.type() != w::kListResponse) {
        LXTP3_Debug_Trace(1, "%s - Invalid message type [0x%04X]", kWho, unsigned(view.type()));
        return poison(c, LXTP3_ERR_PROTOCOL);
    }
    w::Reader in = view.payload();
    uint8_t status = 0;
    uint32_t announced = 0;
    if (!in.u8(status)) return poison(c, LXTP3_ERR_PROTOCOL);
    if (status != 0) {
        LXTP3_Debug_Trace(1, "%s - Invalid status [%u]", kWho, unsigned(status));
        // The frame was read in full, so a refused listing does not break the link.
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    if (!in.u32(announced)) return LXTP3_ERR_PROTOCOL;
    // A listing that does not fit one frame ends where the frame ends.
    for (uint32_t i = 0; i < announced && in.remaining() > 0; ++i) {
        std::string_view name;
        if (!in.varBytes(name)) return LXTP3_ERR_INVALID_PARAMETER;
        const size_t bad = w::firstForbidden(name);
        if (bad != std::string_view::npos) {
            LXTP3_Debug_Trace(1, "%s - Bad character found [0x%02X]", "LXTP3_String_GetVariable",
                              unsigned(uint8_t(name[bad])));
            return LXTP3_ERR_INVALID_PARAMETER;
        }
        const uint8_t *tail = nullptr;
        // The tail holds the attribute byte, the size at offsets 1 to 4 (little-endian), then the
        // reserved bytes.
        if (!in.span(w::kListEntryTail, tail)) return LXTP3_ERR_PROTOCOL;  // cut by the frame's end
        const std::string text(name);
        // Blacklisted names are skipped only after their tail is read, so the reader stays on
        // entry boundaries; the final count may be below the announced one.
        if (LXTP3_Blacklist_IsFileBlacklisted(text.c_str())) continue;
        auto *entry = new (std::nothrow) T_LXTP3_DIRECTORY_ENTRY();
        if (!entry) return LXTP3_ERR_INTERNAL_RESOURCE;
        try {
            entry->name = text;
            entry->path = joinPath(directory, text);
        } catch (const std::bad_alloc &) {
            delete entry;
            return LXTP3_ERR_INTERNAL_RESOURCE;
        }
        entry->attributes = tail[0];
        entry->size = w::loadLe32(tail + 1);
        std::memcpy(entry->reserved, tail + 5, w::kListEntryReserved);
        // The list owns the entry from here on, and its deleter matches the `new` above.
        if (LXTP3_List_AddItem(list, entry, [](void *p) { delete static_cast<T_LXTP3_DIRECTORY_ENTRY *>(p); }) !=
            LXTP3_OK) {
            delete entry;
            return LXTP3_ERR_INTERNAL_RESOURCE;
        }
    }
    LXTP3_Debug_Trace(2, "%s - [%u/%u] items", kWho, LXTP3_List_GetCount(list), announced);
    return LXTP3_OK;
}

int getFileList(Ctx *c, const std::string &directory, T_LXTP3_LIST *list) {
    w::FrameWriter f = frame(c, w::kListDirectory);
    // The full directory is sent, so listing does not change the cached current directory.
    f.u8(w::kListFlags).varString(directory);
    int r = send(c, f);
    if (r == LXTP3_OK) r = awaitAnswer(c);
    if (r == LXTP3_OK) r = parseList(c, directory, list);
    return r;
}

// A name for the download's temporary file in the target directory; it is
// created exclusively, so nothing there is followed or overwritten.
std::string temporaryPath(const std::string &directory) {
    uint64_t random = 0;
    // Non-blocking, so an entropy pool that is not yet ready falls back to mixing the process id,
    // a stack address and a counter.
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        static std::atomic<uint64_t> counter{0};
        random = (uint64_t(getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&random)) ^ ++counter;
    }
    char name[40];
    // ".lxtp3-", 16 hex digits and ".part" take 28 characters, within the 40-byte buffer.
    std::snprintf(name, sizeof name, ".lxtp3-%016llx.part", static_cast<unsigned long long>(random));
    return joinPath(directory, name);
}

bool validLocalName(const std::string &name) {
    // Refuses "", ".", ".." and any '/', so joinPath keeps the target inside the local directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The data frames and the end of a download, written to `file`.
int receiveFileData(Ctx *c, void *file, const std::string &name, const std::string &local, uint64_t size,
                    bool compressed) {
    static const char *const kWho = "LXTP3_Server_ReceiveFile";
    // Compressed data may come out a little larger than the file.
    const uint64_t limit = compressed ? size + size / 64 + 4096 : size;
    const uint32_t period = progressPeriod(c, size, kDownloadProgressUnit);
    uint64_t received = 0;
    uint32_t chunks = 0;
    progress(c, LXTP3_EVENT_DOWNLOAD_PROGRESS, name.c_str(), local, 0, period, 0, size);
    for (;;) {
        int r = receive(c, c->transport.receive_timeout_ms);
        if (r != LXTP3_OK) return r;
        const w::FrameView view = response(c);
        w::Reader in = view.payload();
        bool abort = false;
        switch (view.type()) {
            case w::kFileData: {
                uint32_t offset = 0;
                std::string_view data;
                if (!in.u32(offset) || !in.varBytes(data)) {
                    LXTP3_Debug_Trace(1, "%s - Unable to get chunk size", kWho);
                    return poison(c, LXTP3_ERR_PROTOCOL);
                }
                // Each chunk must start exactly where the last one ended (no gaps or repeats) and
                // fit in what the limit has left. `received` never passes the limit, so the
                // subtraction cannot wrap.
                if (offset != received || data.size() > limit - received) {
                    LXTP3_Debug_Trace(1, "%s - Unexpected chunk [%u+%zu] after [%llu] of [%llu]", kWho, offset,
                                      data.size(), static_cast<unsigned long long>(received),
                                      static_cast<unsigned long long>(limit));
                    return poison(c, LXTP3_ERR_PROTOCOL);
                }
                if (!data.empty()) {
                    const int written = c->files.write(file, data.data(), unsigned(data.size()));
                    // A short write also counts as failure. The link is marked broken because the
                    // terminal is still sending.
                    if (written < 0 || size_t(written) != data.size()) {
                        LXTP3_Debug_Trace(1, "%s - Unable to write chunk size", kWho);
                        return poison(c, LXTP3_ERR_FILE_SYSTEM);
                    }
                }
                received += data.size();
                ++chunks;
                progress(c, LXTP3_EVENT_DOWNLOAD_PROGRESS, nullptr, local, chunks, period, received, size);
                break;
            }
            case w::kEndOfCommand: {
                uint32_t status = 0;
                if (!in.u32(status)) return poison(c, LXTP3_ERR_PROTOCOL);
                // The acknowledgement goes out before the status is looked at, so the terminal
                // gets its answer even when it aborted.
                r = LXTP3_Ack_Send(&c->transport, &c->request, w::kFileData, 0, nullptr);
                if (status != 0) {
                    c->aborted = 1;
                    return poison(c, LXTP3_ERR_ABORTED);
                }
                if (r != LXTP3_OK) return r;
                // Compressed data has its own length, so only uncompressed downloads must match
                // the listed size.
                if (!compressed && received != size) {
                    LXTP3_Debug_Trace(1, "%s - Size [%llu] vs [%llu]", kWho, static_cast<unsigned long long>(received),
                                      static_cast<unsigned long long>(size));
                    return LXTP3_ERR_PROTOCOL;
                }
                progress(c, LXTP3_EVENT_DOWNLOAD_PROGRESS, nullptr, local, chunks, period, size, size);
                return LXTP3_OK;
            }
            default:
                if (information(c, view, &abort)) {
                    if (abort) return poison(c, LXTP3_ERR_ABORTED);
                    break;
                }
                LXTP3_Debug_Trace(1, "%s - Unexpected message [%02X]", kWho, unsigned(view.type()));
                return poison(c, LXTP3_ERR_PROTOCOL);
        }
    }
}

// The data frames of an upload, read from `file`.
int sendFileData(Ctx *c, void *file, const std::string &name, const std::string &local, uint64_t size) {
    const uint32_t period = progressPeriod(c, size, kUploadProgressUnit);
    progress(c, LXTP3_EVENT_UPLOAD_PROGRESS, name.c_str(), local, 0, period, 0, size);
    uint64_t offset = 0;
    uint32_t chunks = 0;
    while (offset < size) {
        // The last chunk is shorter. For example, with 4096-byte chunks a 10,000-byte file goes as
        // 4096, 4096 and 1808.
        const uint32_t want = uint32_t(std::min<uint64_t>(c->chunk_size, size - offset));
        const int n = c->files.read(file, c->chunk, want);
        // A read that returns more than asked is treated like a failed one.
        if (n <= 0 || uint32_t(n) > want) {
            LXTP3_Debug_Trace(1, "%s - Read error [%d] at [%llu]", "LXTP3_Server_SendFile", n,
                              static_cast<unsigned long long>(offset));
            // The terminal waits for the rest of the file.
            return poison(c, LXTP3_ERR_INTERNAL_RESOURCE);
        }
        w::FrameWriter f = frame(c, w::kFileData);
        // Offset, length prefix, data. The offset fits 32 bits because SendFile refuses files over
        // UINT32_MAX.
        f.u32(uint32_t(offset)).varLength(uint32_t(n)).raw(c->chunk, uint32_t(n));
        int r = send(c, f);
        if (r != LXTP3_OK) {
            // A waiting abort explains the failed send better, so ABORTED replaces the send's
            // error when one is found.
            const int abort = checkAbort(c);
            return abort == LXTP3_ERR_ABORTED ? abort : r;
        }
        offset += uint32_t(n);
        ++chunks;
        progress(c, LXTP3_EVENT_UPLOAD_PROGRESS, nullptr, local, chunks, period, offset, size);
        if (chunks % c->check_period == 0) {
            r = checkAbort(c);
            if (r != LXTP3_OK) return r;
        }
    }
    // When the chunk count is a multiple of the period, the loop has already polled after the last
    // chunk.
    if (chunks % c->check_period != 0) {
        int r = checkAbort(c);
        if (r != LXTP3_OK) return r;
    }
    progress(c, LXTP3_EVENT_UPLOAD_PROGRESS, nullptr, local, chunks, period, size, size);
    return LXTP3_OK;
}

}  // namespace

int LXTP3_Server_Create(T_LXTP3_SERVER_CONTEXT **context) {
    if (!context) return LXTP3_ERR_INVALID_PARAMETER;
    auto *c = new (std::nothrow) Ctx();
    if (!c) return LXTP3_ERR_INTERNAL_RESOURCE;
    // A context is never handed out without its event object, which the event helpers write into.
    c->events.event = LXTP3_Event_Create();
    if (!c->events.event) {
        delete c;
        return LXTP3_ERR_INTERNAL_RESOURCE;
    }
    *context = c;
    return LXTP3_OK;
}

int LXTP3_Server_Destroy(T_LXTP3_SERVER_CONTEXT *c) {
    if (!valid(c)) return refuse("LXTP3_Server_Destroy", LXTP3_ERR_INVALID_HANDLE);
    const uint32_t s = c->state.load();
    // A live session is ended without commit, so its job is cancelled.
    if (s == LXTP3_SERVER_CONNECTING || s == LXTP3_SERVER_CONNECTED) LXTP3_Server_Disconnect(c, 0);
    c->tag = 0;
    LXTP3_Event_Destroy(c->events.event);
    delete c;
    return LXTP3_OK;
}

int LXTP3_Server_SetTransportLayer(T_LXTP3_SERVER_CONTEXT *c, int (*connect)(void *),
                                   int (*sendFn)(void *, const uint8_t *, uint32_t, uint32_t),
                                   int (*receiveFn)(void *, uint8_t *, uint32_t, uint32_t), void (*disconnect)(void *),
                                   void (*errorDetails)(void *, int *, char *, size_t), void *userData) {
    if (!valid(c)) return refuse("LXTP3_Server_SetTransportLayer", LXTP3_ERR_INVALID_HANDLE);
    c->transport.connect = connect;
    c->transport.send = sendFn;
    c->transport.receive = receiveFn;
    c->transport.disconnect = disconnect;
    c->transport.error_details = errorDetails;
    c->transport.user_data = userData;
    return LXTP3_OK;
}

int LXTP3_Server_SetFileSystemLayer(T_LXTP3_SERVER_CONTEXT *c, const T_LXTP3_FILE_SYSTEM_LAYER &layer) {
    if (!valid(c)) return refuse("LXTP3_Server_SetFileSystemLayer", LXTP3_ERR_INVALID_HANDLE);
    c->files = layer;
    return LXTP3_OK;
}

int LXTP3_Server_SetFileRename(T_LXTP3_SERVER_CONTEXT *c, T_LXTP3_RENAME_FUNCTION rename) {
    if (!valid(c)) return refuse("LXTP3_Server_SetFileRename", LXTP3_ERR_INVALID_HANDLE);
    // Null restores rename(2).
    c->rename = rename ? rename : defaultRename;
    return LXTP3_OK;
}

int LXTP3_Server_SetEventLayer(T_LXTP3_SERVER_CONTEXT *c, T_LXTP3_EVENT_CALLBACK callback, void *userData) {
    if (!valid(c)) return refuse("LXTP3_Server_SetEventLayer", LXTP3_ERR_INVALID_HANDLE);
    c->events.callback = callback;
    c->events.user_data = userData;
    return LXTP3_OK;
}

int LXTP3_Server_SetTransportTimeouts(T_LXTP3_SERVER_CONTEXT *c, uint32_t receiveMs, uint32_t sendMs) {
    if (!valid(c)) return refuse("LXTP3_Server_SetTransportTimeouts", LXTP3_ERR_INVALID_HANDLE);
    // The receive time-out governs every answer except the handshake and the commit, which use
    // their own.
    c->transport.receive_timeout_ms = receiveMs;
    c->transport.send_timeout_ms = sendMs;
    return LXTP3_OK;
}

// An invalid handle reads as 0, the same as DISCONNECTED.
uint32_t LXTP3_Server_GetState(const T_LXTP3_SERVER_CONTEXT *c) { return valid(c) ? c->state.load() : 0; }

ClientInformation LXTP3_Server_GetClientInformation(const T_LXTP3_SERVER_CONTEXT *c) {
    return valid(c) ? c->client : ClientInformation{};
}

void LXTP3_Server_NotifyEchoFailure(T_LXTP3_SERVER_CONTEXT *c, int code) {
    if (valid(c)) LXTP3_EchoFailEvent_Notify(&c->events, code);
}

int LXTP3_Server_GetLinkError(const T_LXTP3_SERVER_CONTEXT *c) { return valid(c) ? c->transport.link_error : 0; }

int LXTP3_Server_Connect(T_LXTP3_SERVER_CONTEXT *c) {
    static const char *const kWho = "LXTP3_Server_Connect";
    if (!valid(c)) return refuse(kWho, LXTP3_ERR_INVALID_HANDLE);
    // Only a fully disconnected context may connect. A failed Connect leaves the state at
    // CONNECTING or CONNECTED, so Disconnect must be called before trying again.
    if (c->state.load() != LXTP3_SERVER_DISCONNECTED) return refuse(kWho, LXTP3_ERR_INVALID_CALL);
    if (!c->files.open || !c->files.read || !c->files.write || !c->files.close || !c->files.get_size ||
        !c->files.remove)
        return refuse(kWho, LXTP3_ERR_INVALID_PARAMETER);
    setState(c, LXTP3_SERVER_CONNECTING);
    notify(c, LXTP3_EVENT_CONNECTION_START);
    // The flags from a previous session are reset before anything is sent.
    c->aborted = 0;
    c->jobFailed = false;
    c->current_directory = "/";
    c->client = {};
    int r = LXTP3_Transport_Connect(&c->transport);
    notify(c, LXTP3_EVENT_CONNECTION_DONE);
    if (r != LXTP3_OK) return refuse(kWho, r);

    notify(c, LXTP3_EVENT_IDENTIFICATION_START);
    r = receive(c, kHandshakeTimeoutMs);
    if (r != LXTP3_OK) return refuse(kWho, r);
    w::FrameView view = response(c);
    // The terminal's identification uses fixed offsets, so only the type and a minimum size are
    // checked before the fields are read.
    if (view.type() != w::kIdentification || view.size() < w::ident::kFrameSize) {
        LXTP3_Debug_Trace(1, "%s - Invalid identification [0x%04X] of [%zu] bytes", kWho, unsigned(view.type()),
                          view.size());
        return refuse(kWho, poison(c, LXTP3_ERR_PROTOCOL));
    }
    const uint8_t *id = view.bytes();
    c->client.product = w::fixedText(id + w::ident::kProduct, w::ident::kProductLen);
    c->client.manufacturing = w::fixedText(id + w::ident::kManufacturing, w::ident::kManufacturingLen);
    // The contract is only read when its flag byte is '1'; otherwise it stays empty.
    if (id[w::ident::kContractFlag] == '1')
        c->client.contract = w::fixedText(id + w::ident::kContract, w::ident::kContractLen);
    c->client.serial = w::fixedText(id + w::ident::kSerial, w::ident::kSerialLen);
    LXTP3_Debug_Trace(2, "%s - Product [%s] - Manufacturing [%s] - Contract [%s] - Serial number [%s]", kWho,
                      c->client.product.c_str(), c->client.manufacturing.c_str(), c->client.contract.c_str(),
                      c->client.serial.c_str());

    w::FrameWriter f = frame(c, w::kIdentification);
    // The answer is a zero-filled payload of the identification's size, with the host's fields
    // written at their fixed offsets.
    f.zeros(w::ident::kFrameSize - w::kPayloadOffset)
        .fixedAt(w::ident::kHostProtocol, "LXT", 3)
        .fixedAt(w::ident::kHostVersion, "0300", 4)
        .fixedAt(w::ident::kHostMaker, "CALVORIN", 8)
        .fixedAt(w::ident::kHostRevision, "0000", 4)
        .fixedAt(w::ident::kHostLibrary, "LXTP3LIB", 8);
    r = send(c, f);
    if (r == LXTP3_OK) r = receive(c, kHandshakeTimeoutMs);
    if (r != LXTP3_OK) return refuse(kWho, r);
    view = response(c);
    w::Reader in = view.payload();
    uint16_t result = 0;
    if (view.type() != w::kIdentificationResult || !in.u16(result)) return refuse(kWho, poison(c, LXTP3_ERR_PROTOCOL));
    LXTP3_Debug_Trace(2, "%s - Identification result [%u]", kWho, unsigned(result));
    // The identity slots are filled even when the terminal refuses, so IDENTIFICATION_DONE carries
    // them either way.
    LXTP3_Event_UpdateData(c->events.event, LXTP3_DATA_PRODUCT, c->client.product.c_str());
    LXTP3_Event_UpdateData(c->events.event, LXTP3_DATA_SERIAL, c->client.serial.c_str());
    LXTP3_Event_UpdateData(c->events.event, LXTP3_DATA_CONTRACT, c->client.contract.c_str());
    notify(c, LXTP3_EVENT_IDENTIFICATION_DONE);
    if (result != 0) return refuse(kWho, LXTP3_ERR_IDENTIFICATION);

    // CONNECTED is set before the job starts, so when startJob fails, its code is returned with
    // the session still open for Disconnect.
    setState(c, LXTP3_SERVER_CONNECTED);
    return startJob(c);
}

int LXTP3_Server_Disconnect(T_LXTP3_SERVER_CONTEXT *c, int commit) {
    static const char *const kWho = "LXTP3_Server_Disconnect";
    if (!valid(c)) return refuse(kWho, LXTP3_ERR_INVALID_HANDLE);
    const uint32_t was = c->state.load();
    if (was != LXTP3_SERVER_CONNECTING && was != LXTP3_SERVER_CONNECTED) return refuse(kWho, LXTP3_ERR_INVALID_CALL);
    setState(c, LXTP3_SERVER_DISCONNECTING);
    notify(c, LXTP3_EVENT_DISCONNECTION_START);
    int r = LXTP3_OK;
    if (was == LXTP3_SERVER_CONNECTED) {
        // After an abort the terminal has ended the job itself, so no job update or end frame is
        // sent.
        if (!c->aborted) {
            r = stopJob(c, commit != 0);
            w::FrameWriter f = frame(c, w::kEndOfCommunication);
            f.u8(0).varString("");
            // The result of the end frame is ignored; the call returns stopJob's result.
            send(c, f);
        } else if (commit) {
            r = LXTP3_ERR_ABORTED;  // the terminal ended the job itself
        }
    }
    // The transport is closed and the state returns to DISCONNECTED whatever happened before.
    LXTP3_Transport_Disconnect(&c->transport);
    notify(c, LXTP3_EVENT_DISCONNECTION_DONE);
    setState(c, LXTP3_SERVER_DISCONNECTED);
    return r;
}

int LXTP3_Server_SendFile(T_LXTP3_SERVER_CONTEXT *c, const char *localPath, const char *terminalDirectory,
                          const char *name, int compressed) {
    static const char *const kWho = "LXTP3_Server_SendFile";
    if (int r = checkCommand(c, kWho, localPath, terminalDirectory)) return r;
    // By default the name on the terminal is the local file's last component.
    const std::string target = name ? name : lastComponent(localPath);
    // A name the terminal could never list back is refused before anything
    // is sent.
    if (target.empty() || target.find('/') != std::string::npos ||
        w::firstForbidden(target) != std::string_view::npos)
        return invalidPath(kWho, target.c_str());
    // A size of 0 refuses empty files as well as missing ones, since get_size reports both as 0.
    const long long size = c->files.get_size(localPath);
    if (size <= 0 || uint64_t(size) > UINT32_MAX) {  // the size field has 32 bits
        LXTP3_Debug_Trace(1, "%s - Size [%lld] of [%s]", kWho, size, localPath);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    void *file = c->files.open(localPath, "r");
    if (!file) return refuse(kWho, LXTP3_ERR_INVALID_PARAMETER);

    int r = changeDirectory(c, terminalDirectory);
    if (r == LXTP3_OK) {
        uint32_t status = 0;
        // The delete's status is not checked, so a missing old file does not stop the upload.
        r = deleteInCurrent(c, target, &status);  // the old file's absence is fine
    }
    // Failures before the put request (directory change, delete) leave the job committable.
    bool started = false;  // the transfer has begun on the wire
    if (r == LXTP3_OK) {
        started = true;
        w::FrameWriter f = frame(c, w::kPutFile);
        // Name, the fixed timestamp, the 32-bit size, then the compression flag.
        f.varString(target).raw(kPutDate, w::kPutDateLen).u32(uint32_t(size)).u8(compressed ? 1 : 0);
        uint32_t status = 0;
        r = acknowledged(c, f, "LXTP3_Command_ParseAck", &status);
        if (r == LXTP3_OK && status != 0) r = LXTP3_ERR_INVALID_PARAMETER;
        if (r == LXTP3_OK) r = sendFileData(c, file, target, localPath, uint64_t(size));
        if (r == LXTP3_OK) {
            // The terminal's answer says whether it kept the file.
            w::FrameWriter end = frame(c, w::kEndOfCommand);
            end.u32(0);
            r = acknowledged(c, end, "LXTP3_Command_ParseAck", &status);
            if (r == LXTP3_OK && status != 0) r = LXTP3_ERR_INVALID_PARAMETER;
        }
    }
    // The file is closed on every path once it has been opened.
    c->files.close(file);
    if (r != LXTP3_OK) {
        if (started) c->jobFailed = true;
        refuse(kWho, r);
    }
    return r;
}

int LXTP3_Server_ReceiveFile(T_LXTP3_SERVER_CONTEXT *c, const char *terminalPath, const char *localDirectory,
                             const char *name, int compressed) {
    static const char *const kWho = "LXTP3_Server_ReceiveFile";
    if (int r = checkCommand(c, kWho, localDirectory, terminalPath)) return r;
    std::string directory, fileName;
    splitPath(terminalPath, directory, fileName);
    if (fileName.empty() || LXTP3_Blacklist_IsFileBlacklisted(fileName.c_str())) return invalidPath(kWho, terminalPath);
    // The local name defaults to the terminal's name, with ".gz" added when the data comes
    // compressed.
    const std::string localName = name ? name : fileName + (compressed ? LXTP3_GZIP_EXTENSION : "");
    if (!validLocalName(localName)) return invalidPath(kWho, localName.c_str());

    // The size comes from the listing: the download must deliver exactly it.
    T_LXTP3_LIST *list = LXTP3_List_Create();
    if (!list) return LXTP3_ERR_INTERNAL_RESOURCE;
    int r = getFileList(c, directory, list);
    long long size = -1;
    // Paths are compared exactly, so "/a//b" will not match an entry listed as "/a/b"; the last
    // matching entry wins.
    for (uint32_t i = 0; r == LXTP3_OK && i < LXTP3_List_GetCount(list); ++i) {
        const auto *e = static_cast<const T_LXTP3_DIRECTORY_ENTRY *>(LXTP3_List_GetItem(list, i));
        if (e->isFile() && e->path == terminalPath) size = e->size;
    }
    LXTP3_List_Destroy(list);
    // A name that is missing or is not a regular file is refused before any local file is created.
    if (r == LXTP3_OK && size < 0) r = LXTP3_ERR_INVALID_PARAMETER;
    LXTP3_Debug_Trace(2, "%s - Source [%s] - [%d/%s] - Size [%lld]", "LXTP3_GetFile_GetSize", terminalPath, r,
                      LXTP3_Debug_GetErrorString(r), size);
    if (r != LXTP3_OK) return r;

    const std::string target = joinPath(localDirectory, localName);
    std::string temporary;
    void *file = nullptr;
    // Each attempt uses a new random name, and "w+x" fails instead of reusing an existing name;
    // three collisions give up.
    for (int attempt = 0; !file && attempt < 3; ++attempt) {
        temporary = temporaryPath(localDirectory);
        file = c->files.open(temporary.c_str(), "w+x");
    }
    if (!file) {
        LXTP3_Debug_Trace(1, "%s - Cannot create [%s]", kWho, temporary.c_str());
        return LXTP3_ERR_FILE_SYSTEM;
    }

    r = changeDirectory(c, directory);
    bool started = false;  // the transfer has begun on the wire
    if (r == LXTP3_OK) {
        started = true;
        w::FrameWriter f = frame(c, w::kGetFile);
        f.varString(fileName).zeros(w::kGetOffsetLen).u8(compressed ? 1 : 0);
        r = send(c, f);
        // Data is written only to the temporary file, and the target is replaced only after the
        // whole download succeeds, so it never holds a partial file.
        if (r == LXTP3_OK) r = receiveFileData(c, file, fileName, target, uint64_t(size), compressed != 0);
    }
    c->files.close(file);
    if (r == LXTP3_OK) {
        if (int e = c->rename(temporary.c_str(), target.c_str()); e != 0) {
            LXTP3_Debug_Trace(1, "%s - Cannot rename to [%s] - [%d]", kWho, target.c_str(), e);
            r = LXTP3_ERR_FILE_SYSTEM;
        }
    }
    if (r != LXTP3_OK) {
        if (started) c->jobFailed = true;
        // The temporary file is removed after any failure, including a failed rename.
        c->files.remove(temporary.c_str());
        refuse(kWho, r);
    }
    return r;
}

int LXTP3_Server_GetFileList(T_LXTP3_SERVER_CONTEXT *c, const char *terminalDirectory, T_LXTP3_LIST **list,
                             uint32_t *count) {
    static const char *const kWho = "LXTP3_Server_GetFileList";
    if (!valid(c)) return refuse(kWho, LXTP3_ERR_INVALID_HANDLE);
    if (!terminalDirectory || !list || !count) {
        LXTP3_Debug_Trace(1, "%s - Invalid NULL parameter", kWho);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    if (!absolute(terminalDirectory)) return invalidPath(kWho, terminalDirectory);
    if (int r = checkConnected(c, kWho)) return r;
    T_LXTP3_LIST *items = LXTP3_List_Create();
    if (!items) return LXTP3_ERR_INTERNAL_RESOURCE;
    // On success the caller owns the list and frees it with LXTP3_Server_DestroyFileList.
    const int r = getFileList(c, terminalDirectory, items);
    if (r != LXTP3_OK) {
        LXTP3_List_Destroy(items);
        return refuse(kWho, r);
    }
    *list = items;
    *count = LXTP3_List_GetCount(items);
    return LXTP3_OK;
}

int LXTP3_Server_GetFileInformation(const T_LXTP3_LIST *list, uint32_t index, const char **name, const char **path,
                                    int *isFile, uint32_t *size) {
    if (!list || index >= LXTP3_List_GetCount(list)) return LXTP3_ERR_INVALID_PARAMETER;
    const auto *e = static_cast<const T_LXTP3_DIRECTORY_ENTRY *>(LXTP3_List_GetItem(list, index));
    if (name) *name = e->name.c_str();
    if (path) *path = e->path.c_str();
    if (isFile) *isFile = e->isFile() ? 1 : 0;
    // Entries that are not files report size 0 whatever the listing said.
    if (size) *size = e->isFile() ? e->size : 0;
    return LXTP3_OK;
}

int LXTP3_Server_DestroyFileList(T_LXTP3_LIST *list) {
    if (!list) return LXTP3_ERR_INVALID_PARAMETER;
    LXTP3_List_Destroy(list);
    return LXTP3_OK;
}

int LXTP3_Server_DeleteFile(T_LXTP3_SERVER_CONTEXT *c, const char *terminalPath) {
    static const char *const kWho = "LXTP3_Server_DeleteFile";
    // There is no local argument, so "" passes the null check.
    if (int r = checkCommand(c, kWho, "", terminalPath)) return r;
    std::string directory, name;
    splitPath(terminalPath, directory, name);
    if (name.empty()) return invalidPath(kWho, terminalPath);
    int r = changeDirectory(c, directory);
    uint32_t status = 0;
    if (r == LXTP3_OK) r = deleteInCurrent(c, name, &status);
    if (r != LXTP3_OK) return refuse(kWho, r);
    // A status of either kStatusNoRights or kStatusProtected is reported as INVALID_RIGHTS; any
    // other nonzero status is INVALID_PARAMETER.
    if (status == w::kStatusNoRights || status == w::kStatusProtected) return LXTP3_ERR_INVALID_RIGHTS;
    return status == 0 ? LXTP3_OK : LXTP3_ERR_INVALID_PARAMETER;
}

int LXTP3_Server_DeletePackage(T_LXTP3_SERVER_CONTEXT *c, const char *packageName) {
    static const char *const kWho = "LXTP3_Server_DeletePackage";
    if (!valid(c)) return refuse(kWho, LXTP3_ERR_INVALID_HANDLE);
    if (!packageName || !*packageName) {
        LXTP3_Debug_Trace(1, "%s - Invalid NULL parameter", kWho);
        return LXTP3_ERR_INVALID_PARAMETER;
    }
    if (int r = checkConnected(c, kWho)) return r;
    w::FrameWriter f = frame(c, w::kDeletePackage);
    // The package name is sent as given, followed by a zero byte; it is not checked as a path.
    f.varString(packageName).u8(0);
    uint32_t status = 0;
    const int r = acknowledged(c, f, "LXTP3_Command_ParseAck", &status);
    if (r != LXTP3_OK) return refuse(kWho, r);
    return status == 0 ? LXTP3_OK : LXTP3_ERR_INVALID_PARAMETER;
}

int LXTP3_Server_KeepAlive(T_LXTP3_SERVER_CONTEXT *c) {
    static const char *const kWho = "LXTP3_Server_KeepAlive";
    if (int r = checkConnected(c, kWho)) return r;
    // The id is taken before sending, so each request carries a new value, and the reply must echo
    // it back.
    const uint32_t id = c->echo_id++;
    w::FrameWriter f = frame(c, w::kEchoRequest);
    f.u32(id);
    int r = send(c, f);
    if (r == LXTP3_OK) r = awaitAnswer(c);
    if (r != LXTP3_OK) return refuse(kWho, r);
    const w::FrameView view = response(c);
    w::Reader in = view.payload();
    uint32_t echoed = 0;
    if (view.type() != w::kEchoResponse || !in.u32(echoed) || echoed != id) {
        LXTP3_Debug_Trace(1, "%s - Echo failure - Message [0x%02X] - ID [%u] vs [%u]", kWho, unsigned(view.type()),
                          echoed, id);
        // A wrong or mismatched reply breaks the link, since the session can no longer be trusted
        // to be in step.
        return poison(c, LXTP3_ERR_PROTOCOL);
    }
    return LXTP3_OK;
}

bool LXTP3_Blacklist_IsFileBlacklisted(const char *name) {
    if (!name) return false;
    static const char *const kNames[] = {"SECURE_DIAG.DIA", "RESET.DIA"};
    static const char *const kExtensions[] = {"crash", "backtrace", "maps", "smaps"};
    // Names are compared case-insensitively in full; extensions are compared after the last dot
    // only. For example, "core.CRASH" is blacklisted, while a name with no dot is only checked
    // against the full names.
    for (const char *n : kNames)
        if (strcasecmp(name, n) == 0) return true;
    const char *dot = std::strrchr(name, '.');
    if (!dot) return false;
    for (const char *e : kExtensions)
        if (strcasecmp(dot + 1, e) == 0) return true;
    return false;
}

}  // namespace ryn::lxtp3
