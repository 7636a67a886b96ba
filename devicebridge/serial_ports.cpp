#include "devicebridge/serial_ports.h"

#include "service/activation_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace RynBridge {
namespace {

// A sysfs attribute's text without its trailing line end; nothing when it
// is missing or not a regular file (a FIFO in a fake tree must not hang us).
std::optional<std::string> readAttribute(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(kMaxAttribute, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = read(fd, text.data() + got, text.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

std::string resolved(const std::string &path) {
    std::unique_ptr<char, void (*)(void *)> p(realpath(path.c_str(), nullptr), free);
    return p ? std::string(p.get()) : std::string();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The last component of the symbolic link `dir`/subsystem ("usb" for USB
// devices and interfaces); the link's target need not exist.
std::string subsystemOf(const std::string &dir) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string_view t(target, static_cast<size_t>(n));
    size_t slash = t.rfind('/');
    return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

struct UsbAncestry {
    bool found = false;
    std::string deviceDir;  // the USB device (not the interface); may be empty
};

// Walks from the tty's device up to the file system root looking for a
// "usb" ancestor; the first one with "idVendor" is the USB device itself.
UsbAncestry usbAncestry(std::string dir) {
    UsbAncestry a;
    for (int depth = 0; depth < 64 && dir.size() > 1; ++depth) {
        if (subsystemOf(dir) == "usb") {
            a.found = true;
            if (exists(dir + "/idVendor")) {
                a.deviceDir = dir;
                break;
            }
        }
        dir.resize(std::max<size_t>(dir.rfind('/'), 1));
    }
    return a;
}

std::string usbDescription(const UsbAncestry &a, const std::string &name) {
    std::string text;
    if (!a.deviceDir.empty()) {
        for (const char *attr : {"manufacturer", "product"}) {
            std::optional<std::string> v = readAttribute(a.deviceDir + "/" + attr);
            if (!v || v->empty()) continue;
            if (!text.empty()) text += ' ';
            text += *v;
        }
    }
    return text.empty() ? name : text;
}

// Kernel tty names are letters, digits and a few marks; anything else (a
// ":" would split the device string, a "/" is no name) is not a port.
bool plainName(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Natural order: the name's text part, then its trailing number.
bool naturalLess(const std::string &a, const std::string &b) {
    auto split = [](const std::string &s) {
        size_t d = s.size();
        while (d > 0 && s[d - 1] >= '0' && s[d - 1] <= '9') --d;
        std::string_view digits(s.data() + d, s.size() - d);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        return std::make_tuple(std::string_view(s.data(), d), digits.size(), digits);
    };
    auto ka = split(a), kb = split(b);
    if (ka != kb) return ka < kb;
    return a < b;
}

}  // namespace

std::string cleanDescription(std::string_view text, size_t limit) {
    std::string out(text.substr(0, limit));
    for (char &c : out)
        if (c < 0x20 || c > 0x7e || c == ':') c = '?';
    return out;
}

std::optional<std::vector<SerialPort>> scanSerialPorts(const std::string &sysfsRoot) {
    const std::string classDir = sysfsRoot + "/class/tty";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(classDir.c_str()), closedir);
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (plainName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<SerialPort> ports;
    for (const std::string &name : names) {
        const std::string entry = classDir + "/" + name;
        const std::string device = resolved(entry + "/device");
        if (device.empty()) continue;  // no hardware behind it
        SerialPort p{PortKind::Usb, "/dev/" + name, {}};
        const UsbAncestry usb = usbAncestry(device);
        if (usb.found) {
            p.description = usbDescription(usb, name);
        } else if (startsWith(name, "ttyS")) {
            int32_t uart = 0;
            std::optional<std::string> type = readAttribute(entry + "/type");
            if (!type || !ryn::config::parseDecimal32(*type, uart) || uart == 0) continue;
            p.kind = PortKind::Rs232;
            p.description = "RS232 port " + name;
        } else {
            continue;
        }
        p.description = cleanDescription(p.description, std::string::npos);
        ports.push_back(std::move(p));
    }
    return ports;
}

}  // namespace RynBridge
