/*
 * Follows how far a file transfer made inside this process has come, and formats the count as a
 * one-line text bar. TransferWatch scans /proc/self/fd for a descriptor whose link target is the
 * watched file, or a file directly inside the watched directory, with a fitting access mode taken
 * from /proc/self/fdinfo. bytes() rechecks the found descriptor on every call. The count is the
 * descriptor's read position for an upload and its file size for a download. progressLine and
 * humanBytes turn the count into the bar's fixed layout.
 */
#include "tools/ryn/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace ryncli {

namespace {

std::string canonical(const std::string &path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved, for example one that does not exist, is kept as given, so a
    // match then needs the link target spelled the same way.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// What /proc/self/fdinfo says of a descriptor: "pos" and "flags" (octal).
bool fdInfo(int fd, uint64_t &pos, unsigned &flags) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    bool havePos = false, haveFlags = false;
    // Each key ends in ':'. The flags are printed in octal, so the stream reads that one field
    // with std::oct and then switches back; the rest of any other key's line is skipped.
    for (std::string key; in >> key;) {
        if (key == "pos:") havePos = bool(in >> pos);
        else if (key == "flags:") haveFlags = bool(in >> std::oct >> flags >> std::dec);
        else in.ignore(1 << 16, '\n');
    }
    return havePos && haveFlags;
}

}  // namespace

TransferWatch TransferWatch::reading(const std::string &file) { return TransferWatch(canonical(file), false); }

TransferWatch TransferWatch::writingInto(const std::string &directory) {
    std::string d = canonical(directory);
    // The trailing '/' makes the prefix test in matches accept only entries inside this directory,
    // not a sibling name that merely starts with the same text.
    if (d.empty() || d.back() != '/') d += '/';
    return TransferWatch(d, true);
}

bool TransferWatch::matches(int fd) const {
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate what it writes, so n bounds the text, and one byte is left
    // spare.
    const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string target(link, size_t(n));
    uint64_t pos = 0;
    unsigned flags = 0;
    if (!fdInfo(fd, pos, flags)) return false;
    const unsigned mode = flags & O_ACCMODE;
    // A download needs write or read-write access, and its target must begin with the directory,
    // be longer than it and contain no further '/', which excludes files in subdirectories.
    if (writing_) {
        // A file directly in the directory, open for writing.
        return mode != O_RDONLY && target.size() > target_.size() && target.compare(0, target_.size(), target_) == 0 &&
               target.find('/', target_.size()) == std::string::npos;
    }
    return mode != O_WRONLY && target == target_;
}

uint64_t TransferWatch::measure(int fd) const {
    if (writing_) {
        struct stat st {};
        // For a download the count is the file's current size; it is 0 when fstat fails.
        return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    uint64_t pos = 0;
    unsigned flags = 0;
    return fdInfo(fd, pos, flags) ? pos : 0;
}

uint64_t TransferWatch::bytes() {
    // The cached descriptor is checked again on each call, since it may have been closed and its
    // number reused for another file.
    if (fd_ < 0 || !matches(fd_)) {
        fd_ = -1;
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
        if (!dir) return last_;
        // The directory stream's own descriptor appears in the listing and is skipped.
        const int own = dirfd(dir.get());
        while (const dirent *e = readdir(dir.get())) {
            char *end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            // Entries that are not whole decimal numbers, such as . and .., are skipped.
            if (end == e->d_name || *end != '\0' || fd == own) continue;
            if (matches(int(fd))) {
                fd_ = int(fd);
                break;
            }
        }
        // When nothing matches, the last count is returned unchanged, which is 0 before the first
        // match.
        if (fd_ < 0) return last_;
    }
    // std::max keeps the count from going back, for instance when a different descriptor with a
    // smaller position or size is matched.
    last_ = std::max(last_, measure(fd_));
    return last_;
}

std::string humanBytes(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    // Example: 2726297 bytes is divided twice to about 2.6, giving "2.6 MiB"; GiB is the largest
    // unit used.
    while (bytes >= 1024 && u < 3) {
        bytes /= 1024;
        ++u;
    }
    char text[32];
    if (u == 0)
        snprintf(text, sizeof text, "%.0f B", bytes);
    else
        snprintf(text, sizeof text, "%.1f %s", bytes, units[u]);
    return text;
}

std::string progressLine(uint64_t done, uint64_t total, double seconds, int width) {
    done = std::min(done, total);
    // A total of zero counts as finished: 100% and a full bar.
    const int percent = total ? int(done * 100 / total) : 100;
    std::string tail = "  " + humanBytes(double(done)) + " / " + humanBytes(double(total));
    if (seconds > 0.5) tail += "  " + humanBytes(double(done) / seconds) + "/s";
    char head[8];
    snprintf(head, sizeof head, "%3d%% ", percent);
    // The bar takes what is left of the line, 10 to 40 columns.
    const int room = width - 1 - int(sizeof "100% []" - 1) - int(tail.size());
    // Example: width 80 with a 26-character tail leaves 80 - 1 - 7 - 26 = 46 columns, which is
    // clamped to 40 cells.
    const int cells = std::clamp(room, 10, 40);
    // Example: with 40 cells and 1.1 MiB of 2.6 MiB done, 40 * done / total rounds down to 16
    // filled cells.
    const int filled = total ? int(uint64_t(cells) * done / total) : cells;
    std::string line = head;
    line += '[';
    line += std::string(size_t(filled), '#');
    line += std::string(size_t(cells - filled), ' ');
    line += ']';
    line += tail;
    return line;
}

}  // namespace ryncli
