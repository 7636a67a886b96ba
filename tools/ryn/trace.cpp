/*
 * Reads the library's trace file and turns its wrapped layout into lines in the order they were
 * written. readTraceFile opens the file and reads up to about 8 MiB of it. chronologicalLines puts
 * the text after the end marker ahead of the text before it, and parseTraceLine splits one record
 * into its level, time, delta, source and message. TraceFollower remembers the file's device,
 * inode and marker offset. Its poll first checks with one small read whether the marker is still
 * in place, and only otherwise rereads the whole file and takes out the new lines with
 * linesBetween.
 */
#include "tools/ryn/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ryncli {

namespace {

// Labels as the library writes them (nine characters, "UNKNOWN:" eight).
struct Label {
    // The label as it begins a line, padding included.
    std::string_view text;
    const char *level;
    const char *colour;  // ANSI SGR
};
// labelOf tries these in order and returns the first prefix that matches.
constexpr Label kLabels[] = {
    {"FATAL:   ", "FATAL", "1;31"},   {"ERROR:   ", "ERROR", "1;31"}, {"WARNING: ", "WARNING", "33"},
    {"INFO:    ", "INFO", "32"},      {"DEBUG:   ", "DEBUG", "2"},    {"SEND:    ", "SEND", "34"},
    {"RECEIVE: ", "RECEIVE", "36"},   {"BINARY:  ", "BINARY", "35"},  {"UNKNOWN:", "UNKNOWN", "35"},
};

const Label *labelOf(std::string_view line) {
    for (const Label &l : kLabels)
        if (line.substr(0, l.text.size()) == l.text) return &l;
    return nullptr;
}

// Files larger than this are not the library's trace; only their start is read.
constexpr size_t kMaxRead = 8u << 20;

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // A final line without '\n' is kept, a trailing '\n' adds no empty line, and empty text
        // gives no lines.
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int openTrace(const std::string &path) {
    // The library refuses a link at its fixed path; so does the reader.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (path == kDefaultTracePath ? O_NOFOLLOW : 0);
    return open(path.c_str(), flags);
}

bool readFd(int fd, std::string &content) {
    content.clear();
    char buf[65536];
    // Reads until end of file or until at least kMaxRead bytes are held; the last read can pass
    // the limit by up to one buffer.
    while (content.size() < kMaxRead) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

TraceRecord parseTraceLine(std::string_view line) {
    TraceRecord r;
    r.raw = std::string(line);
    const Label *l = labelOf(line);
    // A line without a known label comes back with only raw filled in, so level stays empty.
    if (!l) return r;
    std::string_view rest = line.substr(l->text.size());
    // "hh:mm:ss dd/mm/yyyy (dddddddd)\t"
    const size_t open = rest.find(" (");
    const size_t close = rest.find(")\t");
    // "hh:mm:ss dd/mm/yyyy" is 19 characters, so the " (" must begin exactly at offset 19, with
    // ")\t" somewhere after it.
    if (open != 19 || close == std::string_view::npos || close < open) return r;
    const std::string_view delta = rest.substr(open + 2, close - open - 2);
    // At most 19 digits keeps stoull below its limit, since 19 nines are less than 2^64.
    if (!digits(delta) || delta.size() > 19) return r;
    // Then the source right-aligned in 20 columns, ":line", two blanks and a tab.
    std::string_view after = rest.substr(close + 2);
    const size_t end = after.find("  \t");
    if (end == std::string_view::npos) return r;
    std::string_view source = after.substr(0, end);
    while (!source.empty() && source.front() == ' ') source.remove_prefix(1);
    r.level = l->level;
    r.time = std::string(rest.substr(0, 19));
    r.deltaMs = std::stoull(std::string(delta));
    r.source = std::string(source);
    // end + 3 skips the two blanks and the tab.
    r.message = std::string(after.substr(end + 3));
    return r;
}

std::vector<std::string> chronologicalLines(std::string_view content) {
    const size_t m = content.find(kTraceEndMarker);
    if (m == std::string_view::npos) return splitLines(content);
    // The marker itself is skipped; the text right after it is the oldest part.
    std::string_view older = content.substr(m + kTraceEndMarker.size());
    // The wrap cut the oldest record; keep it only if it is whole.
    if (!older.empty() && !labelOf(older)) {
        const size_t nl = older.find('\n');
        older = nl == std::string_view::npos ? std::string_view() : older.substr(nl + 1);
    }
    std::vector<std::string> out = splitLines(older);
    // The lines before the marker are the newer ones, so they follow.
    for (auto &l : splitLines(content.substr(0, m))) out.push_back(std::move(l));
    return out;
}

std::vector<std::string> linesBetween(std::string_view content, uint64_t oldMarker, uint64_t newMarker) {
    // With no wrap, the new records sit between the two offsets: a marker that moved from 500 to
    // 620 gives the 120 bytes from offset 500, and a file shorter than the new offset gives
    // nothing.
    if (newMarker >= oldMarker) {
        if (newMarker > content.size()) return {};
        return splitLines(content.substr(oldMarker, newMarker - oldMarker));
    }
    // Wrapped: the records from the old place up to the one that crossed
    // the wrap offset, then those from the start of the file.
    std::vector<std::string> out;
    size_t at = oldMarker;
    while (at < content.size()) {
        const size_t nl = content.find('\n', at);
        const size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
        out.emplace_back(content.substr(at, (nl == std::string_view::npos ? content.size() : nl) - at));
        at = end;
        // Stops after the first record that ends past the wrap offset, because the writer wrapped
        // after it and the text that follows is older.
        if (end > kTraceWrapOffset) break;
    }
    // Then the start of the file up to the new marker, clamped to the content actually read.
    for (auto &l : splitLines(content.substr(0, std::min<uint64_t>(newMarker, content.size()))))
        out.push_back(std::move(l));
    return out;
}

std::string renderTraceLine(const TraceRecord &r, bool colour) {
    std::string out;
    std::string_view text = r.raw;
    if (const Label *l = labelOf(text)) {
        // Only the label is coloured; the reset code comes right after it.
        if (colour) out += std::string("\x1b[") + l->colour + "m";
        out += l->text;
        if (colour) out += "\x1b[0m";
        text.remove_prefix(l->text.size());
    }
    // The rest of the line, or the whole line when no label matched, goes through printableText.
    return out + printableText(text);
}

std::string printableText(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // Tab is kept, and other control bytes and DEL become \xNN, so ESC shows as \x1b; bytes
        // from 0x80 up pass unchanged.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool readTraceFile(const std::string &path, std::string &content, std::string &error) {
    const int fd = openTrace(path);
    if (fd < 0) {
        // errno is read straight after the failed open, before another call can change it.
        error = errno == ENOENT ? "no trace at " + path + " (the library has not run, or its log is off)"
                                : "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // A directory or a device is refused even when it opened.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        error = path + " is not a regular file";
    else if (!(ok = readFd(fd, content)))
        error = "cannot read " + path + ": " + strerror(errno);
    close(fd);
    return ok;
}

bool TraceFollower::start(std::vector<std::string> &lines, std::string &error) {
    std::string content;
    // When start fails, known_ stays false, and the first poll that can read the file treats all
    // of it as new.
    known_ = false;
    struct stat st {};
    // The file is stat-ed by path after the read, so its identity is kept for the later
    // comparisons.
    if (!readTraceFile(path_, content, error) || stat(path_.c_str(), &st) != 0) return false;
    lines = chronologicalLines(content);
    const size_t m = content.find(kTraceEndMarker);
    // Without a marker the next writer starts over at the beginning.
    marker_ = m == std::string::npos ? 0 : m;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    known_ = true;
    return true;
}

bool TraceFollower::sameFileUnchanged() {
    const int fd = openTrace(path_);
    if (fd < 0) return false;
    struct stat st {};
    char at[kTraceEndMarker.size()];
    // Unchanged means the same device and inode with the marker text still at the remembered
    // offset; a new record written at marker_ overwrites those bytes, so the check fails and poll
    // rereads the file.
    const bool same = fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
                      pread(fd, at, sizeof at, static_cast<off_t>(marker_)) == static_cast<ssize_t>(sizeof at) &&
                      std::string_view(at, sizeof at) == kTraceEndMarker;
    close(fd);
    return same;
}

void TraceFollower::poll(std::vector<std::string> &lines) {
    lines.clear();
    if (known_ && sameFileUnchanged()) return;  // the usual case: one small read
    std::string content, error;
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 || !readTraceFile(path_, content, error)) return;
    const size_t m = content.find(kTraceEndMarker);
    if (m == std::string::npos) return;  // between the two writes of a wrap: look again later
    // When there was no earlier look, or the inode differs (for example a deleted and recreated
    // file), every line counts as new.
    if (!known_ || st.st_dev != dev_ || st.st_ino != ino_) {
        // A new file: everything in it is new.
        lines = chronologicalLines(content);
    } else {
        lines = linesBetween(content, marker_, m);
    }
    // The new marker offset and the file's identity are kept for the next poll's quick check.
    marker_ = m;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    known_ = true;
}

}  // namespace ryncli
