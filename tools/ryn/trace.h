// Reading the library's trace ("/tmp/RYNLog.txt") in the order it was
// written. The library writes records one per line, the newest just before
// an end marker, and wraps to the start of the file past 1 MiB: the records
// after the marker are the older ones (the first of them usually cut by the
// wrap), those before it the newer.
//
// TraceFollower notices new records by watching where the marker is; it is
// polled from one thread. Nothing here writes to the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryncli {

inline constexpr std::string_view kTraceEndMarker = "******************** END OF TRACE ********************";
inline constexpr uint64_t kTraceWrapOffset = 0x100000;
inline constexpr const char *kDefaultTracePath = "/tmp/RYNLog.txt";

// One line of the trace, split into its fields. `level` is empty when the
// line is not a record (the cut-off start of an old one, or foreign text).
struct TraceRecord {
    std::string level;  // "ERROR", "INFO", ... ("UNKNOWN" for levels outside 0-7)
    std::string time;   // "hh:mm:ss dd/mm/yyyy"
    uint64_t deltaMs = 0;
    std::string source;  // "file.cpp:123"
    std::string message;
    std::string raw;     // the whole line, without its line end
};

TraceRecord parseTraceLine(std::string_view line);

// The file's lines, oldest first (see above).
std::vector<std::string> chronologicalLines(std::string_view content);

// The lines written between two looks at the file: the marker was at
// `oldMarker` and is now at `newMarker` in `content`. Handles one wrap.
std::vector<std::string> linesBetween(std::string_view content, uint64_t oldMarker, uint64_t newMarker);

// The text form of a record for people: the line with control characters
// shown as \xNN (a trace may hold a terminal's raw text, which must not
// drive the reader's terminal) and, with `colour`, the level label coloured.
std::string renderTraceLine(const TraceRecord &r, bool colour);
// `text` with control characters shown as \xNN: for any text from the
// terminal (a trace, a file name) on the way to the reader's terminal.
std::string printableText(std::string_view text);

// Reads a trace file; false with `error` when it cannot (missing, not a
// regular file). The default path is opened without following links, as the
// library does.
bool readTraceFile(const std::string &path, std::string &content, std::string &error);

class TraceFollower {
public:
    explicit TraceFollower(std::string path) : path_(std::move(path)) {}
    // The whole trace, oldest first; afterwards poll() returns what follows.
    // False when the file cannot be read (follow then waits for it).
    bool start(std::vector<std::string> &lines, std::string &error);
    // Lines written since the last look (none when nothing changed).
    void poll(std::vector<std::string> &lines);

private:
    bool sameFileUnchanged();

    std::string path_;
    bool known_ = false;  // we have seen the file and where its marker was
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t marker_ = 0;
};

}  // namespace ryncli
