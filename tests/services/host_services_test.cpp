// The host services the terminal asks for, handler by handler: each request
// in, its answer (or none) out, malformed requests included. Handlers are
// called directly with a memory connection; the container holds the
// services they use. The log goes to a private file.
#include "service/callbacks.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/cnx.h"
#include "services/host_services.h"
#include "services/info.h"
#include "services/message_to_pda.h"
#include "services/peers.h"
#include "services/power.h"
#include "services/sign_capture.h"
#include "services/tlv_value.h"
#include "services/memory_transport.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ryn::test;
using ryn::services::ServiceConnection;

using Handler = int (*)(ServiceConnection &, const unsigned char *, uint32_t);
using TreePtr = std::unique_ptr<sTLV_TREE_NODE, void (*)(sTLV_TREE_NODE *)>;

// What one handler call produced: its return code, how many writes reached the connection, the raw
// bytes written, and those bytes parsed as a TLV tree. The tree is freed by TlvTree_Release when
// the Answer goes.
struct Answer {
    int rc = 0;
    int writes = 0;
    TreePtr tree{nullptr, TlvTree_Release};
    std::string bytes;
    // A direct child's value; nullopt-like empty flag through `has`.
    bool has(uint32_t tag) const { return ryn::services::tlvChild(tree.get(), tag) != nullptr; }
    // An absent child and a child with an empty value both give an empty string here, so tests
    // that must tell them apart use `has` as well.
    std::string child(uint32_t tag) const {
        const sTLV_TREE_NODE *c = ryn::services::tlvChild(tree.get(), tag);
        return c ? std::string(static_cast<const char *>(TlvTree_GetData(c)), TlvTree_GetLength(c)) : std::string();
    }
};

// Runs the handler on a fresh MemoryTransport, so each call starts with zero writes and no bytes.
// The answer is parsed only when something was written; a handler that stays silent leaves `tree`
// null, which is what `ASSERT_TRUE(a.tree)` in the tests checks against.
Answer call(Handler handler, const std::string &message) {
    MemoryTransport connection;
    Answer a;
    a.rc = handler(connection, reinterpret_cast<const unsigned char *>(message.data()), uint32_t(message.size()));
    a.writes = connection.writes;
    a.bytes = connection.written;
    if (!connection.written.empty()) a.tree.reset(answerTree(connection.written));
    return a;
}

// Two bytes, low byte first: 480 is 0x01E0, giving the bytes E0 01.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// The same envelope with its protocol field changed, or its length field off.
std::string withProtocol(std::string m, uint16_t protocol) {
    // The protocol field is bytes 4 and 5 of the envelope, low byte first. For example, 0x0200
    // sets m[4] to 0x00 and m[5] to 0x02.
    m[4] = char(protocol & 0xFF);
    m[5] = char(protocol >> 8);
    return m;
}
// Dropping the last byte leaves the envelope's length field claiming one byte more than is
// present.
std::string truncated(std::string m) { return m.substr(0, m.size() - 1); }

// Each test gets its own log file in a temporary directory, a new manager with a SignCapture and a
// MessageToPda set on it by hand, and an empty callback set. A callback registered by one test is
// therefore never seen by the next.
class HostServices : public ::testing::Test {
protected:
    void SetUp() override {
        logDestroy();
        ryn::log::setPathForTesting(dir_.file("RYNLog.txt"));
        logCreate();
        ryn::createManager();
        PDA_Manager *m = gpPDA_Manager.load();
        m->signCapture = new SignCapture();
        m->messageToPda = new MessageToPda();
        registerCallback(RynCallbacks{});
    }
    void TearDown() override {
        // The callbacks are cleared before the manager goes, so a signature callback from this
        // test does not stay registered.
        registerCallback(RynCallbacks{});
        ryn::destroyManager();
        logDestroy();
        ryn::log::setPathForTesting("");
    }
    std::string log() const { return readFile(dir_.file("RYNLog.txt")); }
    // Counts matches that do not overlap, because the search resumes after each match. For
    // example, "aa" is found twice in "aaaa", not three times.
    size_t logCount(const std::string &text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
    // Valid only between SetUp and TearDown, while the manager and its mailbox exist.
    MessageToPda &mailbox() { return *gpPDA_Manager.load()->messageToPda.load(); }
    TempDir dir_;
};

// ---- signature capture -------------------------------------------------------

struct SignatureCall {
    // Records what the signature callback was given. Each case resets it with `g_sig =
    // SignatureCall{}`, so the counts and values are per case.
    int calls = 0;
    unsigned width = 0, height = 0, timeoutMs = 0, capacityTold = 0;
    unsigned lengthToReturn = 100;  // bytes claimed written
    // Returned by the callback; a nonzero value plays a capture that failed.
    int result = 0;
};
SignatureCall g_sig;

// Records its arguments, taking the capacity from `*length` as it enters. It fills the buffer with
// the byte i*7, cut to 8 bits, so the test can tell the image came from here. It then reports
// `lengthToReturn`, which may be larger than the capacity it was told.
int signatureCallback(unsigned short width, unsigned short height, unsigned int timeoutMs, unsigned char *buffer,
                      unsigned int *length) {
    ++g_sig.calls;
    g_sig.width = width;
    g_sig.height = height;
    g_sig.timeoutMs = timeoutMs;
    g_sig.capacityTold = *length;
    // Fill exactly what the host said there is room for.
    for (unsigned i = 0; i < *length; ++i) buffer[i] = static_cast<unsigned char>(i * 7);
    *length = g_sig.lengthToReturn;
    return g_sig.result;
}

// The children become child TLVs of the signature request's root.
std::string signatureRequest(std::vector<std::pair<uint32_t, std::string>> children) {
    return envelopeOf(SignCapture::kRequestTag, children);
}

// The area allows at most 480 by 640. A width of 481 or a height of 641 gives status 1, with no
// callback and no image. The timeout child is in seconds: 30 reaches the callback as 30000 ms, and
// 0 when there is no timeout child. The no-image flag still calls the callback but leaves out the
// image.
TEST_F(HostServices, SignatureAreaLimitsTimeoutAndNoImageFlag) {
    registerSignCapCallback(signatureCallback);
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> children;
        bool callbackCalled;
        uint8_t status;
        bool image;
        unsigned timeoutMs;
    } cases[] = {
        {"largest area", {{SignCapture::kTagWidth, le16(480)}, {SignCapture::kTagHeight, le16(640)}}, true, 0, true, 0},
        {"width 481", {{SignCapture::kTagWidth, le16(481)}, {SignCapture::kTagHeight, le16(10)}}, false, 1, false, 0},
        {"height 641", {{SignCapture::kTagWidth, le16(10)}, {SignCapture::kTagHeight, le16(641)}}, false, 1, false, 0},
        {"timeout 30 s", {{SignCapture::kTagWidth, le16(300)}, {SignCapture::kTagTimeout, le16(30)}}, true, 0, true,
         30000},
        {"no image wanted",
         {{SignCapture::kTagWidth, le16(300)}, {SignCapture::kTagNoImage, ""}},
         true,
         0,
         false,
         0},
        // Children are read within their own length: one byte is the low
        // byte, four bytes give their first two.
        {"one-byte width", {{SignCapture::kTagWidth, std::string(1, '\x50')}}, true, 0, true, 0},
        {"four-byte height", {{SignCapture::kTagHeight, std::string("\x10\x00\xFF\xFF", 4)}}, true, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_sig = SignatureCall{};
        // Each case's request goes through the real handler; g_sig is reset just before, so the
        // counts checked below are this case's only.
        const Answer a = call(&SignCapture::treatRequest, signatureRequest(c.children));
        ASSERT_TRUE(a.tree);
        EXPECT_EQ(TlvTree_GetTag(a.tree.get()), SignCapture::kResponseTag);
        EXPECT_EQ(a.writes, 1);  // one write per answer
        EXPECT_EQ(a.child(SignCapture::kTagStatus), std::string(1, char(c.status)));
        EXPECT_EQ(g_sig.calls, c.callbackCalled ? 1 : 0);
        EXPECT_EQ(a.has(SignCapture::kTagImage), c.image);
        if (c.callbackCalled) {
            EXPECT_EQ(g_sig.timeoutMs, c.timeoutMs);
        }
    }
    // g_sig still holds the last case only: the four bytes 10 00 FF FF read as their first two,
    // low byte first, 0x0010. The one-byte width case is therefore run again alone to check its
    // value, 0x50.
    EXPECT_EQ(g_sig.height, 0x10u);  // the last case
    g_sig = SignatureCall{};
    call(&SignCapture::treatRequest, signatureRequest({{SignCapture::kTagWidth, std::string(1, '\x50')}}));
    EXPECT_EQ(g_sig.width, 0x50u);
}

// The callback is always told kCaptureSize - 1 bytes. A length it reports above 38462 is cut to
// 38462, while 100 and 38462 pass unchanged. The log line is expected once for each of the two
// cases that were cut.
TEST_F(HostServices, SignatureCallbackIsToldTheCapacityAndItsLengthIsClamped) {
    registerSignCapCallback(signatureCallback);
    const std::string request = signatureRequest({{SignCapture::kTagWidth, le16(480)}, {SignCapture::kTagHeight, le16(640)}});
    struct Case {
        unsigned returned;
        size_t imageBytes;
    } cases[] = {{100, 100}, {38462, 38462}, {38463, 38462}, {0xFFFFFFFFu, 38462}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.returned);
        g_sig = SignatureCall{};
        g_sig.lengthToReturn = c.returned;
        const Answer a = call(&SignCapture::treatRequest, request);
        EXPECT_EQ(g_sig.capacityTold, SignCapture::kCaptureSize - 1);
        const std::string image = a.child(SignCapture::kTagImage);
        ASSERT_EQ(image.size(), c.imageBytes);
        // The last image byte must be the callback's pattern. For 100 bytes that is 99*7 = 693,
        // which is 181 once cut to a byte.
        EXPECT_EQ(uint8_t(image.back()), uint8_t((c.imageBytes - 1) * 7));
    }
    EXPECT_EQ(logCount("Signature callback returned"), 2u);
}

// Three ways to get no image. With no callback, the answer has status 0 and the log says so once.
// A callback returning 3 gives status 1. A successful callback that reports zero bytes gives
// status 0.
TEST_F(HostServices, SignatureWithoutCallbackOrWithAFailingOne) {
    g_sig = SignatureCall{};
    Answer a = call(&SignCapture::treatRequest, signatureRequest({{SignCapture::kTagWidth, le16(300)}}));
    EXPECT_EQ(a.child(SignCapture::kTagStatus), std::string(1, '\0'));
    EXPECT_FALSE(a.has(SignCapture::kTagImage));
    EXPECT_EQ(logCount("No callback for capture signature"), 1u);

    registerSignCapCallback(signatureCallback);
    // g_sig was reset just above, so only the result changes; the callback still reports 100
    // bytes, yet no image is sent.
    g_sig.result = 3;
    a = call(&SignCapture::treatRequest, signatureRequest({{SignCapture::kTagWidth, le16(300)}}));
    EXPECT_EQ(a.child(SignCapture::kTagStatus), std::string(1, '\1'));
    EXPECT_FALSE(a.has(SignCapture::kTagImage));

    g_sig = SignatureCall{};
    g_sig.lengthToReturn = 0;  // captured, but nothing to send
    a = call(&SignCapture::treatRequest, signatureRequest({{SignCapture::kTagWidth, le16(300)}}));
    EXPECT_EQ(a.child(SignCapture::kTagStatus), std::string(1, '\0'));
    EXPECT_FALSE(a.has(SignCapture::kTagImage));
}

// ---- malformed requests, all handlers -----------------------------------------

TEST_F(HostServices, MalformedRequestsGetTheirCodeAndNoAnswer) {
    registerSignCapCallback(signatureCallback);
    const std::string sig = signatureRequest({{SignCapture::kTagWidth, le16(10)}});
    const std::string setChannel = envelopeOf(Cnx::kSetChannelReq, {{Cnx::kTagChannel, std::string(1, '\0')}});
    const std::string notATree = std::string("\x03\x00\x00\x00\x00\x01\x00\x01\x00", 9);
    // An add-on info request with one extra byte appended is its length case, since trimming would
    // also work but the table uses the longer form.
    const std::string addon = envelopeOf(RynPdaVersion::kRequestTag);
    struct Case {
        const char *what;
        Handler handler;
        std::string message;
        bool null;
        int rc;
    } cases[] = {
        {"signature: null", &SignCapture::treatRequest, "", true, 0},
        {"signature: protocol", &SignCapture::treatRequest, withProtocol(sig, 0x0001), false, -2},
        {"signature: length", &SignCapture::treatRequest, truncated(sig), false, -2},
        {"signature: not a tree", &SignCapture::treatRequest, notATree, false, -3},
        {"set channel: null", &Cnx::treatSetRequest, "", true, 4},
        {"set channel: protocol", &Cnx::treatSetRequest, withProtocol(setChannel, 0x0200), false, 2},
        {"set channel: length", &Cnx::treatSetRequest, truncated(setChannel), false, 5},
        {"add-on info: null", &RynPdaVersion::treatRequest, "", true, 0},
        {"add-on info: protocol", &RynPdaVersion::treatRequest, withProtocol(addon, 0x0001), false, -2},
        {"add-on info: length", &RynPdaVersion::treatRequest, addon + "x", false, -2},
        {"message: empty value", &MessageToPda::treatRequest, envelopeOf(MessageToPda::kRequestTag), false, 1},
        {"message: not a tree", &MessageToPda::treatRequest, notATree, false, 1},
        {"message: null", &MessageToPda::treatRequest, "", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_sig = SignatureCall{};
        MemoryTransport connection;
        // The null cases pass a null pointer with length 0, the size of their empty string.
        const int rc = c.handler(connection, c.null ? nullptr : reinterpret_cast<const unsigned char *>(c.message.data()),
                                 uint32_t(c.message.size()));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(connection.writes, 0);
        EXPECT_EQ(g_sig.calls, 0);
    }
    // None of the message cases queued anything, even those that returned 1.
    EXPECT_EQ(mailbox().queued(), 0u);
    // A tree that does not parse gives the parser's own (negative) code.
    MemoryTransport connection;
    // This case is kept out of the table because only its sign is fixed: the parser's own code
    // comes back unchanged.
    EXPECT_LT(Cnx::treatSetRequest(connection, reinterpret_cast<const unsigned char *>(notATree.data()),
                                   uint32_t(notATree.size())),
              0);
    EXPECT_EQ(connection.writes, 0);
}

// ---- host information ----------------------------------------------------------

TEST_F(HostServices, PdaInfoAddonInfoAndPowerAnswers) {
    // The serial number child must be present even though its value is empty, so both `has` and
    // `child` are checked.
    Answer a = call(&Info::treatRequest, envelopeOf(Info::kPdaInfoReq));
    ASSERT_TRUE(a.tree);
    EXPECT_EQ(TlvTree_GetTag(a.tree.get()), Info::kPdaInfoAnswer);
    EXPECT_TRUE(a.has(Info::kTagSerialNumber));
    EXPECT_EQ(a.child(Info::kTagSerialNumber), "");

    a = call(&RynPdaVersion::treatRequest, envelopeOf(RynPdaVersion::kRequestTag));
    ASSERT_TRUE(a.tree);
    EXPECT_EQ(TlvTree_GetTag(a.tree.get()), RynPdaVersion::kAnswerTag);
    EXPECT_EQ(a.child(RynPdaVersion::kTagType), std::string(1, '\5'));
    // Nine bytes, the version text plus its NUL; rc then equals the number of bytes written.
    EXPECT_EQ(a.child(RynPdaVersion::kTagVersion), std::string("99.99.00", 9));
    EXPECT_EQ(a.rc, int(a.bytes.size()));

    a = call(&Power::treatGetRequest, envelopeOf(0x6001000C));
    ASSERT_TRUE(a.tree);
    EXPECT_EQ(TlvTree_GetTag(a.tree.get()), 0x6101000Cu);
    // Each power field as a tag and its expected size; every value is all zero. The tag is printed
    // in hex on failure to name the field.
    const std::pair<uint32_t, size_t> fields[] = {{0x40002191, 1}, {0x40002192, 1}, {0x40002193, 1}, {0x40002194, 4},
                                                  {0x40002195, 4}, {0x40002196, 4}, {0x40002190, 1}};
    for (const auto &[tag, size] : fields) EXPECT_EQ(a.child(tag), std::string(size, '\0')) << std::hex << tag;
}

char *fakeResolver(const char *name) {
    const char *answer = std::strcmp(name, "terminal.example") == 0 ? "10.1.2.3" : "";
    char *out = static_cast<char *>(std::malloc(16));
    std::strcpy(out, answer);
    return out;
}

TEST_F(HostServices, NameLookupsBothWays) {
    ryn::services::registerHostServiceHandlers(&fakeResolver);
    struct Case {
        const char *what;
        Handler handler;
        std::string message;
        uint32_t answerTag;
        uint32_t childTag;
        std::string text;  // answered, without its NUL
    } cases[] = {
        {"known name", &Info::treatGetHostByNameRequest,
         envelopeOf(Info::kHostByNameReq, {{Info::kTagHostName, std::string("terminal.example", 17)}}),
         Info::kHostByNameAnswer, Info::kTagAddress, "10.1.2.3"},
        {"name without its NUL", &Info::treatGetHostByNameRequest,
         envelopeOf(Info::kHostByNameReq, {{Info::kTagHostName, "terminal.example"}}), Info::kHostByNameAnswer,
         Info::kTagAddress, "10.1.2.3"},
        {"unknown name", &Info::treatGetHostByNameRequest,
         envelopeOf(Info::kHostByNameReq, {{Info::kTagHostName, std::string("nowhere.invalid", 16)}}),
         Info::kHostByNameAnswer, Info::kTagAddress, ""},
        {"name of 1025 bytes", &Info::treatGetHostByNameRequest,
         envelopeOf(Info::kHostByNameReq, {{Info::kTagHostName, std::string(1025, 'a')}}), Info::kHostByNameAnswer,
         Info::kTagAddress, ""},
        {"no name child", &Info::treatGetHostByNameRequest, envelopeOf(Info::kHostByNameReq),
         Info::kHostByNameAnswer, Info::kTagAddress, ""},
        {"undecodable look-up", &Info::treatGetHostByNameRequest, withProtocol(envelopeOf(Info::kHostByNameReq), 1),
         Info::kHostByNameAnswer, Info::kTagAddress, ""},
        {"loopback address", &Info::treatGetDomainNameRequest,
         envelopeOf(Info::kDomainNameReq, {{Info::kTagAddress, std::string("127.0.0.1", 10)}}),
         Info::kDomainNameAnswer, Info::kTagHostName, "localhost"},
        {"20-character address", &Info::treatGetDomainNameRequest,
         envelopeOf(Info::kDomainNameReq, {{Info::kTagAddress, std::string("127.000.000.001.0000", 21)}}),
         Info::kDomainNameAnswer, Info::kTagHostName, ""},
        {"not an address", &Info::treatGetDomainNameRequest,
         envelopeOf(Info::kDomainNameReq, {{Info::kTagAddress, std::string("localhost", 10)}}),
         Info::kDomainNameAnswer, Info::kTagHostName, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = call(c.handler, c.message);
        ASSERT_TRUE(a.tree);
        EXPECT_EQ(TlvTree_GetTag(a.tree.get()), c.answerTag);
        EXPECT_EQ(a.child(c.childTag), c.text + std::string(1, '\0'));
    }
}

// ---- communication state and channel ------------------------------------------

std::vector<Cnx::Interface> g_interfaces;
// Together with g_interfaces, this is what fakeInterfaces hands to Cnx in place of the host's real
// interface list.
bool g_listOk = true;
bool fakeInterfaces(std::vector<Cnx::Interface> &out) {
    out = g_interfaces;
    return g_listOk;
}

// Every interface here is IPv4 with the MAC 02:00:00:00:00:last, so the last byte in the answer
// shows which interface was taken.
Cnx::Interface iface(const char *name, bool broadcast, bool loopback, bool hasMac, uint8_t last) {
    Cnx::Interface i;
    i.name = name;
    i.ipv4 = true;
    i.broadcast = broadcast;
    i.loopback = loopback;
    i.hasMac = hasMac;
    i.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    return i;
}

// The answer always has four containers, in the order WLAN, LAN, BT, GPRS. Each holds a 1-byte
// state and a 6-byte address. Only LAN can be on, taking the first broadcasting interface with a
// readable MAC: eth0 (last byte 3) rather than tun0 or eth1. Loopback, an unreadable MAC, or a
// failed listing leave everything off, with zero addresses.
TEST_F(HostServices, CommunicationStateTakesTheFirstEthernetInterface) {
    Cnx::listInterfaces = &fakeInterfaces;
    const std::array<uint8_t, 6> none{};
    struct Case {
        const char *what;
        std::vector<Cnx::Interface> interfaces;
        bool listOk;
        bool lanOn;
        uint8_t macLast;
    } cases[] = {
        {"loopback only", {iface("lo", false, true, true, 1)}, true, false, 0},
        {"point-to-point, then Ethernet", {iface("tun0", false, false, false, 2), iface("eth0", true, false, true, 3),
                                           iface("eth1", true, false, true, 4)}, true, true, 3},
        {"address not readable", {iface("br0", true, false, false, 5)}, true, false, 0},
        {"listing fails", {iface("eth0", true, false, true, 6)}, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_interfaces = c.interfaces;
        g_listOk = c.listOk;
        const Answer a = call(&Cnx::treatGetRequest, envelopeOf(Cnx::kGetStateReq));
        ASSERT_TRUE(a.tree);
        EXPECT_EQ(TlvTree_GetTag(a.tree.get()), Cnx::kGetStateAnswer);
        std::vector<uint32_t> order;
        for (sTLV_TREE_NODE *p = TlvTree_GetFirstChild(a.tree.get()); p; p = TlvTree_GetNext(p)) {
            order.push_back(TlvTree_GetTag(p));
            EXPECT_EQ(TlvTree_GetLength(p), 0u);  // containers carry no value
            const sTLV_TREE_NODE *state = ryn::services::tlvChild(p, Cnx::kTagState);
            const sTLV_TREE_NODE *mac = ryn::services::tlvChild(p, Cnx::kTagAddress);
            ASSERT_TRUE(state && mac);
            ASSERT_EQ(TlvTree_GetLength(state), 1u);
            ASSERT_EQ(TlvTree_GetLength(mac), 6u);
            // A container counts as on only when it is the LAN one and the case expects LAN up.
            const bool on = TlvTree_GetTag(p) == Cnx::kTagLan && c.lanOn;
            EXPECT_EQ(*static_cast<uint8_t *>(TlvTree_GetData(state)), on ? Cnx::kOn : Cnx::kOff);
            std::array<uint8_t, 6> got;
            std::memcpy(got.data(), TlvTree_GetData(mac), 6);
            if (on)
                EXPECT_EQ(got, (std::array<uint8_t, 6>{0x02, 0, 0, 0, 0, c.macLast}));
            else
                EXPECT_EQ(got, none);
        }
        EXPECT_EQ(order, (std::vector<uint32_t>{Cnx::kTagWlan, Cnx::kTagLan, Cnx::kTagBt, Cnx::kTagGprs}));
    }
    // Across the four cases, the address error is expected in the log exactly once.
    EXPECT_EQ(logCount("Error to get if address"), 1u);
    // The real interface lister is put back so later tests see the host's interfaces.
    Cnx::listInterfaces = &Cnx::listHostInterfaces;
}

// Every set-channel request is answered with kNotConnected and logs "Not connected" once. Channel
// 0 logs "GPRS selected" and 1 logs "WLAN selected". Any other value, or an empty one, logs "No
// connection selected", and no channel child logs no selection line.
TEST_F(HostServices, SetChannelAnswersNotConnected) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> children;
        const char *logged;
    } cases[] = {
        {"GPRS", {{Cnx::kTagChannel, std::string(1, '\0')}}, "GPRS selected"},
        {"WLAN", {{Cnx::kTagChannel, std::string(1, '\1')}}, "WLAN selected"},
        {"unknown channel", {{Cnx::kTagChannel, std::string(1, '\7')}}, "No connection selected"},
        {"empty value", {{Cnx::kTagChannel, ""}}, "No connection selected"},
        {"no channel child", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = logCount("Not connected");
        const size_t selected = c.logged ? logCount(c.logged) : 0;
        const Answer a = call(&Cnx::treatSetRequest, envelopeOf(Cnx::kSetChannelReq, c.children));
        ASSERT_TRUE(a.tree);
        EXPECT_EQ(TlvTree_GetTag(a.tree.get()), Cnx::kSetChannelAnswer);
        EXPECT_EQ(a.child(Cnx::kTagStatus), std::string(1, char(Cnx::kNotConnected)));
        EXPECT_EQ(logCount("Not connected"), before + 1);
        if (c.logged) {
            EXPECT_EQ(logCount(c.logged), selected + 1);
        }
    }
    // Thousands of channel children cost a bounded number of log lines.
    std::vector<std::pair<uint32_t, std::string>> many(5000, {Cnx::kTagChannel, std::string(1, '\0')});
    const size_t before = logCount("GPRS selected");
    const Answer a = call(&Cnx::treatSetRequest, envelopeOf(Cnx::kSetChannelReq, many));
    EXPECT_EQ(a.child(Cnx::kTagStatus), std::string(1, char(Cnx::kNotConnected)));
    EXPECT_EQ(logCount("GPRS selected"), before + Cnx::kMaxChannels);
}

// ---- mailbox --------------------------------------------------------------------

std::string message(const std::string &bytes) {
    // The bytes become the root's own value, not a child TLV, which is how a mailbox message
    // arrives.
    sTLV_TREE_NODE *root = TlvTree_New(MessageToPda::kRequestTag);
    TlvTree_SetData(root, bytes.data(), uint32_t(bytes.size()));
    std::string out = ryn::services::serializeTlv(root);
    TlvTree_Release(root);
    return out;
}

std::string fetch(MessageToPda &box, uint32_t capacity) {
    std::vector<unsigned char> buffer(capacity);
    // Seeded with 12345 so the test would notice if receive did not set the length. A result of 1
    // is expected even when the mailbox is empty.
    uint32_t length = 12345;
    EXPECT_EQ(box.receive(gpPDA_Manager.load(), buffer.data(), capacity, &length), 1);
    return std::string(reinterpret_cast<char *>(buffer.data()), length);
}

// A message too big for the buffer is delivered in pieces. Capacity 4 gives "hell", and the other
// 7 bytes come on the next fetch before any later message. A binary message is split 2, 3, 2 with
// its NUL bytes kept. flush drops everything still queued.
TEST_F(HostServices, MessageIsAcknowledgedAndFetchedInPieces) {
    const Answer a = call(&MessageToPda::treatRequest, message("hello world"));
    ASSERT_TRUE(a.tree);
    EXPECT_EQ(TlvTree_GetTag(a.tree.get()), MessageToPda::kAnswerTag);
    EXPECT_EQ(a.child(MessageToPda::kTagStatus), std::string(4, '\0'));

    EXPECT_EQ(fetch(mailbox(), 4), "hell");
    EXPECT_EQ(fetch(mailbox(), 100), "o world");  // the other 7, at the front
    EXPECT_EQ(fetch(mailbox(), 100), "");         // empty: length 0, result 1

    // A binary message keeps its exact rest, NUL bytes and all.
    const std::string binary("\x01\x00\x02\x00\x00\x03\xFF", 7);
    call(&MessageToPda::treatRequest, message(binary));
    call(&MessageToPda::treatRequest, message("next"));
    EXPECT_EQ(fetch(mailbox(), 2), binary.substr(0, 2));
    EXPECT_EQ(fetch(mailbox(), 3), binary.substr(2, 3));
    EXPECT_EQ(fetch(mailbox(), 3), binary.substr(5));
    EXPECT_EQ(fetch(mailbox(), 100), "next");

    call(&MessageToPda::treatRequest, message("one"));
    call(&MessageToPda::treatRequest, message("two"));
    mailbox().flush();
    EXPECT_EQ(fetch(mailbox(), 100), "");
}

// Three messages past kMaxMessages push out the three oldest, logging "MailBox full" each time, so
// the first fetch gives "m3".
TEST_F(HostServices, MailboxDropsTheOldestBeyondItsCaps) {
    for (size_t i = 0; i < MessageToPda::kMaxMessages + 3; ++i)
        call(&MessageToPda::treatRequest, message("m" + std::to_string(i)));
    EXPECT_EQ(mailbox().queued(), MessageToPda::kMaxMessages);
    EXPECT_EQ(logCount("MailBox full"), 3u);
    EXPECT_EQ(fetch(mailbox(), 100), "m3");  // m0..m2 went first
    mailbox().flush();

    // The byte cap: two messages of 600 KiB do not fit together.
    const std::string big(600 * 1024, 'x');
    // Two messages of 600 KiB exceed the byte cap together, so the older one is dropped; six bytes
    // of the survivor read "second".
    call(&MessageToPda::treatRequest, message("first" + big));
    call(&MessageToPda::treatRequest, message("second" + big));
    EXPECT_EQ(mailbox().queued(), 1u);
    EXPECT_EQ(fetch(mailbox(), 6), "second");
}

// The message is 5000 'A's, "TAIL", then a NUL and 0x01. The log must show exactly kLoggedChars
// 'A's followed by "...", and none of the tail.
TEST_F(HostServices, MessagesAreLoggedWithABoundedLength) {
    const std::string longText = std::string(5000, 'A') + "TAIL";
    call(&MessageToPda::treatRequest, message(longText + std::string("\0\x01", 2)));
    fetch(mailbox(), 10000);
    const std::string l = log();
    EXPECT_EQ(l.find("TAIL"), std::string::npos);
    EXPECT_NE(l.find(std::string(MessageToPda::kLoggedChars, 'A') + "..."), std::string::npos);
    EXPECT_EQ(l.find(std::string(MessageToPda::kLoggedChars + 1, 'A')), std::string::npos);
}

}  // namespace
