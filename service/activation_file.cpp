/*
 * Locates, reads and decodes the activation file, whose text is Key=value pairs separated by ';'.
 * The home directory comes from RYN_HOME or else the password database. readActivationFile loads a
 * regular file whole, activationPairs splits its text, and decodeActivation copies the known keys
 * into a CompanionInfo. Each refused value sets one bit in the result.
 */
#include "service/activation_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ryn::config {

std::string homeDirectory() {
    const char *override = getenv("RYN_HOME");
    if (override && *override) return override;
    // sysconf may return -1 when no limit is known; 16384 bytes is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd *result = nullptr;
    // The buffer doubles while getpwuid_r reports ERANGE, stopping once it is at least 1 MiB; no
    // entry gives an empty path.
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return result && result->pw_dir ? result->pw_dir : "";
}

std::string activationFolderPath(const std::string &home) { return home + "/" + kActivationFolder; }
std::string activationFolderPath() { return activationFolderPath(homeDirectory()); }

std::string activationFilePath(const std::string &home) { return activationFolderPath(home) + "/" + kActivationFile; }
std::string activationFilePath() { return activationFilePath(homeDirectory()); }

ActivationPairs activationPairs(std::string_view text) {
    ActivationPairs pairs;
    std::string_view remaining = text;
    for (;;) {
        // Example: "Name=A;Type=2" gives Name → A and Type → 2. A last value without ';' runs to
        // the end of the text, and trailing text with no '=' is ignored.
        size_t eq = remaining.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view key = remaining.substr(0, eq);
        std::string_view rest = remaining.substr(eq + 1);
        size_t semi = rest.find(';');
        pairs.emplace(key, rest.substr(0, semi));  // an existing key keeps its first value
        remaining = semi == std::string_view::npos ? rest : rest.substr(semi + 1);
    }
    return pairs;
}

// Leading whitespace (space, tab through carriage return) and one sign are accepted; text after
// the digits is ignored.
bool parseDecimal32(std::string_view v, int32_t &out) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (v[i] - '0');
        // value may reach INT32_MAX + 1 so that -2147483648 parses; beyond that, parsing stops
        // long before int64 could overflow.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    // +2147483648 is refused here.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
}

namespace {

bool copyBounded(std::string_view v, char *dst, size_t capacity) {
    // capacity counts the terminating NUL: a 16-byte field takes at most 15 characters.
    if (v.size() > capacity - 1) return false;
    memcpy(dst, v.data(), v.size());
    dst[v.size()] = '\0';
    return true;
}

}  // namespace

unsigned decodeActivation(std::string_view text, CompanionInfo &info) {
    // Fields absent from the text keep these defaults, and a refused value leaves its field as
    // reset here. Unknown keys are ignored.
    info = CompanionInfo{};
    unsigned refused = 0;
    for (const auto &[key, value] : activationPairs(text)) {
        if (key == "Name") {
            if (!copyBounded(value, info.name, sizeof info.name)) refused |= kRefusedName;
        } else if (key == "AddrMAC") {
            if (!copyBounded(value, info.addrMAC, sizeof info.addrMAC)) refused |= kRefusedAddrMAC;
        } else if (key == "AddrIP") {
            if (!copyBounded(value, info.addrIP, sizeof info.addrIP)) refused |= kRefusedAddrIP;
        } else if (key == "UseSsl") {
            if (!parseDecimal32(value, info.useSsl)) refused |= kRefusedUseSsl;
        } else if (key == "Type") {
            if (!parseDecimal32(value, info.type)) refused |= kRefusedType;
        }
    }
    return refused;
}

bool readActivationFile(const std::string &path, std::string &text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never hang on a FIFO
    if (fd < 0) return false;
    bool ok = false;
    struct stat st {};
    // Only a regular file of at most kMaxActivationFile bytes is read; its size is taken from
    // fstat on the open descriptor.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxActivationFile) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t r = read(fd, text.data() + got, text.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // The text ends where reading stopped (end of file or a failed read), and the call still
        // returns true.
        text.resize(got);
        ok = true;
    }
    close(fd);
    return ok;
}

}  // namespace ryn::config
