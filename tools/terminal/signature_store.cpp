/*
 * Writes a signature bitmap to one file, retrying interrupted and partial writes until every byte
 * is out, and reports the outcome as text. It also parses the "WxH" area argument.
 */
#include "tools/terminal/signature_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace simterm {

std::string storeSignatureFile(const std::string &path, const std::string &bitmap) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::string("not-saved ") + std::strerror(errno);
    size_t done = 0;
    while (done < bitmap.size()) {
        const ssize_t n = ::write(fd, bitmap.data() + done, bitmap.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 counts as a failure, so the loop cannot spin. errno is read before
        // close() can change it.
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return "not-saved " + why;
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) return std::string("not-saved ") + std::strerror(errno);
    return "saved " + path;
}

bool parseArea(const std::string &text, uint16_t &width, uint16_t &height) {
    const size_t x = text.find('x');
    if (x == std::string::npos) return false;
    auto number = [](const std::string &t, uint16_t &out) {
        // At most five digits, so strtoul cannot overflow before the range check. "300x100" splits
        // at the first 'x'; "300x100x2" fails because "100x2" holds a non-digit.
        if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long v = std::strtoul(t.c_str(), nullptr, 10);
        if (v == 0 || v > 65535) return false;
        out = uint16_t(v);
        return true;
    };
    return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

}  // namespace simterm
