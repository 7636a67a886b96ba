// The progress of a file transfer, for the bar `ryn push` and `ryn pull`
// draw on a terminal.
//
// The file sharing calls report only the end of a transfer. The library
// moves the file's bytes in this process, though, through a descriptor of
// its own: TransferWatch finds that descriptor among the process's open
// files (/proc/self/fd) and reads how far it has come, the read position
// of the file being sent or the size of the file being received in the
// target directory. Best effort: until the descriptor shows up the count
// is 0.
#pragma once

#include <cstdint>
#include <string>

namespace ryncli {

class TransferWatch {
public:
    // The bytes read so far from `file` (an upload).
    static TransferWatch reading(const std::string &file);
    // The bytes written so far into a file in `directory` (a download).
    static TransferWatch writingInto(const std::string &directory);

    uint64_t bytes();

private:
    TransferWatch(std::string target, bool writing) : target_(std::move(target)), writing_(writing) {}
    bool matches(int fd) const;
    uint64_t measure(int fd) const;

    std::string target_;  // the file, or the directory with a trailing '/'
    bool writing_;
    int fd_ = -1;         // the descriptor found, checked again at each look
    uint64_t last_ = 0;   // the count never goes back
};

// One line of the bar, to be drawn after a carriage return:
// " 42% [############                ]  1.1 MiB / 2.6 MiB  96.0 KiB/s".
// `width` is the terminal's (the line stays shorter).
std::string progressLine(uint64_t done, uint64_t total, double seconds, int width);

// "512 B", "96.0 KiB", "2.6 MiB", "1.2 GiB".
std::string humanBytes(double bytes);

}  // namespace ryncli
