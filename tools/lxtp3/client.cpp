/*
 * Implements the terminal end of an LXTP3 session over a directory of the host's file system.
 * Incoming bytes are cut into length-prefixed frames by received(), and handle() dispatches each
 * frame by type, but only after the host's identification. Put and get each keep one transfer
 * record in upload_ or download_. Upload data goes to a temporary file that is renamed into place
 * at end of command. Download data is produced by produce() as the owner makes room. Armed faults
 * fire once when a transfer's byte count reaches their threshold. finish() ends the session for
 * good and drops both transfer records.
 */
#include "tools/lxtp3/client.h"

#include "filetransfer/lxtp3_wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace lxtp3sim {

namespace w = ryn::lxtp3::wire;

namespace {

// Uploads are written under this prefix, and listings hide entries that start with it, so a
// transfer in progress never shows up as a terminal file.
constexpr const char *kTempPrefix = ".lxtp3sim-";
constexpr const char *kProtectedDir = "/SYSTEM";
constexpr const char *kPackagesDir = "/PACKAGES";

// Renders a message type for error reasons, e.g. 31 becomes "0x1F"; eight bytes fit "0xFFFF" and
// its terminator.
std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// A plain name is a single path component: it is not empty, ".", "..", and has no '/' or NUL, so
// joining it to a directory can only name an entry directly inside it.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Adds a slash only when one is missing: "/" and "x" give "/x", and "/a" and "x" give "/a/x".
std::string joinTerminal(const std::string &directory, const std::string &name) {
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Loops over partial writes and retries on EINTR; a zero-byte write counts as failure so the loop
// cannot spin forever.
bool writeAll(int fd, const void *data, size_t n) {
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace

// Needs both a fault word and a byte count; any text after the count is ignored, and on error the
// fault is left as it was.
bool parseFaults(const std::string &args, Faults *fault, std::string *error) {
    std::istringstream in(args);
    std::string what;
    unsigned long long bytes = 0;
    if (!(in >> what >> bytes)) {
        *error = "files wants abort-after|drop-after|stall-after BYTES";
        return false;
    }
    using Kind = Faults::Kind;
    if (what == "abort-after") {
        fault->kind = Kind::Abort;
    } else if (what == "drop-after") {
        fault->kind = Kind::Drop;
    } else if (what == "stall-after") {
        fault->kind = Kind::Stall;
    } else {
        *error = "files wants abort-after|drop-after|stall-after BYTES";
        return false;
    }
    fault->afterBytes = bytes;
    return true;
}

// Builds the host path one component at a time: with root "/srv", "/a//b/" gives "/srv/a/b"
// because empty components are skipped, "" and "/" give "/srv", and "a" or "/a/../b" give nullopt.
std::optional<std::string> storePath(const std::string &root, const std::string &terminalPath) {
    if (!terminalPath.empty() && terminalPath[0] != '/') return std::nullopt;
    std::string out = root;
    size_t i = 0;
    while (i < terminalPath.size()) {
        size_t j = terminalPath.find('/', i);
        if (j == std::string::npos) j = terminalPath.size();
        const std::string part = terminalPath.substr(i, j - i);
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        if (!part.empty()) out += "/" + part;
        i = j + 1;
    }
    return out;
}

// One upload in progress. The destructor closes the descriptor and unlinks the temporary file
// unless tempPath was cleared after a successful rename. Dropping the record in any other way
// therefore discards the partial file.
struct Client::Upload {
    std::string terminalPath, hostPath, tempPath;
    int fd = -1;
    uint32_t size = 0;
    // Bytes written in order so far. It stops advancing once failed is set, so it can fall short
    // of size.
    uint64_t received = 0;
    bool failed = false;
    ~Upload() {
        if (fd >= 0) ::close(fd);
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
    }
};

// One download in progress. endSent marks that the closing end of command went out, and the record
// stays until the host acknowledges it.
struct Client::Download {
    std::string terminalPath;
    int fd = -1;
    uint64_t size = 0;
    uint64_t sent = 0;
    bool endSent = false;
    bool stalled = false;
    ~Download() {
        if (fd >= 0) ::close(fd);
    }
};

Client::Client(Terminal &terminal, Output &out, uint32_t idleTimeoutMs)
    : t_(terminal), out_(out), idleTimeoutMs_(idleTimeoutMs) {}

Client::~Client() = default;

// False while stalled or after the final frame, which also makes produce() stop and lets tick()
// check for idleness.
bool Client::sending() const { return download_ && !download_->endSent && !download_->stalled && !finished_; }

// The header occupies kPayloadOffset bytes. The length field counts the type field plus the
// payload but not itself, which is the same rule received() uses to size incoming frames.
void Client::sendFrame(uint16_t type, const std::string &payload) {
    std::string frame(w::kPayloadOffset, '\0');
    w::storeLe32(reinterpret_cast<uint8_t *>(frame.data()), uint32_t(w::kTypeSize + payload.size()));
    w::storeLe16(reinterpret_cast<uint8_t *>(frame.data()) + w::kTypeOffset, type);
    out_.send(frame + payload);
}

namespace {
// Payload builders.
std::string u8(uint8_t v) { return std::string(1, char(v)); }
std::string u16(uint16_t v) {
    std::string s(2, '\0');
    w::storeLe16(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    w::storeLe32(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
// encodeLength fills at most four bytes and returns how many it used, so the string holds just the
// encoded length.
std::string varLength(uint32_t n) {
    uint8_t b[4];
    return std::string(reinterpret_cast<char *>(b), w::encodeLength(n, b));
}
std::string varString(std::string_view s) { return varLength(uint32_t(s.size())) + std::string(s); }
}  // namespace

void Client::ack(uint16_t related, uint32_t status, const std::string &message) {
    sendFrame(w::kAck, u16(related) + u32(status) + varString(message));
}

// Runs at most once, so the first reason and drop flag are kept. Resetting the records closes
// their files and unlinks any partial upload.
void Client::finish(const std::string &reason, bool drop) {
    if (finished_) return;
    finished_ = true;
    drop_ = drop;
    reason_ = reason;
    upload_.reset();
    download_.reset();
}

// Starts the idle clock at connection time. The identification payload is a fixed-size,
// zero-filled block, and each field is cut to its width. The contract flag is set to '1' only when
// there is a contract.
void Client::start(uint64_t now) {
    lastFrameAt_ = now;
    std::string id(w::ident::kFrameSize - w::kPayloadOffset, '\0');
    auto put = [&id](size_t offset, const std::string &text, size_t width) {
        id.replace(offset - w::kPayloadOffset, std::min(text.size(), width), text.substr(0, width));
    };
    put(w::ident::kProduct, t_.product, w::ident::kProductLen);
    put(w::ident::kManufacturing, t_.manufacturing, w::ident::kManufacturingLen);
    if (!t_.contract.empty()) {
        id[w::ident::kContractFlag - w::kPayloadOffset] = '1';
        put(w::ident::kContract, t_.contract, w::ident::kContractLen);
    }
    put(w::ident::kSerial, t_.serial, w::ident::kSerialLen);
    sendFrame(w::kIdentification, id);
    out_.event("FILES CONNECTED");
}

// Frames may arrive split or several per call. The loop stops at an incomplete frame, consumed
// bytes are erased once at the end, and the remainder waits for the next call. A length outside
// the allowed range ends the session, because the stream can no longer be resynchronised.
void Client::received(const uint8_t *data, size_t size, uint64_t now) {
    now_ = now;
    in_.append(reinterpret_cast<const char *>(data), size);
    size_t used = 0;
    while (!finished_ && in_.size() - used >= w::kLengthFieldSize) {
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data() + used);
        const uint32_t length = w::loadLe32(p);
        if (length < w::kMinFrameLength || length > w::kMaxFrameLength) {
            finish("bad frame length " + std::to_string(length));
            break;
        }
        if (in_.size() - used < w::kLengthFieldSize + length) break;
        onFrame(p, w::kLengthFieldSize + length, now);
        used += w::kLengthFieldSize + length;
    }
    in_.erase(0, used);
}

// Any complete frame counts as activity for the idle timeout.
void Client::onFrame(const uint8_t *frame, size_t size, uint64_t now) {
    lastFrameAt_ = now;
    const w::FrameView view(frame, size);
    handle(view.type(), frame + w::kPayloadOffset, size - w::kPayloadOffset);
}

// Before identification only the host's identification is accepted. Any other first frame ends the
// session, and the answer carries the configured result even when it refuses the host.
void Client::handle(uint16_t type, const uint8_t *p, size_t n) {
    if (!identified_) {
        if (type != w::kIdentification) return finish("expected the host's identification, got " + hex(type));
        identified_ = true;
        sendFrame(w::kIdentificationResult, u16(t_.identificationResult));
        out_.event(t_.identificationResult == 0 ? "FILES IDENTIFIED" : "FILES REFUSED");
        return;
    }
    // After an abort, data and end of command for the dropped upload are discarded silently
    // instead of being treated as frames without a put.
    if (draining_ && (type == w::kFileData || type == w::kEndOfCommand)) return;
    switch (type) {
        case w::kEndOfCommunication:
            out_.event("FILES END");
            return finish("end of communication");
        case w::kJobStart: return onJobStart(p, n);
        case w::kJobUpdate: return onJobUpdate(p, n);
        case w::kChangeDirectory: return onChangeDirectory(p, n);
        case w::kListDirectory: return onList(p, n);
        case w::kDeleteFile: return onDelete(p, n);
        case w::kDeletePackage: return onDeletePackage(p, n);
        case w::kPutFile: return onPut(p, n);
        case w::kFileData: return onData(p, n);
        case w::kEndOfCommand: return onEndOfCommand(p, n);
        case w::kGetFile: return onGet(p, n);
        case w::kEchoRequest: return onEcho(p, n);
        // The host acknowledges a download's end of command. Only then is the download reported
        // and released; any other ack is ignored.
        case w::kAck:
            if (download_ && download_->endSent) {
                out_.event("FILES GET " + download_->terminalPath + " " + std::to_string(download_->size));
                download_.reset();
            }
            return;
        default:
            return finish("unexpected message " + hex(type));
    }
}

std::optional<std::string> Client::inCurrent(const std::string &name) const {
    if (!plainName(name)) return std::nullopt;
    return joinTerminal(cwd_, name);
}

// The job state lives in Terminal, so a job left open by an earlier session is answered "already
// open". The job counts as open after either answer.
void Client::onJobStart(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view id, data;
    if (!in.varBytes(id) || !in.varBytes(data)) return finish("malformed job start");
    const uint8_t status = t_.jobOpen ? w::kJobAlreadyOpen : 0;
    t_.jobOpen = true;
    sendFrame(w::kJobStartAnswer, varString(id) + u8(status) + varString(""));
    out_.event(std::string("FILES JOB START ") + (status ? "ALREADY-OPEN" : "OK"));
}

void Client::onJobUpdate(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view id, operation;
    uint8_t zero = 0;
    if (!in.varBytes(id) || !in.u8(zero) || !in.varBytes(operation)) return finish("malformed job update");
    // Only these three operations on the job named kJobName are accepted. Commit and cancel close
    // the job, while suspend leaves it open.
    const char *what = operation == w::kJobCommit    ? "COMMIT"
                       : operation == w::kJobSuspend ? "SUSPEND"
                       : operation == w::kJobCancel  ? "CANCEL"
                                                     : nullptr;
    if (!what || id != w::kJobName) {
        ack(w::kJobUpdate, w::kStatusFailed);
        return;
    }
    if (operation != w::kJobSuspend) t_.jobOpen = false;
    ack(w::kJobUpdate, w::kStatusOk);
    out_.event(std::string("FILES JOB ") + what);
}

// The target must be an absolute terminal path naming an existing host directory, or the ack
// reports failure. It is stored as given, trailing slash included, which joinTerminal accepts.
void Client::onChangeDirectory(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view directory;
    if (!in.varBytes(directory)) return finish("malformed change directory");
    std::string target(directory);
    if (target.empty()) target = "/";
    const auto host = storePath(t_.root, target);
    struct stat st {};
    if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ack(w::kChangeDirectory, w::kStatusFailed);
        return;
    }
    cwd_ = target;
    ack(w::kChangeDirectory, w::kStatusOk);
}

// A listing that cannot open the directory answers with a failed status and a count of zero.
void Client::onList(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    uint8_t flags = 0;
    std::string_view directory;
    if (!in.u8(flags) || !in.varBytes(directory)) return finish("malformed list");
    const auto host = storePath(t_.root, std::string(directory));
    DIR *d = host ? ::opendir(host->c_str()) : nullptr;
    if (!d) {
        sendFrame(w::kListResponse, u8(w::kStatusFailed) + u32(0));
        out_.event("FILES LIST " + std::string(directory) + " FAILED");
        return;
    }
    struct Entry {
        std::string name;
        bool file;
        uint64_t size;
    };
    std::vector<Entry> entries;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Temporary upload files are hidden, and entries that cannot be stat'ed are skipped.
        // fstatat follows symbolic links, so a link is listed as its target's type and size.
        if (name == "." || name == ".." || name.rfind(kTempPrefix, 0) == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
        entries.push_back({name, S_ISREG(st.st_mode), S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0});
    }
    ::closedir(d);
    // Sorting by name makes the listing, and which entries are cut off, the same from one run to
    // the next.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    // One frame carries what fits; the count says how many there are.
    std::string payload = u8(w::kStatusOk) + u32(uint32_t(entries.size()));
    size_t sent = 0;
    for (const Entry &e : entries) {
        // Directories carry attribute 0 and size 0; file sizes above 4 GiB are reported as
        // UINT32_MAX.
        const std::string item = varString(e.name) + u8(e.file ? w::kAttrFile : 0) +
                                 u32(uint32_t(std::min<uint64_t>(e.size, UINT32_MAX))) +
                                 std::string(w::kListEntryReserved, '\0');
        // The count already sent is the full total, so when entries stop fitting the frame carries
        // fewer items than announced, and the event shows sent/total.
        if (payload.size() + item.size() > w::kMaxPayload) break;
        payload += item;
        ++sent;
    }
    sendFrame(w::kListResponse, payload);
    out_.event("FILES LIST " + std::string(directory) + " " + std::to_string(sent) + "/" +
               std::to_string(entries.size()));
}

// Checks run in a fixed order: a bad name fails, anything under /SYSTEM/ is protected even if it
// does not exist, lstat removes a symbolic link itself rather than its target, and directories are
// refused with NoRights.
void Client::onDelete(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view name;
    if (!in.varBytes(name)) return finish("malformed delete");
    const auto path = inCurrent(std::string(name));
    const auto host = path ? storePath(t_.root, *path) : std::nullopt;
    if (!host) return ack(w::kDeleteFile, w::kStatusFailed);
    if (path->rfind(std::string(kProtectedDir) + "/", 0) == 0) return ack(w::kDeleteFile, w::kStatusProtected);
    struct stat st {};
    if (::lstat(host->c_str(), &st) != 0) return ack(w::kDeleteFile, w::kStatusFailed);
    if (S_ISDIR(st.st_mode)) return ack(w::kDeleteFile, w::kStatusNoRights);
    if (::unlink(host->c_str()) != 0) return ack(w::kDeleteFile, w::kStatusFailed);
    ack(w::kDeleteFile, w::kStatusOk);
    out_.event("FILES DELETE " + *path);
}

void Client::onDeletePackage(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view name;
    uint8_t zero = 0;
    if (!in.varBytes(name) || !in.u8(zero)) return finish("malformed delete package");
    // The package name must be a plain name, so only a direct entry of /PACKAGES can be removed,
    // recursively.
    const auto host =
        plainName(name) ? storePath(t_.root, std::string(kPackagesDir) + "/" + std::string(name)) : std::nullopt;
    std::error_code ec;
    // An entry that does not exist, a removal that deleted nothing, or any filesystem error all
    // answer failed.
    if (!host || !std::filesystem::exists(*host, ec) || std::filesystem::remove_all(*host, ec) == 0 || ec)
        return ack(w::kDeletePackage, w::kStatusFailed);
    ack(w::kDeletePackage, w::kStatusOk);
    out_.event("FILES DELETE-PACKAGE " + std::string(name));
}

void Client::onPut(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view name;
    uint32_t size = 0;
    uint8_t compressed = 0;
    if (!in.varBytes(name) || !in.skip(w::kPutDateLen) || !in.u32(size) || !in.u8(compressed))
        return finish("malformed put");
    // A new put replaces any unfinished upload, whose temporary file is unlinked by its
    // destructor.
    upload_.reset();
    auto up = std::make_unique<Upload>();
    const auto path = inCurrent(std::string(name));
    const auto host = path ? storePath(t_.root, *path) : std::nullopt;
    if (host) {
        up->terminalPath = *path;
        up->hostPath = *host;
        // The temporary file is made in the target's own directory, so the final rename stays on
        // one file system. It fails, and the put is refused, when that directory does not exist.
        std::string temp = host->substr(0, host->rfind('/') + 1) + kTempPrefix + "XXXXXX";
        up->fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (up->fd >= 0) up->tempPath = temp;
    }
    if (up->fd < 0) {
        ack(w::kPutFile, w::kStatusFailed);
        return;
    }
    up->size = size;
    upload_ = std::move(up);
    ack(w::kPutFile, w::kStatusOk);
}

bool Client::faultDue(uint64_t bytes) { return faults_.kind != Faults::Kind::None && bytes >= faults_.afterBytes; }

// Data must arrive in order and must not pass the announced size. A bad chunk marks the upload
// failed, and later chunks are read but not written. The end of command then reports failure.
void Client::onData(const uint8_t *p, size_t n) {
    if (!upload_) return finish("file data without a put");
    w::Reader in(p, n);
    uint32_t offset = 0;
    std::string_view data;
    if (!in.u32(offset) || !in.varBytes(data)) return finish("malformed file data");
    Upload &up = *upload_;
    if (offset != up.received || data.size() > up.size - up.received) {
        up.failed = true;
    } else if (!up.failed) {
        if (!writeAll(up.fd, data.data(), data.size())) up.failed = true;
        up.received += data.size();
    }
    // A fault fires once, at the first chunk that brings received to its threshold or past it.
    // With 600-byte chunks and afterBytes 1000, it fires after the second chunk, at 1200. Clearing
    // faults_ disarms it.
    if (!faultDue(up.received)) return;
    const Faults::Kind kind = faults_.kind;
    faults_ = {};
    switch (kind) {
        // Aborting discards the partial file and announces the abort. draining_ then swallows
        // whatever the host still sends for this upload.
        case Faults::Kind::Abort:
            out_.event("FILES ABORT " + up.terminalPath);
            upload_.reset();
            draining_ = true;
            sendFrame(w::kInformation, u8(w::kInfoAbort) + u16(0));
            break;
        case Faults::Kind::Drop:
            out_.event("FILES DROP " + up.terminalPath);
            finish("dropped on purpose", true);
            break;
        // A stall sets stalled_, which turns reading() false, so the owner stops handing in bytes
        // until tick() passes stallEnds_.
        case Faults::Kind::Stall:
            out_.event("FILES STALL " + up.terminalPath);
            stalled_ = true;
            stallEnds_ = now_ + Faults::kStallMs;
            break;
        case Faults::Kind::None: break;
    }
}

// The upload is kept only when the host and the data agree and, for a durable terminal, fsync
// succeeded. The descriptor is closed before the rename.
void Client::endUpload(bool keep) {
    Upload &up = *upload_;
    bool ok = keep && (!t_.durable || ::fsync(up.fd) == 0);
    ::close(up.fd);
    up.fd = -1;
    // A failed rename leaves tempPath set, so the reset below unlinks the temporary file.
    if (ok && ::rename(up.tempPath.c_str(), up.hostPath.c_str()) == 0) {
        up.tempPath.clear();  // it is the file now
    } else {
        ok = false;
    }
    ack(w::kEndOfCommand, ok ? w::kStatusOk : w::kStatusFailed);
    out_.event((ok ? "FILES PUT " : "FILES PUT-FAILED ") + up.terminalPath + " " + std::to_string(up.received));
    upload_.reset();
}

void Client::onEndOfCommand(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    uint32_t status = 0;
    if (!in.u32(status)) return finish("malformed end of command");
    if (!upload_) return finish("end of command without a put");
    // The file is kept only when the host reports status 0, no chunk failed, and exactly the
    // announced number of bytes arrived.
    endUpload(status == 0 && !upload_->failed && upload_->received == upload_->size);
}

void Client::onGet(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    std::string_view name;
    uint8_t compressed = 0;
    if (!in.varBytes(name) || !in.skip(w::kGetOffsetLen) || !in.u8(compressed)) return finish("malformed get");
    // A new get replaces any unfinished download.
    download_.reset();
    auto down = std::make_unique<Download>();
    const auto path = inCurrent(std::string(name));
    const auto host = path ? storePath(t_.root, *path) : std::nullopt;
    struct stat st {};
    if (host) down->fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
    // Opening or stat'ing fails, or the path is not a regular file: the answer is an immediate
    // failed end of command, and no download starts.
    if (down->fd < 0 || ::fstat(down->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sendFrame(w::kEndOfCommand, u32(w::kStatusFailed));
        out_.event("FILES GET-FAILED " + (path ? *path : std::string(name)));
        return;
    }
    down->terminalPath = *path;
    down->size = uint64_t(st.st_size);
    download_ = std::move(down);
}

// room is only checked before each frame, so a frame may overshoot it. With room 10000 and
// chunkSize 32768, one frame of up to 32768 bytes is still sent. An empty file gets its end of
// command on the first call.
void Client::produce(size_t room, uint64_t now) {
    now_ = now;
    while (room > 0 && sending()) {
        Download &down = *download_;
        const uint64_t want = std::min<uint64_t>(t_.chunkSize, down.size - down.sent);
        if (want == 0) {
            sendFrame(w::kEndOfCommand, u32(w::kStatusOk));
            down.endSent = true;
            return;
        }
        // The frame is built around the file's bytes, read straight into it.
        const std::string head = u32(uint32_t(down.sent)) + varLength(uint32_t(want));
        // The header is filled in only after the read succeeds, so the frame's length field
        // matches the data actually read.
        std::string frame(w::kPayloadOffset + head.size() + size_t(want), '\0');
        auto *p = reinterpret_cast<uint8_t *>(frame.data());
        const size_t dataAt = w::kPayloadOffset + head.size();
        const ssize_t k = ::read(down.fd, p + dataAt, size_t(want));
        if (k != ssize_t(want)) {
            // The file shrank under us: the host must not take what came.
            sendFrame(w::kEndOfCommand, u32(w::kStatusFailed));
            down.endSent = true;
            return;
        }
        // The length counts everything after the length field: the type, the offset, the encoded
        // length and the data.
        w::storeLe32(p, uint32_t(frame.size() - w::kLengthFieldSize));
        w::storeLe16(p + w::kTypeOffset, w::kFileData);
        std::memcpy(p + w::kPayloadOffset, head.data(), head.size());
        out_.send(frame);
        down.sent += uint64_t(k);
        // Clamped at zero so that a frame larger than the remaining room ends the loop.
        room = room > size_t(k) ? room - size_t(k) : 0;
        if (!faultDue(down.sent)) continue;
        const Faults::Kind kind = faults_.kind;
        faults_ = {};
        if (kind == Faults::Kind::Abort) {
            out_.event("FILES ABORT " + down.terminalPath);
            // The abort drops the download without an end of command.
            sendFrame(w::kInformation, u8(w::kInfoAbort) + u16(0));
            download_.reset();
        } else if (kind == Faults::Kind::Drop) {
            out_.event("FILES DROP " + down.terminalPath);
            finish("dropped on purpose", true);
        } else if (kind == Faults::Kind::Stall) {
            out_.event("FILES STALL " + down.terminalPath);
            // Only the download stalls here. Reading goes on, and tick() clears the flag once
            // stallEnds_ passes.
            down.stalled = true;
            stallEnds_ = now + Faults::kStallMs;
        }
    }
}

void Client::onEcho(const uint8_t *p, size_t n) {
    w::Reader in(p, n);
    uint32_t id = 0;
    if (!in.u32(id)) return finish("malformed echo");
    sendFrame(w::kEchoResponse, u32(id));
    out_.event("FILES ECHO " + std::to_string(id));
}

// Restarting lastFrameAt_ when a stall ends keeps the stall's own duration from counting as host
// silence.
void Client::tick(uint64_t now) {
    now_ = now;
    if (stallEnds_ != 0 && now >= stallEnds_) {
        stallEnds_ = 0;
        stalled_ = false;
        if (download_) download_->stalled = false;
        lastFrameAt_ = now;
    }
    if (finished_ || !identified_ || idleTimeoutMs_ == 0 || stalled_) return;
    // The idle timeout applies only after identification, while no stall is active and no download
    // is being sent.
    if (now - lastFrameAt_ >= idleTimeoutMs_ && !sending()) finish("the host is silent");
}

// An active stall's end comes first, because tick() must run then to resume the transfer.
std::optional<uint64_t> Client::nextDeadline() const {
    if (finished_) return std::nullopt;
    if (stallEnds_ != 0) return stallEnds_;
    if (!identified_ || idleTimeoutMs_ == 0) return std::nullopt;
    return lastFrameAt_ + idleTimeoutMs_;
}

}  // namespace lxtp3sim
