// The terminal operations at the code level, without root or simulator:
// the shared operation frame against a scripted terminal on loopback (the
// in-use mark and the channel user on every path), the requests and
// answers that the simulators cannot get wrong on purpose (set-time tags,
// management parameters, barcode events, the component search), and the
// symbology tables.
#include "ryn_terminal.h"
#include "service/callbacks.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"
#include "services/memory_transport.h"
#include "services/operation.h"
#include "services/peers.h"
#include "services/power.h"
#include "services/time_service.h"
#include "terminal/ruvalo_barcode_reader.h"
#include "terminal/ruvalo_printer.h"
#include "terminal/terminal_info.h"
#include "terminal/update.h"
#include "terminal/running_container.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

using namespace ryn::test;
using ryn::services::Answer;
using ryn::services::TreePtr;
using ryn::terminal::TmsParameters;

using Children = std::multimap<uint32_t, std::string>;

// Decodes a whole service message and returns each direct child of its root as tag and data bytes,
// optionally reporting the root tag through `root`. A multimap keeps duplicate tags, and equal
// maps compare tags and bytes regardless of the order the children arrived in.
Children childrenOf(const std::string &message, uint32_t *root = nullptr) {
    sTLV_TREE_NODE *tree = nullptr;
    ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                            &tree);
    Children out;
    if (root) *root = TlvTree_GetTag(tree);
    // Only the root's own children are walked (first child, then siblings); grandchildren are not
    // collected.
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c; c = TlvTree_GetNext(c))
        out.emplace(TlvTree_GetTag(c),
                    std::string(static_cast<const char *>(TlvTree_GetData(c)), TlvTree_GetLength(c)));
    // The child data was copied into std::string, so the tree can be released before the map is
    // returned.
    TlvTree_Release(tree);
    return out;
}

// Four bytes, least significant first: 8443 (0x20FB) becomes FB 20 00 00, and 0xC0A80102 becomes
// 02 01 A8 C0. The management-parameter tests use it to build port and address children.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    ryn::wire::storeLe32(reinterpret_cast<unsigned char *>(s.data()), v);
    return s;
}

// A running container whose channel goes to a scripted terminal, with the
// terminal's printer.
class Operations : public RunningContainer {
protected:
    // After the base container has run on the scripted channel, the terminal's printer is put on
    // the manager.
    void run(uint16_t channelPort) {
        RunningContainer::run(channelPort);
        manager_->printer = new RuvaloPrinter();
    }
    // Both accessors dereference whatever the manager's atomics hold at the time of the call.
    Power &power() { return *manager_->power.load(); }
    Com &com() { return *manager_->com.load(); }
};

// Answers every request with its answer root and a status byte 0 under
// `statusTag`, or with another root when told to.
TerminalPeer::Responder answering(uint32_t statusTag, bool wrongRoot = false) {
    // The answer root is the request root plus 0x01000000, so a request under 0x60010001 is
    // answered under 0x61010001. With `wrongRoot` one more is added, giving a root that belongs to
    // no request. The single child is a zero status byte under `statusTag`.
    return [statusTag, wrongRoot](int fd, const std::string &request, int) {
        const uint32_t root = rootTagOf(request) + 0x01000000 + (wrongRoot ? 1 : 0);
        writeAll(fd, envelopeOf(root, {{statusTag, std::string(1, '\0')}}));
        return true;
    };
}

// The first print checks the ordinary path and that the status byte is written. After each case,
// the channel user count must be back to 0 and the in-use mark released. The terminal must have
// seen exactly `result` requests: one for a success, none for the refused text.
TEST_F(Operations, TheMarkAndTheChannelUserAreGivenBackOnEveryPath) {
    TerminalPeer terminal(answering(0x40002120));
    run(terminal.port());
    unsigned char status = 0xEE;
    ASSERT_EQ(printText("fits", &status), 1);
    EXPECT_EQ(status, 0);
    struct Case {
        const char *what;
        std::string text;
        int result;
    } cases[] = {
        {"done", "x", 1},
        {"request too large (after the channel was taken)", std::string(569, 't'), 0},
        {"done again", "y", 1},
    };
    for (const Case &c : cases) {
        const int requestsBefore = terminal.requests();
        EXPECT_EQ(printText(c.text.c_str(), &status), c.result) << c.what;
        EXPECT_EQ(com().connectionUsers.load(), 0) << c.what;
        EXPECT_EQ(power().state.load(), Power::kReleased) << c.what;
        EXPECT_EQ(terminal.requests() - requestsBefore, c.result) << c.what;
    }
    // A bitmap above what any peer of the protocol reads is not sent, and
    // nothing of its size is allocated for it.
    const std::vector<unsigned char> huge((4u << 20) + 1, 0x55);
    const int requestsBefore = terminal.requests();
    EXPECT_EQ(printBitmap(huge.data(), unsigned(huge.size()), &status), 0);
    EXPECT_EQ(terminal.requests(), requestsBefore);
    EXPECT_EQ(com().connectionUsers.load(), 0);
    // Another operation holds the terminal: a failure here must not clear
    // its mark, and neither must a success.
    power().enter();
    // 600 characters do not fit the request, so this call fails with the mark held by someone
    // else.
    EXPECT_EQ(printText(std::string(600, 'z').c_str(), &status), 0);
    EXPECT_EQ(power().state.load(), Power::kInUse);
    EXPECT_EQ(printText("while another runs", &status), 1);
    EXPECT_EQ(power().state.load(), Power::kInUse);
    // Only the holder's own leave releases it.
    power().leave();
    EXPECT_EQ(power().state.load(), Power::kReleased);
}

// A free loopback port is taken and its listener closed at once, so connecting there fails.
TEST_F(Operations, NoTerminalLeavesAnotherOperationsMarkAlone) {
    uint16_t port;
    const int fd = listenLoopback(port);
    ::close(fd);  // nothing listens there
    run(port);
    power().enter();
    unsigned char status = 0xEE;
    // The failed open leaves the status byte at its 0xEE sentinel, and the mark entered beforehand
    // stays in place.
    EXPECT_EQ(openPrinter(&status), 0);
    EXPECT_EQ(status, 0xEE);
    EXPECT_EQ(power().state.load(), Power::kInUse);
    EXPECT_EQ(com().connectionUsers.load(), 0);
    power().leave();
}

// An answer whose root matches no request fails the operation: status untouched, printer not
// marked open.
TEST_F(Operations, AnAnswerToAnotherRequestIsAFailure) {
    TerminalPeer terminal(answering(0x40002410, true));
    run(terminal.port());
    unsigned char status = 0xEE;
    EXPECT_EQ(openPrinter(&status), 0);
    EXPECT_EQ(status, 0xEE);
    EXPECT_FALSE(manager_->printer.load()->open.load());
}

// The day goes under the day's tag and the month under the month's.
TEST_F(Operations, SetTimeSendsEachValueUnderItsOwnTag) {
    std::mutex mu;
    std::string request;
    // The responder may run apart from the test body, so the captured request is written and later
    // read under `mu`.
    TerminalPeer terminal([&](int fd, const std::string &r, int) {
        {
            std::lock_guard<std::mutex> l(mu);
            request = r;
        }
        // The answer carries a zero status under 0x40002060 and is rooted at the request root plus
        // 0x01000000.
        writeAll(fd, envelopeOf(0x61010001, {{0x40002060, std::string(1, '\0')}}));
        return true;
    });
    run(terminal.port());
    // 14:05:09 on 3 December 2031, local time with DST left to mktime. It is expected as "14",
    // "05", "09", "03", "12" (tm_mon 11 plus one) and "31" (the year's last two digits), each
    // under its own tag.
    std::tm when{};
    when.tm_year = 2031 - 1900;
    when.tm_mon = 11;  // December
    when.tm_mday = 3;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    EXPECT_EQ(SetSPMTimeAt(manager_, std::mktime(&when)), 0);
    std::lock_guard<std::mutex> l(mu);
    uint32_t root = 0;
    const Children c = childrenOf(request, &root);
    EXPECT_EQ(root, 0x60010001u);
    const std::map<uint32_t, std::string> expected = {{0x40002050, "14"}, {0x40002051, "05"}, {0x40002052, "09"},
                                                      {0x40002053, "03"}, {0x40002054, "12"}, {0x40002055, "31"}};
    // The size check ensures no tag beyond the six expected was sent.
    ASSERT_EQ(c.size(), expected.size());
    for (const auto &[tag, value] : expected) EXPECT_EQ(c.find(tag)->second, value) << std::hex << tag;
}

// The answer carries no status child and a one-character year. Every field that can be parsed is
// still filled, the year and day of week are left at 0xFFFF, and the call reports failure.
TEST_F(Operations, GetTimeWithoutStatusFillsTheFieldsButFails) {
    TerminalPeer terminal([](int fd, const std::string &, int) {
        writeAll(fd, envelopeOf(0x6101000D, {{0x40002050, "23"}, {0x40002051, "59"}, {0x40002052, "58"},
                                             {0x40002053, "31"}, {0x40002054, "12"}, {0x40002055, "2"}}));
        return true;
    });
    run(terminal.port());
    _SYSTEMTIME t;
    EXPECT_FALSE(GetSPMTime(manager_, &t));
    EXPECT_EQ(t.wHour, 23);
    EXPECT_EQ(t.wMinute, 59);
    EXPECT_EQ(t.wSecond, 58);
    EXPECT_EQ(t.wDay, 31);
    EXPECT_EQ(t.wMonth, 12);
    EXPECT_EQ(t.wYear, 0xFFFF);  // one character is not a year
    EXPECT_EQ(t.wDayOfWeek, 0xFFFF);
}

// ---- management parameters ----

Answer answerOf(uint32_t root, const std::vector<std::pair<uint32_t, std::string>> &children) {
    // Builds the same envelope a terminal would send and decodes it into the tree an Answer is
    // reset with, so the decoder is tested without any channel.
    const std::string message = envelopeOf(root, children);
    sTLV_TREE_NODE *tree = nullptr;
    ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                            &tree);
    Answer a;
    a.reset(tree);
    return a;
}

// Twenty-five profile names, each NUL-padded to 11 bytes (275 bytes in all), feed the slot check
// at the end of the test.
TEST(TmsParameters, ReadAnswersIntoTheRecord) {
    std::string profiles;
    for (int i = 0; i < 25; ++i) {
        std::string name = "P" + std::to_string(i);
        name.resize(11, '\0');
        profiles += name;
    }
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> children;
        bool status;
        // Expected fields after decoding; an empty string means the field was rejected or absent.
        std::string address, port, identifier, hostName, current;
    } cases[] = {
        {"everything",
         {{0x40003120, le32(0xC0A80102)}, {0x40003121, le32(8443)}, {0x40003122, std::string("TERM000042\0", 11)},
          {0x40003124, std::string("tms.example.com\0", 16)}, {0x40003125, std::string("TLS_A\0", 6)},
          {0x61010032, std::string(1, '\0')}},
         true, "192.168.1.2", "8443", "TERM000042", "tms.example.com", "TLS_A"},
        {"identifier of 12 bytes, port above 65535, no status",
         {{0x40003122, std::string("TERM00000042")}, {0x40003121, le32(70000)}},
         false, "", "", "", "", ""},
        {"11 characters with their NUL is too long",
         {{0x40003122, std::string("TERM0000042\0", 12)}, {0x61010032, "\1"}},
         true, "", "", "", "", ""},
        {"host name of 257 characters fits, 258 do not",
         {{0x40003124, std::string(257, 'h')}, {0x40003125, std::string(12, 'c')}, {0x61010032, std::string(1, '\0')}},
         true, "", "", "", std::string(257, 'h'), ""},
        {"258 characters do not", {{0x40003124, std::string(258, 'h')}, {0x61010032, std::string(1, '\0')}}, true,
         "", "", "", "", ""},
    };
    // Each case starts from a fresh record and a 0xEE status sentinel. The decoder's return value
    // is compared with `status`, and every text field is read back as a C string.
    for (const Case &c : cases) {
        TmsParameters r;
        uint8_t status = 0xEE;
        EXPECT_EQ(ryn::terminal::decodeTmsRead(answerOf(0x61010031, c.children), r, &status), c.status) << c.what;
        EXPECT_EQ(std::string(r.address), c.address) << c.what;
        EXPECT_EQ(std::string(r.port), c.port) << c.what;
        EXPECT_EQ(std::string(r.identifier), c.identifier) << c.what;
        EXPECT_EQ(std::string(r.hostName), c.hostName) << c.what;
        EXPECT_EQ(std::string(r.currentProfile), c.current) << c.what;
    }
    // 25 profile names fill the 20 slots.
    TmsParameters r;
    // A null status pointer is accepted. Of the 25 names only the first 20 land, so slot 19 holds
    // "P19".
    ryn::terminal::decodeTmsRead(answerOf(0x61010031, {{0x40003123, profiles}}), r, nullptr);
    EXPECT_STREQ(r.profiles[0], "P0");
    EXPECT_STREQ(r.profiles[19], "P19");
}

TEST(TmsParameters, WriteRequestFromTheRecord) {
    // A refused record yields a null tree. It is mapped to the sentinel map {0, "refused"} so that
    // a refusal compares like any other result.
    auto encode = [](const TmsParameters &r, bool profile) {
        TreePtr tree(ryn::terminal::encodeTmsWrite(r, profile));
        return tree ? childrenOf(ryn::services::serializeTlv(tree.get())) : Children{{0, "refused"}};
    };
    TmsParameters r{};
    std::strcpy(r.hostName, "tms.example.com");
    std::strcpy(r.address, "192.168.1.2");
    std::strcpy(r.identifier, "ID");
    // With both a host name and an address set, only the name child is sent. The empty port adds
    // no child, and with `profile` false no current-profile child is added either.
    Children c = encode(r, false);
    // The name wins over the address; no port child for an empty port.
    EXPECT_EQ(c, (Children{{0x40003124, std::string("tms.example.com\0", 16)}, {0x40003122, std::string("ID\0", 3)}}));

    // With the name cleared, the address goes as le32(0xC0A80102), i.e. bytes 02 01 A8 C0. The
    // port goes as le32(8443), and the profile is included because `profile` is true.
    r.hostName[0] = '\0';
    std::strcpy(r.port, "8443");
    std::strcpy(r.currentProfile, "TLS_A");
    c = encode(r, true);
    EXPECT_EQ(c, (Children{{0x40003120, std::string("\x02\x01\xA8\xC0", 4)},
                           {0x40003121, le32(8443)},
                           {0x40003122, std::string("ID\0", 3)},
                           {0x40003125, std::string("TLS_A\0", 6)}}));
    // A record that cannot travel is refused, not sent half.
    std::strcpy(r.port, "8x43");
    EXPECT_EQ(encode(r, false), (Children{{0, "refused"}}));
}

// ---- barcode events ----

struct Delivered {
    // The callbacks are plain function pointers, so what they receive is recorded in static state.
    // Each one also checks that its text is NUL-terminated just past the given length.
    static std::vector<std::string> seen;
    static void code(const char *c, unsigned n) {
        EXPECT_EQ(c[n], '\0');
        seen.push_back("code " + std::string(c, n));
    }
    static void ext(const char *c, unsigned n, const char *s, unsigned sn) {
        EXPECT_EQ(s[sn], '\0');
        seen.push_back("ext " + std::string(c, n) + "/" + std::string(s, sn));
    }
    static void closed() { seen.push_back("closed"); }
};
std::vector<std::string> Delivered::seen;

// The container with the terminal's barcode reader, the service the event
// handler loads before any callback.
class BarcodeEvent : public ::testing::Test {
protected:
    // Each test gets a fresh log, a fresh manager and a reader installed before any event is
    // treated.
    void SetUp() override {
        logDestroy();
        ryn::createManager();
        gpPDA_Manager.load()->barcodeReader = new RuvaloBarcodeReader();
    }
    void TearDown() override {
        // Callbacks are reset to empty before the manager is destroyed.
        registerCallback(RynCallbacks{});
        ryn::destroyManager();
    }
    RuvaloBarcodeReader &reader() { return *gpPDA_Manager.load()->barcodeReader.load(); }
};

// Events are rooted at 0x60020006 and every answer at 0x61021006, with one status child under
// 0x40002B10. In these cases the status is 0 when a callback received something and 1 when nothing
// could be delivered. The 300-byte first code checks that only the last code is handed over.
TEST_F(BarcodeEvent, CallbacksStatusAndAnswer) {
    constexpr uint32_t code = 0x40002B00, closed = 0x40002B01, sym = 0x40002B02;
    const auto plain = Delivered::code;
    const auto ext = Delivered::ext;
    const auto shut = Delivered::closed;
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> children;
        RynBarcodeEventCallback plain;
        RynBarcodeEventExtCallback ext;
        RynBarcodeClosedCallback closed;
        std::vector<std::string> delivered;
        uint8_t status;
    } cases[] = {
        {"code and symbology, both callbacks", {{code, "4006381333931"}, {sym, "F"}}, plain, ext, nullptr,
         {"code 4006381333931", "ext 4006381333931/F"}, 0},
        {"only the extended callback", {{sym, "B3"}, {code, "X1"}}, nullptr, ext, nullptr, {"ext X1/B3"}, 0},
        {"two codes: the last one, nothing kept of the first", {{code, std::string(300, 'a')}, {code, "second"}},
         plain, nullptr, nullptr, {"code second"}, 0},
        {"reader closed without callback", {{closed, ""}}, plain, ext, nullptr, {}, 1},
        {"reader closed", {{closed, ""}}, nullptr, nullptr, shut, {"closed"}, 0},
        {"only a symbology", {{sym, "F"}}, plain, ext, shut, {}, 1},
        {"code without callbacks", {{code, "1"}}, nullptr, nullptr, nullptr, {}, 1},
        {"an unknown child", {{0x40002B7F, "?"}}, plain, ext, shut, {}, 1},
    };
    for (const Case &c : cases) {
        RynCallbacks callbacks{};
        callbacks.barcodeEvent = c.plain;
        callbacks.barcodeEventExt = c.ext;
        callbacks.barcodeClosed = c.closed;
        // Callbacks are registered per case, so each row sees only its own combination of plain,
        // extended and closed callbacks.
        registerCallback(callbacks);
        Delivered::seen.clear();
        int sv[2];
        // A fresh socket pair per case keeps each answer on its own stream; the test reads it from
        // the other end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ryn::services::PlainTransport host(sv[0]);
        const std::string event = envelopeOf(0x60020006, c.children);
        const int written = RuvaloBarcodeReader::treatEvent(host, reinterpret_cast<const unsigned char *>(event.data()),
                                                            uint32_t(event.size()));
        EXPECT_GT(written, 0) << c.what;
        const std::string answer = readEnvelope(sv[1], 5000);
        uint32_t root = 0;
        EXPECT_EQ(childrenOf(answer, &root), (Children{{0x40002B10, std::string(1, char(c.status))}})) << c.what;
        EXPECT_EQ(root, 0x61021006u) << c.what;
        EXPECT_EQ(Delivered::seen, c.delivered) << c.what;
        ::close(sv[1]);
    }
}

// The terminal closing its reader itself: the reader is no longer open.
TEST_F(BarcodeEvent, ReaderClosedByTheTerminalIsNoLongerOpen) {
    // The reader is marked open first. A code event must leave it open, and a closed event must
    // clear it; each event is answered, hence two writes.
    reader().open = true;
    MemoryTransport host;
    const std::string code = envelopeOf(0x60020006, {{0x40002B00, "1"}});
    EXPECT_GT(RuvaloBarcodeReader::treatEvent(host, reinterpret_cast<const unsigned char *>(code.data()),
                                              uint32_t(code.size())),
              0);
    EXPECT_TRUE(reader().open.load());
    const std::string closed = envelopeOf(0x60020006, {{0x40002B01, ""}});
    EXPECT_GT(RuvaloBarcodeReader::treatEvent(host, reinterpret_cast<const unsigned char *>(closed.data()),
                                              uint32_t(closed.size())),
              0);
    EXPECT_FALSE(reader().open.load());
    EXPECT_EQ(host.writes, 2);
}

// A stopped (or stopping) service has no reader: the event is dropped
// before any callback and is not answered.
TEST_F(BarcodeEvent, WithoutTheReaderNoCallbackAndNoAnswer) {
    // The reader is detached atomically and deleted, as if the service were stopping. The event
    // below carries a code, a symbology and a close, yet it yields -1, no callback and no write.
    delete gpPDA_Manager.load()->barcodeReader.exchange(nullptr);
    RynCallbacks callbacks{};
    callbacks.barcodeEvent = Delivered::code;
    callbacks.barcodeEventExt = Delivered::ext;
    callbacks.barcodeClosed = Delivered::closed;
    registerCallback(callbacks);
    Delivered::seen.clear();
    MemoryTransport host;
    const std::string event =
        envelopeOf(0x60020006, {{0x40002B00, "4006381333931"}, {0x40002B02, "F"}, {0x40002B01, ""}});
    EXPECT_EQ(RuvaloBarcodeReader::treatEvent(host, reinterpret_cast<const unsigned char *>(event.data()),
                                              uint32_t(event.size())),
              -1);
    EXPECT_TRUE(Delivered::seen.empty());
    EXPECT_EQ(host.writes, 0);
}

TEST_F(BarcodeEvent, RefusedMessagesAreNotAnswered) {
    const std::string good = envelopeOf(0x60020006, {{0x40002B00, "1"}});
    // Each copy of the valid message is corrupted in a different way: one byte of the header
    // changed, one byte appended, or a byte inside the tree changed.
    std::string badProtocol = good;
    badProtocol[4] = 0x02;
    std::string badSize = good + "x";
    std::string badTree = good;
    badTree[6] = 0x7F;
    struct Case {
        const char *what;
        const std::string *message;
        int result;
    } cases[] = {
        {"null message", nullptr, 4},
        {"protocol", &badProtocol, 2},
        {"size", &badSize, 5},
    };
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ryn::services::PlainTransport host(sv[0]);
    // The null message and the two header faults each return the distinct code pinned in the
    // table.
    for (const Case &c : cases) {
        const auto *bytes = c.message ? reinterpret_cast<const unsigned char *>(c.message->data()) : nullptr;
        EXPECT_EQ(RuvaloBarcodeReader::treatEvent(host, bytes, c.message ? uint32_t(c.message->size()) : 0), c.result)
            << c.what;
    }
    // The corrupt tree only has to give a negative result.
    EXPECT_LT(RuvaloBarcodeReader::treatEvent(host, reinterpret_cast<const unsigned char *>(badTree.data()),
                                              uint32_t(badTree.size())),
              0);
    EXPECT_EQ(readEnvelope(sv[1], 100), "");  // nothing was answered
    ::close(sv[1]);
}

// ---- components and symbologies ----

TEST(Components, ServiceVersionIsSearchedWithinTheList) {
    // A failed search must leave `out` exactly as given, and a successful one writes four
    // characters plus NUL into the five-byte buffer.
    struct Case {
        std::string list;
        bool found;
        const char *version;
    } cases[] = {
        {"0101APPLI\n8137000310 SPMCI\n", true, "0310"},
        {"8137000310", true, "0310"},
        {"813700031", false, "????"},  // 3 characters left: not read past the end
        {"81370", false, "????"},
        {"", false, "????"},
    };
    for (const Case &c : cases) {
        char out[5] = "????";
        EXPECT_EQ(ryn::terminal::findServiceVersion(c.list, out), c.found) << c.list;
        EXPECT_STREQ(out, c.version) << c.list;
    }
}

TEST(Symbology, TablesBothWays) {
    struct Named {
        int number;
        const char *name;
    } names[] = {{-1, "QXBarCode_Unknown"}, {1, "QXBarCode_EAN13"},   {14, "???"},
                 {43, "QXBarcode_UPCE1"},   {74, "QXBarCode_Aztec"},  {0, "???"},
                 {75, "???"},               {33, "QXBarCode_PDF417"}, {-2, "???"}};
    for (const Named &n : names) EXPECT_STREQ(bcrSymbologyToText(n.number), n.name) << n.number;
    struct Coded {
        const char *code;
        int number;
    } codes[] = {{"F", 1}, {"FF", 2}, {"D3", 74}, {"K1", 31}, {"b1", -1}, {"F ", -1}, {"", -1}, {nullptr, -1}, {"FFF", -1}};
    for (const Coded &c : codes) EXPECT_EQ(bcrCodeUDSIToSymbology(c.code), c.number) << (c.code ? c.code : "null");
    // Every identifier names a symbology the other table knows.
    for (const char *code : {"F", "FF", "A0", "E0", "B1", "B2", "B5", "B4", "B7", "B8", "C2", "B3", "B6", "C1",
                             "C6", "K0", "K1", "C7", "C8", "D3", "C9", "C5", "C4", "C3", "D0", "D1", "D2"})
        EXPECT_STRNE(bcrSymbologyToText(bcrCodeUDSIToSymbology(code)), "???") << code;
}

}  // namespace
