// The link capture: the pcap writer through its injected sink and clock,
// PAP's password masked, the size bound, a failing file, two links whose
// negotiation is recorded as it went over the wire, and the rules for the
// file RYN_CAPTURE names.
#include "link/capture.h"
#include "link/link_peer.h"
#include "link/ppp.h"
#include "link/ppp_packet.h"
#include "link/ppp_wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {
using namespace ryn::ppp;
using ryn::test::Bytes;

// The file in memory; fails every write once failAfter bytes would be
// passed (writing what fits first, like a full disk).
class MemorySink final : public CaptureSink {
public:
    bool writeAt(uint64_t at, const uint8_t *bytes, size_t length) override {
        if (at > data.size()) return false;
        data.resize(at);
        const size_t room = failAfter > at ? static_cast<size_t>(failAfter - at) : 0;
        data.insert(data.end(), bytes, bytes + (length < room ? length : room));
        if (length > room) errno = ENOSPC;
        return length <= room;
    }
    void truncate(uint64_t size) override {
        if (size < data.size()) data.resize(size);
        ++truncations;
    }
    Bytes data;
    uint64_t failAfter = UINT64_MAX;
    int truncations = 0;
};

uint32_t g_tick = 0;
CaptureTime steppingClock() { return CaptureTime{1800000000u + g_tick / 1000000u, g_tick++ % 1000000u}; }

struct Record {
    uint32_t seconds, microseconds, origLen;
    Bytes bytes;
};

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The records of a capture; fails the test when the file does not parse
// to its very end.
std::vector<Record> records(const Bytes &file) {
    std::vector<Record> out;
    EXPECT_GE(file.size(), kPcapFileHeaderLen);
    size_t at = kPcapFileHeaderLen;
    while (at + kPcapRecordHeaderLen <= file.size()) {
        const uint8_t *h = file.data() + at;
        const uint32_t cap = le32(h + kPcapCapLen);
        if (at + kPcapRecordHeaderLen + cap > file.size()) break;
        out.push_back({le32(h + kPcapTsSec), le32(h + kPcapTsUsec), le32(h + kPcapOrigLen),
                       Bytes(h + kPcapRecordHeaderLen, h + kPcapRecordHeaderLen + cap)});
        at += kPcapRecordHeaderLen + cap;
    }
    EXPECT_EQ(at, file.size()) << "a record is cut short";
    return out;
}

// PAP Authenticate-Request frame: peer-id and password, with the lengths
// the sender put in (may lie).
Bytes papRequest(const std::string &user, const std::string &password, int userLen = -1, int passwordLen = -1,
                 int packetLen = -1) {
    Bytes f{0xFF, 0x03, 0xC0, 0x23, UPAP_AUTHREQ, 7, 0, 0};
    f.push_back(static_cast<uint8_t>(userLen < 0 ? user.size() : static_cast<size_t>(userLen)));
    f.insert(f.end(), user.begin(), user.end());
    f.push_back(static_cast<uint8_t>(passwordLen < 0 ? password.size() : static_cast<size_t>(passwordLen)));
    f.insert(f.end(), password.begin(), password.end());
    const size_t len = packetLen < 0 ? f.size() - kHeaderLen : static_cast<size_t>(packetLen);
    f[6] = static_cast<uint8_t>(len >> 8);
    f[7] = static_cast<uint8_t>(len);
    return f;
}

std::string text(const Bytes &b, size_t from) { return std::string(b.begin() + static_cast<long>(from), b.end()); }

TEST(PcapWriter, WritesTheFileHeaderThenOneTimedRecordPerFrame) {
    MemorySink sink;
    g_tick = 999999;  // the second record's microseconds wrap into the next second
    PcapWriter w(sink, steppingClock, kCaptureLimit, 0, "test");
    ASSERT_TRUE(w.begin());
    // pcap, version 2.4, snap length 65535, link type 50, little-endian.
    const Bytes header{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 50, 0, 0, 0};
    ASSERT_EQ(Bytes(sink.data.begin(), sink.data.begin() + 24), header);

    const Bytes lcp{0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes ip{0xFF, 0x03, 0x00, 0x21, 0x45, 0x00};
    w.frame(FrameDirection::kToTerminal, lcp.data(), lcp.size());
    w.frame(FrameDirection::kFromTerminal, ip.data(), ip.size());
    const std::vector<Record> r = records(sink.data);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].bytes, lcp);
    EXPECT_EQ(r[0].origLen, lcp.size());
    EXPECT_EQ(r[0].seconds, 1800000000u);
    EXPECT_EQ(r[0].microseconds, 999999u);
    EXPECT_EQ(r[1].bytes, ip);
    EXPECT_EQ(r[1].seconds, 1800000001u);
    EXPECT_EQ(r[1].microseconds, 0u);
    const PcapWriter::Counts n = w.counts();
    EXPECT_EQ(n.toTerminal, 1u);
    EXPECT_EQ(n.fromTerminal, 1u);
    EXPECT_EQ(n.bytes, sink.data.size());
}

TEST(PcapWriter, PapPasswordIsMaskedInTheFileOnlyWhateverTheLengthsSay) {
    struct Case {
        const char *name;
        Bytes frame;
        size_t keptUpTo;  // bytes that must reach the file unchanged
    } cases[] = {
        {"well formed", papRequest("bredliwat", "s3cr3t"), 4 + 4 + 1 + 9 + 1},
        {"password length beyond the packet", papRequest("bredliwat", "s3cr3t", -1, 200), 4 + 4 + 1 + 9 + 1},
        {"peer-id length beyond the packet", papRequest("bredliwat", "s3cr3t", 250), 8},
        {"packet length beyond the frame", papRequest("bredliwat", "s3cr3t", -1, -1, 300), 8},
        {"packet length cutting the password", papRequest("bredliwat", "s3cr3t", -1, -1, 4 + 1 + 9 + 1 + 2),
         4 + 4 + 1 + 9 + 1},
        {"no password length byte", papRequest("bredliwat", "", -1, -1, 4 + 1 + 9), 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemorySink sink;
        PcapWriter w(sink, steppingClock, kCaptureLimit, 0, "test");
        ASSERT_TRUE(w.begin());
        const Bytes sent = c.frame;
        w.frame(FrameDirection::kToTerminal, sent.data(), sent.size());
        EXPECT_EQ(sent, c.frame) << "the link's own frame is left alone";
        const std::vector<Record> r = records(sink.data);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].bytes.size(), c.frame.size());
        EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + static_cast<long>(c.keptUpTo), r[0].bytes.begin()));
        EXPECT_EQ(text(r[0].bytes, c.keptUpTo), std::string(c.frame.size() - c.keptUpTo, '*'));
        EXPECT_EQ(text(r[0].bytes, 0).find("s3cr3t"), std::string::npos);
    }
    // Answers and other protocols carry no secret: recorded as they are.
    for (Bytes other : {Bytes{0xFF, 0x03, 0xC0, 0x23, UPAP_AUTHACK, 7, 0, 13, 8, 'L', 'o', 'g', 'i', 'n', ' ', 'o', 'k'},
                        Bytes{0xFF, 0x03, 0xC0, 0x21, UPAP_AUTHREQ, 1, 0, 6, 1, 'x'}}) {
        Bytes copy = other;
        maskPapPassword(copy.data(), copy.size());
        EXPECT_EQ(copy, other);
    }
}

TEST(PcapWriter, StopsWholeAtItsLimitAndAfterAFailedWrite) {
    const Bytes frame(100, 0x21);
    const uint64_t record = kPcapRecordHeaderLen + frame.size();
    {
        SCOPED_TRACE("limit");
        MemorySink sink;
        PcapWriter w(sink, steppingClock, kPcapFileHeaderLen + 2 * record, 0, "test");
        ASSERT_TRUE(w.begin());
        for (int i = 0; i < 3; ++i) w.frame(FrameDirection::kFromTerminal, frame.data(), frame.size());
        EXPECT_EQ(sink.data.size(), kPcapFileHeaderLen + 2 * record);
        EXPECT_EQ(w.counts().state, PcapWriter::State::kFull);
        // A frame small enough for the room left is not recorded either: the
        // capture has no holes.
        const Bytes tiny{0xFF, 0x03, 0xC0, 0x21};
        w.frame(FrameDirection::kFromTerminal, tiny.data(), tiny.size());
        EXPECT_EQ(records(sink.data).size(), 2u);
        EXPECT_EQ(w.counts().fromTerminal, 2u);
    }
    {
        SCOPED_TRACE("disk full in the middle of a record");
        MemorySink sink;
        sink.failAfter = kPcapFileHeaderLen + record + 10;
        PcapWriter w(sink, steppingClock, kCaptureLimit, 0, "test");
        ASSERT_TRUE(w.begin());
        for (int i = 0; i < 3; ++i) w.frame(FrameDirection::kToTerminal, frame.data(), frame.size());
        EXPECT_EQ(w.counts().state, PcapWriter::State::kFailed);
        EXPECT_EQ(sink.truncations, 1);
        EXPECT_EQ(records(sink.data).size(), 1u);  // the file ends with its last whole record
    }
    {
        SCOPED_TRACE("no room for the file header");
        MemorySink sink;
        PcapWriter w(sink, steppingClock, kPcapFileHeaderLen - 1, 0, "test");
        EXPECT_FALSE(w.begin());
        w.frame(FrameDirection::kToTerminal, frame.data(), frame.size());
        EXPECT_TRUE(sink.data.empty());
    }
}

// What a link writes on the line, kept whole; pending is what the peer has
// not read yet.
class Line final : public LinkOutput {
public:
    bool write(const uint8_t *bytes, size_t len) override {
        pending.insert(pending.end(), bytes, bytes + len);
        all.insert(all.end(), bytes, bytes + len);
        return true;
    }
    Bytes pending, all;
};

// The writer, and the direction of each frame it was given (pcap keeps none).
class DirectionsTap final : public FrameTap {
public:
    explicit DirectionsTap(PcapWriter &w) : writer(w) {}
    void frame(FrameDirection d, const uint8_t *f, size_t n) override {
        directions.push_back(d);
        writer.frame(d, f, n);
    }
    PcapWriter &writer;
    std::vector<FrameDirection> directions;
};

// Frames a line carried, each with its full header.
std::vector<Bytes> framesOn(const Bytes &line) {
    std::vector<Bytes> out;
    for (const auto &f : ryn::test::decodeFrames(line)) {
        Bytes b{0xFF, 0x03, static_cast<uint8_t>(f.protocol >> 8), static_cast<uint8_t>(f.protocol)};
        b.insert(b.end(), f.payload.begin(), f.payload.end());
        out.push_back(b);
    }
    return out;
}

// Two links negotiate LCP and start IPCP; a's capture holds exactly the
// frames that went over the wire each way, with the headers the line left
// out (address and control, protocol compression) rebuilt.
TEST(LinkCapture, RecordsEveryFrameOfANegotiationBothWays) {
    MemorySink sink;
    PcapWriter w(sink, steppingClock, kCaptureLimit, 0, "test");
    ASSERT_TRUE(w.begin());
    DirectionsTap tap(w);
    Line toB, toA;
    Mutex txA, txB;
    Link a(toB, txA), b(toA, txB);
    a.tap = &tap;
    uint32_t now = 5000;
    a.start(0, "bredliwat", "bredliwat", now);
    b.start(0, "bredliwat", "bredliwat", now);
    for (int i = 0; i < 20 && !(toB.pending.empty() && toA.pending.empty()); ++i) {
        Bytes ab, ba;
        ab.swap(toB.pending);
        ba.swap(toA.pending);
        if (!ab.empty()) b.input(ab.data(), ab.size(), now);
        if (!ba.empty()) a.input(ba.data(), ba.size(), now);
    }
    ASSERT_EQ(a.lcp_fsm.state, OPENED);
    ASSERT_NE(a.ipcp_fsm.state, INITIAL) << "IPCP started";
    // An IP datagram after the negotiation goes out compressed (ACFC, PFC).
    uint8_t datagram[4 + 20] = {0xFF, 0x03, 0x00, 0x21, 0x45, 0, 0, 20};
    {
        AutoLock lock(txA);
        ASSERT_EQ(a.sendFrameLocked(datagram, sizeof datagram, true, now), 0);
    }
    EXPECT_EQ(a.dev.flags.load() & (kFlagAcfc | kFlagPfc), kFlagAcfc | kFlagPfc) << "sent without its header";

    const std::vector<Bytes> sent = framesOn(toB.all), received = framesOn(toA.all);
    const std::vector<Record> r = records(sink.data);
    ASSERT_EQ(r.size(), tap.directions.size());
    ASSERT_EQ(r.size(), sent.size() + received.size());
    EXPECT_EQ(w.counts().toTerminal, sent.size());
    EXPECT_EQ(w.counts().fromTerminal, received.size());
    size_t s = 0, v = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes &expected = tap.directions[i] == FrameDirection::kToTerminal ? sent.at(s++) : received.at(v++);
        EXPECT_EQ(r[i].bytes, expected);
    }
    EXPECT_EQ(r.back().bytes, Bytes(datagram, datagram + sizeof datagram));
}

// The process's capture, RYN_CAPTURE: the file rules, and appending.
class ProcessCaptureFile : public ::testing::Test {
protected:
    void TearDown() override {
        closeProcessCapture();
        unsetenv("RYN_CAPTURE");
    }
    bool openWith(const std::string &path) {
        setenv("RYN_CAPTURE", path.c_str(), 1);
        openProcessCapture();
        return processCapture() != nullptr;
    }
    ryn::test::PrivateLog log_;
    ryn::test::TempDir dir_;
};

TEST_F(ProcessCaptureFile, CreatedPrivateThenAppendedToAcrossRuns) {
    const std::string path = dir_.file("link.pcap");
    const Bytes frame{0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x04};
    const mode_t old = umask(0);
    const bool opened = openWith(path);
    umask(old);
    ASSERT_TRUE(opened) << log_.text();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    processCapture()->frame(FrameDirection::kToTerminal, frame.data(), frame.size());
    closeProcessCapture();
    EXPECT_EQ(log_.count("Capture: 1 frames recorded (0 from the terminal, 1 to it)"), 1u) << log_.text();

    // A file made by hand, readable by others, is made private; a second run
    // appends after the first.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(openWith(path));
    processCapture()->frame(FrameDirection::kFromTerminal, frame.data(), frame.size());
    closeProcessCapture();
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = ryn::test::readFile(path);
    const std::vector<Record> r = records(Bytes(content.begin(), content.end()));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].bytes, frame);
    EXPECT_NE(log_.text().find("after the " + std::to_string(kPcapFileHeaderLen + 16 + frame.size()) + " bytes already there"),
              std::string::npos);
    // Unset: no capture, and no cost on the link's path.
    unsetenv("RYN_CAPTURE");
    openProcessCapture();
    EXPECT_EQ(processCapture(), nullptr);
}

TEST_F(ProcessCaptureFile, RefusedFilesAreLoggedAndLeftAsTheyAre) {
    const std::string target = dir_.file("target"), link = dir_.file("link.pcap"), foreign = dir_.file("notes.txt");
    ryn::test::writeFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ryn::test::writeFile(foreign, "not a capture at all, but long enough to hold a header");
    struct Case {
        std::string path;
        const char *logged;
    } cases[] = {
        {link, "it is a symbolic link, which is not followed"},
        {foreign, "it is not a capture written by this library (left as it is)"},
        {dir_.file("missing/link.pcap"), "No such file or directory"},
        {dir_.path(), "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(openWith(c.path));
        EXPECT_EQ(log_.count("Capture: cannot record the link into " + c.path + ": " + c.logged), 1u) << log_.text();
    }
    EXPECT_EQ(ryn::test::readFile(target), "precious");
    EXPECT_EQ(ryn::test::readFile(foreign), "not a capture at all, but long enough to hold a header");
}

}  // namespace
