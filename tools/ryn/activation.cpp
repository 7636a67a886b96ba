/*
 * Reads and writes the activated-terminal file that ryn shares with the service. The home
 * directory comes from RYN_HOME or the password database. A bounded read of a regular file is
 * split into key/value pairs, which readActivation turns into an Activation, rejecting over-long
 * or missing fields. The check functions vet user values before writing. writeActivation writes
 * activationText into a temporary file inside the folder, which is opened without following links.
 * It syncs that file and renames it over the old one, so a reader sees either the old text or the
 * new one.
 */
#include "tools/ryn/activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace ryncli {

namespace {

constexpr char kFolder[] = ".CalvorinKestova";
constexpr char kFile[] = "KestovaLinux.txt";
constexpr size_t kMaxFile = 64 * 1024;
constexpr size_t kMaxAddress = 19;

// The pairs as the service reads them: the key ends at the first "=", the
// value at the next ";"; the first occurrence of a key counts.
std::map<std::string, std::string> pairs(std::string_view text) {
    std::map<std::string, std::string> out;
    // Each pass takes the key up to the next '=' and the value up to the following ';'. For
    // example, "Name=/dev/ttyACM0;Type=0" gives Name and then Type. The last value has no ';', so
    // text becomes "0", which holds no '=', and the loop ends.
    for (size_t eq; (eq = text.find('=')) != std::string_view::npos;) {
        std::string_view key = text.substr(0, eq), rest = text.substr(eq + 1);
        const size_t semi = rest.find(';');
        // emplace leaves an existing key alone, so a repeated key keeps its first value.
        out.emplace(std::string(key), std::string(rest.substr(0, semi)));
        text = semi == std::string_view::npos ? rest : rest.substr(semi + 1);
    }
    return out;
}

bool readSmallFile(const std::string &path, std::string &text, std::string &problem) {
    // O_NONBLOCK keeps open from waiting when the path is a FIFO; fstat below then rejects
    // anything that is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem = errno == ENOENT ? "no activated terminal: " + path + " does not exist"
                                  : "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // Files over 64 KiB are refused before any read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
        close(fd);
        problem = path + " is not a small regular file";
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFile) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

bool plainText(const std::string &v) {
    for (unsigned char c : v)
        if (c == ';' || c == '=' || c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string homeDirectory() {
    const char *env = getenv("RYN_HOME");
    // An empty RYN_HOME counts as unset.
    if (env && *env) return env;
    const passwd *pw = getpwuid(getuid());
    // Returns "" when the user has no password entry.
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string activationFile() { return homeDirectory() + "/" + kFolder + "/" + kFile; }

std::optional<Activation> readActivation(std::string &problem) {
    std::string text;
    if (!readSmallFile(activationFile(), text, problem)) return std::nullopt;
    const auto p = pairs(text);
    auto value = [&](const char *key) {
        auto it = p.find(key);
        // A missing key reads as "".
        return it == p.end() ? std::string() : it->second;
    };
    Activation a;
    a.name = value("Name");
    a.address = value("AddrIP");
    // atoi gives 0 for a missing or non-numeric Type, and 0 means a serial terminal.
    a.type = atoi(value("Type").c_str());
    a.tls = atoi(value("UseSsl").c_str()) != 0;
    if (a.name.size() > kMaxName || a.address.size() > kMaxAddress) {
        problem = activationFile() + " holds a name or address too long for the service";
        return std::nullopt;
    }
    // A LAN terminal (Type 3) must have AddrIP; any other type must have Name, its device.
    if (a.ip() ? a.address.empty() : a.name.empty()) {
        problem = activationFile() + " names no terminal" + (a.ip() ? " address (AddrIP)" : " device (Name)");
        return std::nullopt;
    }
    return a;
}

std::string checkDevicePath(const std::string &path) {
    if (path.empty() || path[0] != '/') return "the device must be an absolute path, such as /dev/ttyACM0";
    if (path.size() > kMaxDevicePath) return "the device path is longer than 94 bytes";
    if (!plainText(path)) return "the device path may not hold ';', '=' or control characters";
    return "";
}

std::string checkIpv4(const std::string &address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return "'" + address + "' is not an IPv4 address";
    return "";
}

std::string checkName(const std::string &name) {
    if (name.size() > kMaxName) return "the name is longer than 247 bytes";
    if (!plainText(name)) return "the name may not hold ';', '=' or control characters";
    return "";
}

std::string activationText(const Activation &a) {
    if (a.ip())
        return "Type=3;AddrIP=" + a.address + ";Name=" + a.name + ";UseSsl=" + (a.tls ? "1" : "0");
    return "Name=" + a.name + ";Type=" + std::to_string(a.type);
}

bool writeActivation(const Activation &a, std::string &error) {
    const std::string home = homeDirectory();
    if (home.empty()) {
        error = "no home directory for this user";
        return false;
    }
    const std::string folder = home + "/" + kFolder;
    // An existing folder is accepted as it is; the O_NOFOLLOW open below still refuses a symbolic
    // link there.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + strerror(errno);
        return false;
    }
    // The folder itself, not a link planted in its place.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = "cannot open " + folder + ": " + strerror(errno);
        return false;
    }
    // A hidden name tied to this process id, so concurrent runs do not write the same temporary
    // file.
    const std::string temporary = std::string(".") + kFile + ".ryn-" + std::to_string(getpid());
    const std::string text = activationText(a);
    unlinkat(dir, temporary.c_str(), 0);  // left over by an earlier run of this pid
    // O_EXCL together with O_NOFOLLOW creates a fresh file and never writes through whatever else
    // is at that name.
    const int fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Keeps the errno of open, write or fsync before close can change it; it is reported when open
    // failed.
    const int savedErrno = errno;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    // The rename happens only after the write, the fsync and the close have all succeeded.
    ok = ok && renameat(dir, temporary.c_str(), dir, kFile) == 0;
    if (!ok) {
        error = "cannot write " + folder + "/" + kFile + ": " + strerror(fd < 0 ? savedErrno : errno);
        // On failure the temporary file is removed, leaving the old activation in place.
        unlinkat(dir, temporary.c_str(), 0);
    } else {
        // Syncing the folder makes the rename itself durable.
        fsync(dir);
    }
    close(dir);
    return ok;
}

}  // namespace ryncli
