// The ryn tool's parts that need no terminal: the command line, amounts,
// JSON text, the activation file (written by the tool, read back by the
// service's own reader and line opener), and the trace reader against files
// written by the library's real logger, across its wrap at 1 MiB.
#include "tools/ryn/activation.h"
#include "tools/ryn/amount.h"
#include "tools/ryn/cli.h"
#include "tools/ryn/diagnosis.h"
#include "tools/ryn/json.h"
#include "tools/ryn/trace.h"

#include "link/serial_line.h"
#include "service/activation_file.h"
#include "service/log.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

using namespace ryncli;
using ryn::test::TempDir;

struct Outcome {
    int code;
    std::string out, err;
};

// Runs the tool in-process, with string streams in place of the console, and returns its exit code
// and both streams. The argument list has no program name: the command is its first element.
Outcome ryn(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = runMain(args, out, err);
    return {code, out.str(), err.str()};
}

TEST(RynCommandLine, EveryCommandHasItsHelpAndRefusesBadArguments) {
    for (const Command *c : commands()) {
        SCOPED_TRACE(c->name);
        // These are the three ways to ask for one command's help. Each must exit with kExitOk and
        // print text that starts with "usage: ryn <name>" and mentions --json.
        for (auto form : {std::vector<std::string>{c->name, "--help"}, {"help", c->name}, {c->name, "-h"}}) {
            Outcome r = ryn(form);
            EXPECT_EQ(r.code, kExitOk);
            // rfind(prefix, 0) returns 0 only when the output begins with the prefix, so this
            // checks the start of the output, not just an occurrence anywhere.
            EXPECT_EQ(r.out.rfind(std::string("usage: ryn ") + c->name, 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--json"), std::string::npos);
        }
        EXPECT_EQ(ryn({c->name, "--no-such-option"}).code, kExitUsage);
        std::vector<std::string> tooMany{c->name};
        // The loop pushes maxArgs + 1 placeholders. For maxArgs 2 it runs for i = 0, 1, 2 and adds
        // three, one more than the command takes.
        for (size_t i = 0; i <= c->maxArgs; ++i) tooMany.push_back("x");
        Outcome r = ryn(tooMany);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("usage: ryn"), std::string::npos);
        EXPECT_TRUE(r.out.empty()) << "a usage error prints nothing for scripts to parse";
        // The overview names every command.
        EXPECT_NE(ryn({"--help"}).out.find(std::string("  ") + c->name + " "), std::string::npos);
    }
    // No arguments, an unknown command, and help for an unknown command each count as a usage
    // error.
    EXPECT_EQ(ryn({}).code, kExitUsage);
    EXPECT_EQ(ryn({"frobnicate"}).code, kExitUsage);
    EXPECT_EQ(ryn({"help", "frobnicate"}).code, kExitUsage);
    EXPECT_EQ(ryn({"pay"}).code, kExitUsage);                  // AMOUNT missing
    EXPECT_EQ(ryn({"pay", "1", "--currency"}).code, kExitUsage);  // its value missing
    EXPECT_EQ(ryn({"log", "--follow=yes"}).code, kExitUsage);  // a flag takes no value
    Outcome v = ryn({"--version"});
    EXPECT_EQ(v.code, kExitOk);
    EXPECT_EQ(v.out.rfind("ryn ", 0), 0u);
}

TEST(RynCommandLine, AmountsInMinorUnits) {
    const struct {
        const char *typed;
        const char *minor;  // null: refused
    } cases[] = {
        {"25.00", "2500"}, {"25", "2500"},        {"25.5", "2550"},         {"0,05", "5"},
        {"007.10", "710"}, {"9999999999.99", "999999999999"},              {"10000000000", nullptr},
        {"25.001", nullptr}, {"0.00", nullptr},   {"-1", nullptr},          {"1e3", nullptr},
        {"", nullptr},     {".5", nullptr},       {"5.", nullptr},          {"1.2.3", nullptr},
        {" 5", nullptr},
    };
    for (const auto &c : cases) {
        std::string problem;
        // By these cases, up to two decimals scale to cents (25.5 gives 2550) and a comma works
        // like a point (0,05 gives 5). Ten integer digits are the most: 9999999999.99 passes,
        // 10000000000 fails. Zero, a sign, an exponent, an empty side of the point and a leading
        // space are refused.
        auto m = minorUnits(c.typed, problem);
        if (c.minor) {
            // value_or turns a refusal into "refused: " plus the problem text, so a failing
            // expectation shows why instead of an empty optional.
            EXPECT_EQ(m.value_or("refused: " + problem), c.minor) << c.typed;
        } else {
            EXPECT_FALSE(m.has_value()) << c.typed << " -> " << m.value_or("");
            EXPECT_FALSE(problem.empty());
        }
    }
    // majorUnits goes the other way: leading zeros drop and two decimals are always printed, so
    // "000000000005" gives "0.05" and "0" gives "0.00".
    EXPECT_EQ(majorUnits("000000002500"), "25.00");
    EXPECT_EQ(majorUnits("000000000005"), "0.05");
    EXPECT_EQ(majorUnits("0"), "0.00");
    // A three-digit code passes; a letter code or a fourth digit fails.
    EXPECT_TRUE(validCurrency("978"));
    EXPECT_FALSE(validCurrency("EUR"));
    EXPECT_FALSE(validCurrency("9780"));
}

TEST(RynJson, StringsAreAlwaysValidJson) {
    EXPECT_EQ(jsonQuote("plain"), "\"plain\"");
    EXPECT_EQ(jsonQuote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\"");
    // Well-formed UTF-8 of two, three and four bytes passes through unchanged.
    EXPECT_EQ(jsonQuote("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3\"");
    // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form,
    // a surrogate. Each bad byte becomes U+FFFD; what follows survives.
    EXPECT_EQ(jsonQuote("a\x80z"), "\"a\xef\xbf\xbdz\"");
    // The cut three-byte sequence keeps two bytes, and each becomes its own U+FFFD, so the output
    // holds two replacements.
    EXPECT_EQ(jsonQuote("a\xe2\x82"), "\"a\xef\xbf\xbd\xef\xbf\xbd\"");
    // Replacement goes byte by byte here too: the two-byte overlong form gives two U+FFFD and the
    // three-byte surrogate gives three.
    EXPECT_EQ(jsonQuote("\xc0\xaf"), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
    EXPECT_EQ(jsonQuote("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");

    Json j = Json::object();
    // Setting "b" again replaces its value where it stands. The dump keeps insertion order (b,
    // then a), not sorted order, and shows b as 2.
    j.set("b", 1).set("a", Json::array().push("x").push(nullptr).push(true)).set("b", 2);
    EXPECT_EQ(j.dump(), "{\"b\":2,\"a\":[\"x\",null,true]}");
}

// The fixture points RYN_HOME at a new temporary directory for each test, so the activation calls
// work there. file() is the path under it where these tests expect the activation file.
class ActivationFile : public ::testing::Test {
protected:
    void SetUp() override { setenv("RYN_HOME", home_.path().c_str(), 1); }
    void TearDown() override { unsetenv("RYN_HOME"); }
    std::string file() const { return home_.file(".CalvorinKestova/KestovaLinux.txt"); }
    TempDir home_;
};

// What the tool writes is what the service reads: its own decoder and the
// serial line opener, which looks at the first 100 bytes only.
TEST_F(ActivationFile, TheServiceReadsWhatTheToolWrites) {
    std::string error;
    Activation serial;
    // The five characters of "/dev/" plus kMaxDevicePath - 5 x's give a path exactly
    // kMaxDevicePath long.
    serial.name = "/dev/" + std::string(kMaxDevicePath - 5, 'x');  // the longest path allowed
    ASSERT_TRUE(writeActivation(serial, error)) << error;
    std::string text = ryn::test::readFile(file());
    // The line opener gets only the first 100 bytes, so even the longest path must lie within
    // them.
    EXPECT_EQ(ryn::link::devicePathFromActivation(std::string_view(text).substr(0, 100)), serial.name);
    ryn::config::CompanionInfo info;
    // A result of 0 counts as decoded, and an Activation left at its defaults decodes with type 0.
    EXPECT_EQ(ryn::config::decodeActivation(text, info), 0u);
    EXPECT_EQ(info.type, 0);

    Activation lan;
    lan.type = 3;
    lan.address = "10.0.0.20";
    lan.name = "lane 3";
    lan.tls = true;
    ASSERT_TRUE(writeActivation(lan, error)) << error;
    text = ryn::test::readFile(file());
    // The exact text fixes the key order and the ';' and '=' separators, with tls written as
    // UseSsl=1.
    EXPECT_EQ(text, "Type=3;AddrIP=10.0.0.20;Name=lane 3;UseSsl=1");
    EXPECT_EQ(ryn::config::decodeActivation(text, info), 0u);
    EXPECT_EQ(info.type, 3);
    EXPECT_STREQ(info.addrIP, "10.0.0.20");
    EXPECT_STREQ(info.name, "lane 3");
    EXPECT_EQ(info.useSsl, 1);

    std::string problem;
    auto back = readActivation(problem);
    ASSERT_TRUE(back) << problem;
    EXPECT_TRUE(back->ip() && back->tls);
    EXPECT_EQ(back->address, "10.0.0.20");

    // The folder must be 0700 and the file 0600; only the permission bits are compared.
    struct stat st {};
    ASSERT_EQ(stat(home_.file(".CalvorinKestova").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each check returns an empty string when it accepts and a message otherwise. The refused values
// hold ';', '=' or a newline, any of which would split or add fields in the Key=Value;... text.
TEST_F(ActivationFile, ValuesTheServiceCouldNotUseAreRefused) {
    EXPECT_EQ(checkDevicePath("/dev/ttyACM0"), "");
    for (const char *bad : {"ttyACM0", "", "/dev/tty;Type=3", "/dev/a=b", "/dev/tty\n"})
        EXPECT_NE(checkDevicePath(bad), "") << bad;
    // A slash plus kMaxDevicePath characters is one character past the limit.
    EXPECT_NE(checkDevicePath("/" + std::string(kMaxDevicePath, 'x')), "");
    EXPECT_EQ(checkIpv4("10.0.0.20"), "");
    // Three parts, a part above 255, a host name and appended fields are all refused.
    for (const char *bad : {"10.0.0", "300.1.1.1", "host.example", "10.0.0.20;UseSsl=1"})
        EXPECT_NE(checkIpv4(bad), "") << bad;
    EXPECT_NE(checkName("a;b"), "");
    // kMaxName + 1 characters is one past the longest name accepted.
    EXPECT_NE(checkName(std::string(kMaxName + 1, 'n')), "");
}

// With the config folder replaced by a symlink to another directory, writeActivation must fail,
// give a reason, and create nothing in the target.
TEST_F(ActivationFile, NeverWritesThroughALink) {
    TempDir elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), home_.file(".CalvorinKestova").c_str()), 0);
    Activation a;
    a.name = "/dev/ttyACM0";
    std::string error;
    EXPECT_FALSE(writeActivation(a, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("KestovaLinux.txt")));
}

// No file gives "does not exist". A type 3 file without AddrIP must name the missing key.
TEST_F(ActivationFile, MissingOrUnusableFilesAreReported) {
    std::string problem;
    EXPECT_FALSE(readActivation(problem));
    EXPECT_NE(problem.find("does not exist"), std::string::npos) << problem;
    ryn::test::writeFile(file(), "Type=3;Name=no address");
    EXPECT_FALSE(readActivation(problem));
    EXPECT_NE(problem.find("AddrIP"), std::string::npos) << problem;
}

// Records written by the library's own logger into a private file.
class TraceFile : public ::testing::Test {
protected:
    // logDestroy first closes any log already open in the process, so logCreate opens the file at
    // this test's private path.
    void SetUp() override {
        logDestroy();
        ryn::log::setPathForTesting(path());
        logCreate();
    }
    void TearDown() override {
        logDestroy();
        ryn::log::setPathForTesting("");
    }
    std::string path() const { return dir_.file("RYNLog.txt"); }
    // Records numbered from `first`, about 200 bytes each.
    void write(int first, int count) {
        // Odd numbers log at INFO and even at ERROR, each with source line i. The %0150d pads 150
        // zeros so each record is about 200 bytes; the eight-digit number is what numbers() reads
        // back.
        for (int i = first; i < first + count; ++i)
            logMessage(OBJ_NETWORK, i % 2 ? LOG_INFO : LOG_ERROR, "/src/trace_writer.cpp", i, nullptr, 0,
                       "record %08d %0150d", i, 0);
    }
    // The record numbers in these lines, checking each line is a whole record.
    static std::vector<int> numbers(const std::vector<std::string> &lines) {
        std::vector<int> out;
        for (const auto &l : lines) {
            const TraceRecord r = parseTraceLine(l);
            EXPECT_FALSE(r.level.empty()) << "not a whole record: " << l.substr(0, 80);
            // The record number is the eight characters right after "record ", at offsets 7 to 14
            // of the message.
            if (r.message.rfind("record ", 0) == 0) out.push_back(std::stoi(r.message.substr(7, 8)));
        }
        return out;
    }
    // Passes only for a non-empty run of consecutive numbers from first to last, so a lost,
    // repeated or reordered record fails. An ASSERT here returns from this helper only.
    static void expectRun(const std::vector<int> &n, int first, int last) {
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(n.front(), first);
        EXPECT_EQ(n.back(), last);
        for (size_t i = 1; i < n.size(); ++i) ASSERT_EQ(n[i], n[i - 1] + 1) << "at " << i;
    }
    TempDir dir_;
};

TEST_F(TraceFile, RecordsParseIntoTheirFields) {
    const std::string line = ryn::log::formatLine(LOG_WARNING, "/a/b/very_long_source_file_name.cpp", 4321,
                                                  "message\twith a tab", 1700000000000, 42);
    // The last character of the formatted line is dropped before parsing. The expected source is
    // the base file name plus ":4321", and the tab inside the message survives.
    const TraceRecord r = parseTraceLine(line.substr(0, line.size() - 1));
    EXPECT_EQ(r.level, "WARNING");
    EXPECT_EQ(r.deltaMs, 42u);
    EXPECT_EQ(r.source, "very_long_source_file_name.cpp:4321");
    EXPECT_EQ(r.message, "message\twith a tab");
    EXPECT_EQ(r.time.size(), 19u);
    // A level outside the enum parses as "UNKNOWN". Text without the record layout gives an empty
    // level, which numbers() reports as a cut record.
    const TraceRecord odd = parseTraceLine(ryn::log::formatLine(LogLevel(42), "x.c", 1, "m", 0, 0));
    EXPECT_EQ(odd.level, "UNKNOWN");
    EXPECT_EQ(parseTraceLine("0123456789 cut by the wrap").level, "");

    // A terminal's text cannot reach the reader's terminal as control codes.
    TraceRecord hostile = parseTraceLine("INFO:    12:00:00 01/01/2024 (00000000)\t  x.c:1  \tmsg\x1b]0;pwned\x07");
    // Without colour, the bytes 0x1b and 0x07 come out as literal \x escapes. With colour, the
    // only raw escapes are the tool's own, here green around the level.
    EXPECT_EQ(renderTraceLine(hostile, false), "INFO:    12:00:00 01/01/2024 (00000000)\t  x.c:1  \tmsg\\x1b]0;pwned\\x07");
    EXPECT_EQ(renderTraceLine(hostile, true).rfind("\x1b[32mINFO:    \x1b[0m12:00", 0), 0u);
}

TEST_F(TraceFile, OldestFirstAcrossTheWrap) {
    write(0, 3);
    std::string content, error;
    ASSERT_TRUE(readTraceFile(path(), content, error)) << error;
    expectRun(numbers(chronologicalLines(content)), 0, 2);

    write(3, 7000);  // about 1.4 MiB: the writer has wrapped
    ASSERT_TRUE(readTraceFile(path(), content, error)) << error;
    // The file must be longer than kTraceWrapOffset and hold over 100000 bytes after the marker;
    // both together show the writer wrapped.
    const size_t marker = content.find(std::string(kTraceEndMarker));
    ASSERT_GT(content.size(), kTraceWrapOffset);
    ASSERT_GT(content.size() - marker, 100000u) << "the test must wrap: older records follow the marker";
    // chronologicalLines must put the part after the marker first, so the numbers run without a
    // gap up to the newest, 7002.
    const std::vector<int> n = numbers(chronologicalLines(content));
    expectRun(n, n.front(), 7002);
    EXPECT_GT(n.size(), 4000u) << "the older records after the marker are kept";
}

// start returns the records already there; each later poll must leave in lines only the records
// new since the last call. If old lines stayed in the vector, seen would repeat numbers and
// expectRun would fail.
TEST_F(TraceFile, FollowingSeesEveryRecordOnceAcrossWraps) {
    write(0, 10);
    TraceFollower follower(path());
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(follower.start(lines, error)) << error;
    expectRun(numbers(lines), 0, 9);
    std::vector<int> seen;
    int next = 10;
    // Batches of different sizes: some polls see a wrap, some nothing new.
    for (int batch : {0, 1, 500, 2000, 3000, 0, 37, 3999, 1}) {
        write(next, batch);
        next += batch;
        follower.poll(lines);
        for (int n : numbers(lines)) seen.push_back(n);
    }
    expectRun(seen, 10, next - 1);
}

// A missing path fails start with "no trace" in the error, and a directory also fails start. Text
// without the marker comes back whole, in order.
TEST_F(TraceFile, MissingOrForeignFiles) {
    TraceFollower missing(dir_.file("nothing.txt"));
    std::vector<std::string> lines;
    std::string error;
    EXPECT_FALSE(missing.start(lines, error));
    EXPECT_NE(error.find("no trace"), std::string::npos);
    // A file without the marker is shown whole.
    EXPECT_EQ(chronologicalLines("one\ntwo\n"), (std::vector<std::string>{"one", "two"}));
    // A directory is not a trace.
    EXPECT_FALSE(TraceFollower(dir_.path()).start(lines, error));
}

TEST(RynDiagnosis, HintsFromTheTrace) {
    // Builds a line in the trace layout with the level field already padded, so diagnose and
    // linkAddresses get records that parse.
    auto rec = [](const char *level, const char *message) {
        return std::string(level) + "12:00:00 01/01/2024 (00000000)\t        x.cpp:1  \t" + message;
    };
    Activation serial;
    serial.name = "/dev/null";  // exists, a character device, usable
    Activation lan;
    lan.type = 3;
    lan.address = "10.0.0.20";
    const struct {
        const Activation &a;
        std::vector<std::string> lines;
        bool linkUp;
        const char *expected;
    } cases[] = {
        {serial, {rec("INFO:    ", "Mainfsm: MAINFCT_DETECT")}, false, "does not answer"},
        {serial, {rec("ERROR:   ", "PAP: the terminal refused our credentials")}, false, "PAP"},
        {serial, {rec("INFO:    ", "LCP: serial line is looped back")}, false, "looped back"},
        {serial, {rec("INFO:    ", "InitDTESock terminal=-1")}, false, "/dev/null is not a serial port"},
        {serial,
         {rec("INFO:    ", "Mainfsm: MAINFCT_DETECT"), rec("INFO:    ", "WaitStrFromDte 6 > 0")},
         false,
         "answers, but not as a payment terminal"},
        {serial, {rec("INFO:    ", "LCP up: peer mru 1500, pap asked of us 0")}, false, "did not finish"},
        {serial, {}, true, "payment services did not connect"},
        {lan, {}, false, "ports 5188 and 5186"},
        {lan, {rec("ERROR:   ", "TLS: certificate file /x not loaded: no such file")}, false, "certificate file /x"},
    };
    // Only a key phrase must appear, so the rest of each diagnosis can be worded freely.
    for (const auto &c : cases)
        EXPECT_NE(diagnose(c.lines, c.a, c.linkUp).find(c.expected), std::string::npos) << c.expected;
    Activation missing;
    missing.name = "/dev/no-such-terminal";
    // A serial path that does not exist is reported even with no trace lines at all.
    EXPECT_NE(diagnose({}, missing, false).find("does not exist"), std::string::npos);

    // linkAddresses takes the host, netmask and remote address from the Mainfsm lines, whatever
    // order they come in.
    const LinkAddresses a = linkAddresses({rec("INFO:    ", "Mainfsm: IP ADDR: 1.1.1.1"),
                                           rec("INFO:    ", "Mainfsm: NETWORK MASK: 255.255.255.252"),
                                           rec("INFO:    ", "Mainfsm: REMOTE ADDR: 1.1.1.2")});
    EXPECT_EQ(a.host, "1.1.1.1");
    EXPECT_EQ(a.terminal, "1.1.1.2");
    EXPECT_EQ(a.netmask, "255.255.255.252");
    EXPECT_EQ(localAddressToward("127.0.0.1"), "127.0.0.1");
}

TEST(RynDiagnosis, AProgramHoldingTheLineIsNamed) {
    TempDir dir;
    const std::string line = dir.file("line");
    ryn::test::writeFile(line, "");
    // The second argument is a process left out of the search. With getpid() this process is
    // skipped, so the result stays empty even while it holds the file open.
    EXPECT_EQ(processHolding(line, getpid()), "");
    const int fd = open(line.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Seen from another process, this one holds it.
    EXPECT_EQ(processHolding(line, 0), std::to_string(getpid()) + " (ryn_cli_test)");
    EXPECT_EQ(processHolding(line, getpid()), "");
    close(fd);
}

}  // namespace
