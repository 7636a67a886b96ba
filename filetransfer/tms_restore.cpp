// The update session's saved management parameters: the terminal
// operations it uses, and the restore file that survives a crash.
#include "filetransfer/tms.h"

#include "service/config.h"
#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ryn::filesharing {

namespace {

// Null means tmsAccess() hands out terminalTmsAccess(). tmsAccess() copies the pointed-to struct
// on each call, so a test's struct must stay alive for as long as it is set.
std::atomic<const TmsAccess *> g_testAccess{nullptr};

// Field limits of the parameter texts (those of the read buffers).
constexpr size_t kMaxAddress = 299, kMaxPort = 19, kMaxIdentifier = 19, kMaxProfile = 11;
// Largest restore file readOwnFile accepts. The four field limits plus keys, '=' and newlines come
// to 384 bytes, well under this.
constexpr size_t kMaxFile = 1024;

// Ties one key of the file to a TmsParameters member and its length limit. The order of kFields is
// the order written and the index into loadTmsRestore's seen flags.
struct Field {
    const char *key;
    std::string TmsParameters::*member;
    size_t max;
};
constexpr Field kFields[] = {
    {"Address", &TmsParameters::address, kMaxAddress},
    {"Port", &TmsParameters::port, kMaxPort},
    {"Identifier", &TmsParameters::identifier, kMaxIdentifier},
    {"Profile", &TmsParameters::profile, kMaxProfile},
};

// A newline or carriage return would break the key=value line format. The three-byte view makes
// NUL one of the rejected bytes too.
bool storable(const std::string &value, size_t max) {
    return value.size() <= max && value.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

// A write of 0 bytes counts as failure so the loop cannot spin forever. An EINTR write is retried.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The file's bytes when it is this user's own small regular file (no
// symbolic link followed).
std::optional<std::string> readOwnFile(const std::string &path) {
    // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps a FIFO there
    // from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size >= 0 &&
        size_t(st.st_size) <= kMaxFile) {
        text.emplace(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < text->size()) {
            const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // A short read keeps only the bytes got. The loader then refuses the text if a field is
        // missing.
        text->resize(got);
    }
    ::close(fd);
    // Empty when any check failed. An empty file gives an empty string, which the loader refuses
    // for lacking every key.
    return text;
}

}  // namespace

void setTmsAccessForTesting(const TmsAccess *access) { g_testAccess.store(access); }

TmsAccess tmsAccess() {
    const TmsAccess *test = g_testAccess.load();
    return test ? *test : terminalTmsAccess();
}

std::string tmsRestorePath() { return config::activationFolderPath() + "/KestovaFileSharingTMS.txt"; }

bool saveTmsRestore(const TmsParameters &p) {
    std::string text;
    for (const Field &f : kFields) {
        const std::string &value = p.*f.member;
        if (!storable(value, f.max)) return false;
        text += std::string(f.key) + "=" + value + "\n";
    }
    const std::string path = tmsRestorePath();
    // Only the last directory level is created. An existing one is accepted as is.
    const std::string directory = path.substr(0, path.rfind('/'));
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "Cannot create %s: %s", directory.c_str(), strerror(errno));
        return false;
    }
    // Written whole under a fresh name, then renamed: a crash leaves the
    // old file or the new one, never half of one.
    std::string temporary = path + ".XXXXXX";
    // mkostemp fills in the X's and creates the file exclusively. fchmod then sets 0600 whatever
    // the umask gave.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "Cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // fsync comes before the rename so that the new name never points at data not yet on disk.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        RYN_LOG(OBJ_FILESHARING, LOG_ERROR, "Cannot write %s: %s", path.c_str(), strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Lines without '=' and unknown keys are skipped, and a repeated key keeps its last value. For
// example, "Port=8443" sets port to "8443", while "Port=" sets an empty port that still counts as
// seen.
std::optional<TmsParameters> loadTmsRestore() {
    const std::optional<std::string> text = readOwnFile(tmsRestorePath());
    if (!text) return std::nullopt;
    TmsParameters p;
    bool seen[std::size(kFields)] = {};
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        for (size_t i = 0; i < std::size(kFields); ++i) {
            // The key is the whole text before the first '=', so "Identifier=a=b" gives the
            // identifier "a=b".
            if (line.substr(0, eq) != kFields[i].key) continue;
            const std::string_view value = line.substr(eq + 1);
            // One bad value refuses the whole file, not just that field.
            if (value.size() > kFields[i].max || value.find_first_of(std::string_view("\r\0", 2)) != value.npos)
                return std::nullopt;
            p.*kFields[i].member = std::string(value);
            seen[i] = true;
        }
    }
    for (bool s : seen)
        if (!s) return std::nullopt;
    return p;
}

// The unlink result is ignored, so clearing when no file exists does nothing.
void clearTmsRestore() { ::unlink(tmsRestorePath().c_str()); }

}  // namespace ryn::filesharing
