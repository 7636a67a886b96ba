#include "link/capture.h"

#include "link/ppp_packet.h"
#include "service/log.h"
#include "service/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ryn::ppp {

namespace {

void putLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// PAP Authenticate-Request body: peer-id length, peer-id, password length, password.
constexpr size_t kPapPeerIdLenAt = 0;

}  // namespace

std::array<uint8_t, kPcapFileHeaderLen> pcapFileHeader() {
    std::array<uint8_t, kPcapFileHeaderLen> h{};
    putLe32(h.data(), kPcapMagic);
    putLe16(h.data() + 4, kPcapVersionMajor);
    putLe16(h.data() + 6, kPcapVersionMinor);
    // 8: time zone offset, 12: accuracy, both 0.
    putLe32(h.data() + 16, kPcapSnapLen);
    putLe32(h.data() + 20, kLinkTypePppHdlc);
    return h;
}

void maskPapPassword(uint8_t *frame, size_t length) {
    if (frame == nullptr || length <= kHeaderLen || getShort(frame + 2) != kProtoPap) return;
    uint8_t *packet = frame + kHeaderLen;
    const size_t received = length - kHeaderLen;
    if (received <= kCpCode || packet[kCpCode] != UPAP_AUTHREQ) return;
    uint8_t *const end = frame + length;
    uint8_t *from = packet + (received < kCpHeaderLen ? received : kCpHeaderLen);  // after the header
    ControlPacket request(packet, static_cast<int>(received));
    if (request.valid()) {
        const size_t body = request.bodyLength();
        const uint8_t *b = request.body();
        // The password starts after the peer-id; its own length byte may say
        // anything, so everything from there to the end of the frame goes.
        if (body > kPapPeerIdLenAt && 1 + static_cast<size_t>(b[kPapPeerIdLenAt]) + 1 <= body)
            from = packet + kCpHeaderLen + 1 + b[kPapPeerIdLenAt] + 1;
    }
    if (from < end) std::memset(from, '*', static_cast<size_t>(end - from));
}

CaptureTime realCaptureTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return CaptureTime{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

PcapWriter::PcapWriter(CaptureSink &sink, CaptureClock clock, uint64_t limit, uint64_t existingSize, std::string name)
    : sink_(sink), clock_(clock), limit_(limit), name_(std::move(name)) {
    counts_.bytes = existingSize;
}

bool PcapWriter::begin() {
    AutoLock lock(mutex_);
    if (counts_.bytes != 0) return counts_.state == State::kRecording;
    const auto header = pcapFileHeader();
    if (header.size() > limit_ || !sink_.writeAt(0, header.data(), header.size())) {
        sink_.truncate(0);
        counts_.state = State::kFailed;
        return false;
    }
    counts_.bytes = header.size();
    return true;
}

void PcapWriter::frame(FrameDirection direction, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length == 0) return;
    AutoLock lock(mutex_);
    if (counts_.state != State::kRecording) return;
    const size_t kept = length < kMaxRecorded ? length : kMaxRecorded;
    const size_t recordLen = kPcapRecordHeaderLen + kept;
    if (counts_.bytes + recordLen > limit_) {
        counts_.state = State::kFull;
        RYN_LOG(OBJ_NETWORK, LOG_WARNING,
                "Capture: %s reached its limit of %llu bytes: no more frames are recorded (move it away for a new "
                "capture)",
                name_.c_str(), static_cast<unsigned long long>(limit_));
        return;
    }
    // The time is read under the lock, so records stay in time order.
    const CaptureTime t = clock_();
    uint8_t *r = record_.data();
    putLe32(r + kPcapTsSec, t.seconds);
    putLe32(r + kPcapTsUsec, t.microseconds);
    putLe32(r + kPcapCapLen, static_cast<uint32_t>(kept));
    putLe32(r + kPcapOrigLen, static_cast<uint32_t>(length));
    std::memcpy(r + kPcapRecordHeaderLen, frame, kept);
    maskPapPassword(r + kPcapRecordHeaderLen, kept);
    // One write per frame and no buffer of our own: what the application
    // did before a crash is in the file.
    if (!sink_.writeAt(counts_.bytes, r, recordLen)) {
        const int err = errno;
        sink_.truncate(counts_.bytes);  // the file ends with a whole record
        counts_.state = State::kFailed;
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "Capture: writing %s failed (%s): no more frames are recorded",
                name_.c_str(), strerror(err));
        return;
    }
    counts_.bytes += recordLen;
    ++(direction == FrameDirection::kFromTerminal ? counts_.fromTerminal : counts_.toTerminal);
}

PcapWriter::Counts PcapWriter::counts() const {
    AutoLock lock(mutex_);
    return counts_;
}

// --- The process's capture ----------------------------------------------

namespace {

class FileSink final : public CaptureSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { close(fd_); }
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;
    bool writeAt(uint64_t at, const uint8_t *bytes, size_t length) override {
        return writeAllAt(fd_, bytes, length, static_cast<off_t>(at));
    }
    void truncate(uint64_t size) override { (void)!ftruncate(fd_, static_cast<off_t>(size)); }

private:
    int fd_;
};

struct ProcessCapture {
    ProcessCapture(int fd, uint64_t size, const char *path)
        : path(path), sink(fd), writer(sink, realCaptureTime, kCaptureLimit, size, path) {}
    std::string path;
    FileSink sink;
    PcapWriter writer;
};

// Set and cleared only while no link runs (start and stop of the network
// thread); links read it when they are made.
std::atomic<ProcessCapture *> g_capture{nullptr};

// Why path cannot hold a capture, or "" with fd and the size already in it.
std::string openCaptureFile(const char *path, int &fd, uint64_t &size) {
    OwnFile f = openOwnFile(path);
    if (f.fd < 0) {
        if (f.error == ELOOP) return "it is a symbolic link, which is not followed";
        if (f.error == EPERM) return "it is not a regular file of this user";
        return strerror(f.error);
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        const int err = errno;
        close(f.fd);
        return strerror(err);
    }
    size = static_cast<uint64_t>(st.st_size);
    if (size != 0) {
        std::array<uint8_t, kPcapFileHeaderLen> head{};
        if (size < head.size() || pread(f.fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
            head != pcapFileHeader()) {
            close(f.fd);
            return "it is not a capture written by this library (left as it is)";
        }
    }
    // A capture holds the terminal's traffic: ours alone, also when the
    // file was made by hand beforehand.
    if ((st.st_mode & 077) != 0) (void)!fchmod(f.fd, 0600);
    fd = f.fd;
    return "";
}

}  // namespace

void openProcessCapture() {
    closeProcessCapture();
    // Not for set-user-ID programs: the environment is the caller's.
    const char *path = secure_getenv("RYN_CAPTURE");
    if (path == nullptr || *path == '\0') return;
    int fd = -1;
    uint64_t size = 0;
    std::string why = openCaptureFile(path, fd, size);
    ProcessCapture *c = nullptr;
    if (why.empty()) {
        try {
            c = new ProcessCapture(fd, size, path);  // owns fd from here on
        } catch (...) {
            close(fd);
            why = "out of memory";
        }
    }
    if (c && !c->writer.begin()) {
        why = "the file header could not be written";
        delete c;
        c = nullptr;
    }
    if (!c) {
        // The link runs without a capture.
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "Capture: cannot record the link into %s: %s", path, why.c_str());
        return;
    }
    if (size == 0)
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "Capture: recording the link into %s (at most %llu bytes)", path,
                static_cast<unsigned long long>(kCaptureLimit));
    else
        RYN_LOG(OBJ_NETWORK, LOG_INFO,
                "Capture: recording the link into %s after the %llu bytes already there (at most %llu)", path,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(kCaptureLimit));
    g_capture.store(c);
}

void closeProcessCapture() {
    ProcessCapture *c = g_capture.exchange(nullptr);
    if (!c) return;
    const PcapWriter::Counts n = c->writer.counts();
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "Capture: %llu frames recorded (%llu from the terminal, %llu to it); %s holds %llu bytes",
            static_cast<unsigned long long>(n.fromTerminal + n.toTerminal),
            static_cast<unsigned long long>(n.fromTerminal), static_cast<unsigned long long>(n.toTerminal),
            c->path.c_str(), static_cast<unsigned long long>(n.bytes));
    delete c;
}

FrameTap *processCapture() {
    ProcessCapture *c = g_capture.load();
    return c ? &c->writer : nullptr;
}

}  // namespace ryn::ppp
