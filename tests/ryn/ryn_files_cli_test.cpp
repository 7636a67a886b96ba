// The parts of ryn's file commands that need no terminal: the progress
// line, the transfer watch against this process's own descriptors, the
// names of the library's results and the printing of terminal names.
#include "tools/ryn/file_sharing.h"
#include "tools/ryn/progress.h"
#include "tools/ryn/trace.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace ryncli;
using ryn::test::TempDir;

TEST(RynProgress, LinesFitAndCount) {
    struct Case {
        uint64_t done, total;
        double seconds;
        int width;
        const char *line;
    } cases[] = {
        {0, 1000, 0, 80, "  0% [                                        ]  0 B / 1000 B"},
        {500, 1000, 0, 80, " 50% [####################                    ]  500 B / 1000 B"},
        {150000, 150000, 2.0, 80, "100% [#####################################]  146.5 KiB / 146.5 KiB  73.2 KiB/s"},  // 79 columns
        {2000, 1000, 0, 80, "100% [########################################]  1000 B / 1000 B"},  // never past the end
        {1, 3, 0, 30, " 33% [###        ]  1 B / 3 B"},  // narrow: what is left of 29 columns
        {1, 3, 0, 10, " 33% [###       ]  1 B / 3 B"},  // narrower: still 10 cells
        {0, 0, 0, 80, "100% [########################################]  0 B / 0 B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = progressLine(c.done, c.total, c.seconds, c.width);
        EXPECT_EQ(line, c.line);
        if (c.width >= 60) {
            EXPECT_LT(line.size(), size_t(c.width));
        }
    }
    EXPECT_EQ(humanBytes(1023), "1023 B");
    EXPECT_EQ(humanBytes(1024), "1.0 KiB");
    EXPECT_EQ(humanBytes(1.5 * 1024 * 1024), "1.5 MiB");
    EXPECT_EQ(humanBytes(3.0 * 1024 * 1024 * 1024), "3.0 GiB");
}

class Watch : public ::testing::Test {
protected:
    std::string make(const std::string &name, size_t size) {
        const std::string path = dir_.file(name);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string bytes(size, 'x');
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(size));
        close(fd);
        return path;
    }
    TempDir dir_;
};

TEST_F(Watch, FollowsTheReadPositionOfTheFileBeingSent) {
    const std::string file = make("up.bin", 10000);
    TransferWatch watch = TransferWatch::reading(file);
    EXPECT_EQ(watch.bytes(), 0u);  // not open yet
    const int writer = open(file.c_str(), O_WRONLY);  // not a reader: not the transfer
    lseek(writer, 7000, SEEK_SET);
    EXPECT_EQ(watch.bytes(), 0u);
    const int reader = open(file.c_str(), O_RDONLY);
    char buffer[4096];
    ASSERT_EQ(read(reader, buffer, sizeof buffer), ssize_t(sizeof buffer));
    EXPECT_EQ(watch.bytes(), 4096u);
    lseek(reader, 9000, SEEK_SET);
    EXPECT_EQ(watch.bytes(), 9000u);
    close(reader);
    EXPECT_EQ(watch.bytes(), 9000u);  // closed at the end: the count stays
    close(writer);
}

TEST_F(Watch, FollowsTheSizeOfTheFileBeingReceived) {
    const std::string into = dir_.file("into");
    ASSERT_EQ(mkdir(into.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((into + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(into.c_str(), dir_.file("link").c_str()), 0);
    make("into/old.bin", 300);
    TransferWatch watch = TransferWatch::writingInto(dir_.file("link"));  // the same folder by another name
    const int reading = open(dir_.file("into/old.bin").c_str(), O_RDONLY);  // read, not written
    const int deeper = open(dir_.file("into/sub/x").c_str(), O_WRONLY | O_CREAT, 0600);  // not directly in it
    ASSERT_EQ(write(deeper, "abc", 3), 3);
    EXPECT_EQ(watch.bytes(), 0u);
    const int part = open(dir_.file("into/.part").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const std::string bytes(5000, 'y');
    ASSERT_EQ(write(part, bytes.data(), bytes.size()), 5000);
    EXPECT_EQ(watch.bytes(), 5000u);
    ASSERT_EQ(rename(dir_.file("into/.part").c_str(), dir_.file("into/new.bin").c_str()), 0);
    ASSERT_EQ(write(part, bytes.data(), 100), 100);
    EXPECT_EQ(watch.bytes(), 5100u);  // renamed into place, still the same file
    close(part);
    close(deeper);
    close(reading);
}

TEST(RynFileSharingCodes, NamesForScripts) {
    EXPECT_EQ(fileSharingCodeName(0), "OK");
    EXPECT_EQ(fileSharingCodeName(LXTP3_ERR_ABORTED), "ABORTED");
    EXPECT_EQ(fileSharingCodeName(LXTP3_ERR_FILE_SYSTEM), "FILE_SYSTEM");
    EXPECT_EQ(fileSharingCodeName(LXTP3_ERR_INTERNAL_RESOURCE), "INTERNAL_RESOURCE");
    EXPECT_EQ(fileSharingCodeName(-104), "ECONNRESET");  // a negated system error number
    EXPECT_EQ(fileSharingCodeName(-10021), "-10021");
    EXPECT_EQ(fileSharingCodeText(LXTP3_ERR_ABORTED), "the terminal aborted the job");
}

// A name from the terminal never drives the reader's terminal.
TEST(RynFileSharingCodes, TerminalNamesArePrintedHarmlessly) {
    EXPECT_EQ(printableText("a\x1b[2Jb\tc\x7f\xc3\xa9"), "a\\x1b[2Jb\tc\\x7f\xc3\xa9");
}

}  // namespace
