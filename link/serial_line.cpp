#include "link/serial_line.h"

#include "link/lcp_link.h"
#include "link/rynsock.h"
#include "service/config.h"
#include "service/log.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

std::atomic<int32_t> sockdtefd{-1};

namespace ryn::link {
namespace {
Mutex g_lineLock;
std::atomic<bool> g_needsFlag{false};

// The transmit queue: a ring of bytes, whole frames in order. Allocated once.
struct TxRing {
    std::array<uint8_t, kLineQueueCapacity> bytes{};
    size_t head = 0;  // next byte to write
    size_t count = 0;
    size_t room() const { return bytes.size() - count; }
    void push(const uint8_t *p, size_t n) {
        size_t tail = (head + count) % bytes.size();
        size_t first = std::min(n, bytes.size() - tail);
        std::memcpy(bytes.data() + tail, p, first);
        std::memcpy(bytes.data(), p + first, n - first);
        count += n;
    }
    // The contiguous run at the head.
    const uint8_t *front(size_t *n) const {
        *n = std::min(count, bytes.size() - head);
        return bytes.data() + head;
    }
    void pop(size_t n) {
        head = (head + n) % bytes.size();
        count -= n;
        if (count == 0) head = 0;
    }
    void clear() { head = count = 0; }
};
TxRing g_tx RYN_GUARDED_BY(g_lineLock);
std::atomic<size_t> g_txQueued{0};

const LineSysCalls kRealCalls{
    [](int fd, const void *b, size_t n) { return ::write(fd, b, n); },
    [](int fd, void *b, size_t n) { return ::read(fd, b, n); },
    [](pollfd *f, nfds_t n, int t) { return ::poll(f, n, t); },
};
std::atomic<const LineSysCalls *> g_calls{&kRealCalls};

const LineSysCalls &calls() { return *g_calls.load(std::memory_order_acquire); }

// Sleeps about ms milliseconds, returning early once a stop is requested.
void pauseUnlessExit(int ms) {
    for (int slept = 0; slept < ms && GlobalExit.load() == 0; slept += 50) usleep(50 * 1000);
}

void closeLocked() RYN_REQUIRES(g_lineLock) {
    int fd = sockdtefd.exchange(-1);
    if (fd >= 0) ::close(fd);
    g_tx.clear();
    g_txQueued = 0;
}

void logWriteError(int err) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "SendToDteSock ret < 0 errno=%d - %s ", err, strerror(err));
}

// Writes what the line takes now; the bytes written. *err is the error
// number of a failure other than a full line (0 when none).
size_t writeNow(int fd, const uint8_t *p, size_t n, int *err) {
    size_t done = 0;
    *err = 0;
    while (done < n) {
        ssize_t w = calls().write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) *err = errno;
        break;  // an error, or the line is full for now
    }
    return done;
}

// Writes the queue's head while the line takes it. REQUIRES: the line open.
void flushLocked(int fd) RYN_REQUIRES(g_lineLock) {
    while (g_tx.count > 0) {
        size_t n = 0;
        const uint8_t *p = g_tx.front(&n);
        int err = 0;
        size_t w = writeNow(fd, p, n, &err);
        if (err != 0) {
            // The line failed under a queued frame: the rest is lost, and
            // the next frame must start with a flag.
            logWriteError(err);
            g_tx.clear();
            g_needsFlag.store(true);
            break;
        }
        g_tx.pop(w);
        if (w < n) break;
    }
    g_txQueued = g_tx.count;
}

bool configureRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}
}  // namespace

Mutex &lineLock() RYN_RETURN_CAPABILITY(g_lineLock) { return g_lineLock; }
bool lineNeedsFlag() { return g_needsFlag.load(); }
void clearLineNeedsFlag() { g_needsFlag.store(false); }

std::string_view devicePathFromActivation(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, text.find(';'));
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view rest = text.substr(eq + 1);
    return rest.substr(0, rest.find('='));
}

int sendLocked(const void *bytes, size_t length) {
    g_lineLock.assertHeld();
    int fd = sockdtefd.load();
    if (fd < 0) return 0;
    const auto *p = static_cast<const uint8_t *>(bytes);
    // Frames queued before this one go first.
    if (g_tx.count > 0) flushLocked(fd);
    size_t done = 0;
    if (g_tx.count == 0) {
        int err = 0;
        done = writeNow(fd, p, length, &err);
        if (err != 0) {
            logWriteError(err);
            if (done > 0) g_needsFlag.store(true);  // the frame is cut
            return 0;
        }
    }
    if (done < length) {
        if (length - done > g_tx.room()) {
            // Nothing of it was written (the queue was not empty, or it was
            // and the line took nothing): refused whole, never cut.
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "SendToDteSock ret < 0 errno=%d - %s ", EAGAIN, strerror(EAGAIN));
            return 0;
        }
        g_tx.push(p + done, length - done);
        g_txQueued = g_tx.count;
        wakeNetworkThread();  // it writes the rest once the line has room
    }
    return 1;
}

void flushLine() {
    AutoLock lock(g_lineLock);
    int fd = sockdtefd.load();
    if (fd >= 0 && g_tx.count > 0) flushLocked(fd);
}

size_t lineQueued() { return g_txQueued.load(); }

void setLineSysCallsForTesting(const LineSysCalls *c) { g_calls.store(c ? c : &kRealCalls, std::memory_order_release); }

void adoptLineForTesting(int fd) {
    AutoLock lock(g_lineLock);
    closeLocked();
    sockdtefd.store(fd);
    g_needsFlag.store(false);
}

}  // namespace ryn::link

using namespace ryn::link;

int InitDTEsock() {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock ");
    std::string path = ryn::config::activationFilePath();
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock homedir=%s", path.c_str());
    int cfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never hang on a FIFO
    if (cfd < 0) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR,
                "rynsock: no terminal selected, launch Kestova application and select a terminal ");
        pauseUnlessExit(1000);
        return 0;
    }
    char text[101] = {};
    size_t got = 0;
    while (got < 100) {
        ssize_t n = ::read(cfd, text + got, 100 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(cfd);
    text[got] = '\0';
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock get companion: %s", text);
    std::string device(devicePathFromActivation(std::string_view(text, got)));
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock com=%s", device.c_str());

    int fd = device.empty() ? -1 : ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (!isatty(fd) || !configureRaw(fd))) {
        // Not a terminal device (or it refuses the settings): not our line.
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock terminal=%d", -1);
        pauseUnlessExit(1000);
        return 0;
    }
    LcpEchoActivate(true);
    {
        AutoLock lock(g_lineLock);
        closeLocked();  // never leak a descriptor, even if misused
        sockdtefd.store(fd);
        clearLineNeedsFlag();
    }
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "InitDTESock terminal=%d", fd);
    return 1;
}

int SendToDteSock(const void *bytes, size_t length) {
    AutoLock lock(g_lineLock);
    return sendLocked(bytes, length);
}

int RcvFromDteSock(void *buffer, size_t size) {
    AutoLock lock(g_lineLock);
    int fd = sockdtefd.load();
    if (fd < 0) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "RcvFromDteSock sockdtefd not initialize");
        return -1;
    }
    ssize_t n;
    do {
        n = calls().read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) {
        int err = errno;
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "RcvFromDteSock ret < 0 errno=%d - %s ", err, strerror(err));
    } else {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "RcvFromDteSock %d close(sockdtefd)", 0);
    }
    closeLocked();
    return -1;
}

void StopDTEsock() {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "StopDTEsock ");
    AutoLock lock(g_lineLock);
    closeLocked();
}

int WaitStrFromDte(const char *pattern, int seconds) {
    int polls = seconds * 10;
    if (polls <= 0 || pattern == nullptr) return 0;
    const size_t patLen = strlen(pattern);
    // 256 bytes including the terminator, which always has its place.
    char window[256] = {};
    size_t held = 0;
    for (int i = 0; i < polls; ++i) {
        if (GlobalExit.load() != 0) return 0;
        int n = RcvFromDteSock(window + held, sizeof window - 1 - held);
        if (n < 0) {
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "WaitStrFromDte %d < 0", n);
            return -1;
        }
        if (n > 0) {
            for (size_t k = held; k < held + static_cast<size_t>(n); ++k) {
                unsigned char c = static_cast<unsigned char>(window[k]);
                if (c == '%' || c < 0x20) window[k] = ' ';
            }
            held += static_cast<size_t>(n);
            window[held] = '\0';
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "WaitStrFromDte %d > 0", n);
        }
        if (patLen <= held && strstr(window, pattern) != nullptr) {
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "WaitStrFromDte : %s", window);
            return 1;
        }
        if (held > patLen) {
            // Keep the tail so a pattern cut across two reads is still found.
            memmove(window, window + held - patLen, patLen);
            held = patLen;
            window[held] = '\0';
        }
        // Wait for the next bytes, at most one poll period.
        int fd = sockdtefd.load();
        if (fd < 0) continue;
        pollfd pfd{fd, POLLIN, 0};
        calls().poll(&pfd, 1, 100);
    }
    return 0;
}
