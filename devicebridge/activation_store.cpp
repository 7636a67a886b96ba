/*
 * Keeps the activated terminal in the service's activation file. writeActivation checks the port,
 * builds the "Name=...;Type=..." text and opens the activation folder. It then writes a randomly
 * named temporary file beside the target and renames it over the file. readActivation goes through
 * the service's own reader and decoder. The Fd guard closes each descriptor on every early return,
 * and release() hands one over when the caller needs close's result or must return the descriptor.
 */
#include "devicebridge/activation_store.h"

#include "service/activation_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace RynBridge {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Gives up ownership so the destructor no longer closes the descriptor; openFolder uses this
    // to return its folder, and writeActivation uses it to check close's own result.
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Loops because write may take fewer bytes than asked. EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The activation folder, opened without following a link; created with mode
// 0700 when missing.
int openFolder(const std::string &home) {
    const std::string folder = ryn::config::activationFolderPath(home);
    // EEXIST means the folder is already there; any other mkdir error, such as a missing home,
    // gives -1. `created` records whether this call made the folder, for the fchmod below.
    const bool created = mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return -1;
    // O_NOFOLLOW makes open fail when the folder itself is a symbolic link, and O_DIRECTORY makes
    // it fail when the path is not a folder.
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    // The umask may have taken bits we need, or left some we do not want.
    if (created && fchmod(dir.get(), 0700) != 0) return -1;
    return dir.release();
}

// A fresh temporary file in the folder: its name and an open descriptor.
int createTemporary(int dir, std::string &name) {
    // Up to 16 tries: a name already taken (EEXIST) draws new random bytes, while any other open
    // error or a short getrandom gives -1 at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        char suffix[2 * sizeof random + 1];
        // Each byte becomes two hex digits, so the suffix is 12 characters plus the NUL; a byte
        // 0x0a gives "0a".
        for (size_t i = 0; i < sizeof random; ++i) snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        name = std::string(".") + ryn::config::kActivationFile + "." + suffix;
        int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool isActivatablePort(std::string_view port) {
    // The length is checked before the characters: "/dev/ttyUSB0" passes, while "dev/ttyUSB0" (not
    // absolute) and "/dev/a;b" fail.
    if (port.empty() || port.size() > kMaxActivatedPort || port[0] != '/') return false;
    for (char c : port)
        if (c == ';' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool writeActivation(std::string_view port, int32_t type) {
    const std::string home = ryn::config::homeDirectory();
    if (home.empty() || !isActivatablePort(port)) return false;
    const std::string content = "Name=" + std::string(port) + ";Type=" + std::to_string(type);
    Fd dir(openFolder(home));
    if (dir.get() < 0) return false;
    std::string temporary;
    Fd file(createTemporary(dir.get(), temporary));
    if (file.get() < 0) return false;
    // The data is flushed before close, and close's result counts too. The rename below runs only
    // when every step so far succeeded.
    bool ok = writeAll(file.get(), content) && fsync(file.get()) == 0;
    ok = close(file.release()) == 0 && ok;
    ok = ok && renameat(dir.get(), temporary.c_str(), dir.get(), ryn::config::kActivationFile) == 0;
    // On any failure the temporary file is removed and the existing activation file is left as it
    // was.
    if (!ok) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    fsync(dir.get());  // the rename itself survives a crash
    return true;
}

std::optional<Activation> readActivation() {
    const std::string home = ryn::config::homeDirectory();
    if (home.empty()) return std::nullopt;
    std::string text;
    if (!ryn::config::readActivationFile(ryn::config::activationFilePath(home), text)) return std::nullopt;
    ryn::config::CompanionInfo info;
    if (ryn::config::decodeActivation(text, info) != 0) return std::nullopt;
    Activation a{info.name, info.type};
    // Only an IP terminal without a Name falls back to its AddrIP; any other type without a name
    // gives nothing.
    if (a.name.empty() && info.type == ryn::config::kCompanionIp) a.name = info.addrIP;
    if (a.name.empty()) return std::nullopt;
    return a;
}

}  // namespace RynBridge
