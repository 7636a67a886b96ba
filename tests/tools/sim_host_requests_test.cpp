// The simulated terminal asking the host for its services: the operator's
// words, the requests on the wire, the checks of the host's answers, and
// the signature asked during a payment. Byte arrays and explicit time.
#include "tools/terminal/host_protocol.h"
#include "tools/terminal/host_requests.h"
#include "tools/terminal/protocol.h"
#include "tools/terminal/signature_store.h"
#include "tools/terminal/terminal.h"

#include "services/wire.h"
#include "tools/bitmap_maker.h"
#include "tools/host_peer.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace simterm {
namespace {

using namespace host_services;

// Keeps each services send as it was written, with no reassembly; channel bytes and failures are
// dropped.
struct Recorder : Terminal::Output {
    std::vector<std::string> services, events;
    void send(Conn conn, const std::string &bytes) override {
        if (conn == Conn::Services) services.push_back(bytes);
    }
    void event(const std::string &line) override { events.push_back(line); }
    void note(const std::string &) override {}
    void fail(const std::string &) override {}
};

// A decode error is reported through a non-fatal expectation, and the tree is still returned.
Tree treeOf(const std::string &message) {
    Tree t;
    EXPECT_EQ(decodeMessage(message, t), DecodeError::None);
    return t;
}

// Low byte first, e.g. 480 = 0x01E0 gives "\xE0\x01".
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

TEST(HostRequestWords, ParsedIntoRequests) {
    struct Case {
        const char *words;
        Ask kind;
        uint32_t root;  // of the encoded request; 0 for raw
    } good[] = {
        {"signature", Ask::Signature, sig::kRequest},          {"signature 480x640 5 noimage", Ask::Signature, sig::kRequest},
        {"message hello there", Ask::Message, message::kRequest}, {"message-hex 00ff00", Ask::Message, message::kRequest},
        {"power", Ask::Power, power::kRequest},                  {"pda-info", Ask::PdaInfo, info::kPdaInfoRequest},
        {"addon-info", Ask::AddonInfo, info::kAddonRequest},     {"com-state", Ask::ComState, com::kStateRequest},
        {"set-channel 1", Ask::SetChannel, com::kSetChannelRequest},
        {"host-by-name example.org", Ask::HostByName, info::kHostByNameRequest},
        {"domain-name 127.0.0.1", Ask::DomainName, info::kDomainNameRequest},
        {"raw 0000000000010203", Ask::Raw, 0},
    };
    // Each accepted phrase must parse, have the expected kind, encode to its root, and expect that
    // root's answer tag. Raw requests have no root and an answer tag of 0.
    for (const Case &c : good) {
        SCOPED_TRACE(c.words);
        std::string error;
        const auto r = parseHostRequest(c.words, &error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->kind, c.kind);
        const std::string wire = encodeHostRequest(*r);
        if (c.root) {
            EXPECT_EQ(treeOf(wire).tag(), c.root);
        }
        EXPECT_EQ(answerTagOf(*r), c.root ? answerTag(c.root) : 0u);
    }
    // "480x640 5 noimage" sets width, height and timeout as two-byte values; the no-image child is
    // checked only for being present.
    const auto s = parseHostRequest("signature 480x640 5 noimage", nullptr);
    const Tree t = treeOf(encodeHostRequest(*s));
    EXPECT_EQ(t.child(sig::kWidth), le16(480));
    EXPECT_EQ(t.child(sig::kHeight), le16(640));
    EXPECT_EQ(t.child(sig::kTimeout), le16(5));
    EXPECT_TRUE(t.child(sig::kNoImage));
    // The hex text becomes the root's value byte for byte, NULs included: "00ff00" gives 3 bytes.
    EXPECT_EQ(treeOf(encodeHostRequest(*parseHostRequest("message-hex 00ff00", nullptr))).value(),
              std::string("\0\xff\0", 3));
    // The host name is sent with its terminating NUL: 11 characters plus NUL make 12 bytes.
    EXPECT_EQ(treeOf(encodeHostRequest(*parseHostRequest("host-by-name example.org", nullptr))).child(info::kHostName),
              std::string("example.org", 12));

    // Each refused phrase must also produce an error text, covering an unknown word, a bad size,
    // an extra argument, a missing text or code, and a channel of 256.
    for (const char *bad : {"", "fax", "signature 12x", "signature axb", "signature 10x10 5 6", "message",
                            "message-hex 0g", "power now", "set-channel x", "set-channel 256", "raw", "raw abc"}) {
        std::string error;
        EXPECT_FALSE(parseHostRequest(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(HostRequestAnswers, CheckedAgainstTheLayout) {
    // Dereferenced without a check, so every phrase in the table must parse.
    const auto ask = [](const char *words) { return *parseHostRequest(words, nullptr); };
    // Ink where x == y; with 100 rows that gives 100 ink pixels, which is the "100 ink" in the
    // first case.
    const std::string bitmap = ryn::test::monochromeBitmap(300, 100, [](int x, int y) { return x == y; });
    std::string notBmp = bitmap;
    // Changing the first byte makes the file fail the bitmap check; dropping the last byte makes
    // it fail the size-field check.
    notBmp[0] = 'X';
    std::string shortBmp = bitmap.substr(0, bitmap.size() - 1);
    struct Case {
        const char *words;
        std::string answer;  // empty: no answer in time
        const char *event;
    } cases[] = {
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}, {sig::kImage, bitmap}}),
         "SIGNATURE captured 300x100 4062 bytes 100 ink"},
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\1')}}), "SIGNATURE refused"},
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}}), "SIGNATURE empty"},
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, "\0\0"}}),
         "SIGNATURE bad-answer child 0x40002150 missing or not 1 bytes"},
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}, {sig::kImage, notBmp}}),
         "SIGNATURE bad-answer image: not a bitmap file"},
        {"signature", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}, {sig::kImage, shortBmp}}),
         "SIGNATURE bad-answer image: file size field does not match"},
        {"signature 200x100", encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}, {sig::kImage, bitmap}}),
         "SIGNATURE bad-answer image of 300x100 for an area of 200x100"},
        {"signature", "", "SIGNATURE timeout"},
        {"message hi", encodeMessage(answerTag(message::kRequest), {{message::kStatus, std::string(4, '\0')}}),
         "MESSAGE accepted"},
        {"message hi", encodeMessage(answerTag(message::kRequest), {{message::kStatus, std::string(1, '\0')}}),
         "MESSAGE bad-answer child 0x40002500 missing or not 4 bytes"},
        {"addon-info",
         encodeMessage(answerTag(info::kAddonRequest), {{info::kAddonType, "\5"}, {info::kAddonVersion, std::string("99.99.00", 9)}}),
         "ADDON-INFO type=5 version=99.99.00"},
        {"addon-info", encodeMessage(answerTag(info::kAddonRequest), {{info::kAddonType, "\5"}, {info::kAddonVersion, "99.99.00"}}),
         "ADDON-INFO bad-answer version text without its NUL"},
        {"host-by-name a.example", encodeMessage(answerTag(info::kHostByNameRequest), {{info::kAddress, std::string(1, '\0')}}),
         "HOST-BY-NAME a.example -"},
        {"domain-name 10.0.0.1", encodeMessage(answerTag(info::kDomainNameRequest), {{info::kHostName, std::string("gw\0", 3)}}),
         "DOMAIN-NAME 10.0.0.1 gw"},
        {"set-channel 0", encodeMessage(answerTag(com::kSetChannelRequest), {{com::kStatus, std::string(1, '\1')}}),
         "SET-CHANNEL status=1"},
        {"com-state", encodeMessage(answerTag(com::kStateRequest), {}), "COM-STATE bad-answer peripherals missing or out of order"},
    };
    // An empty answer stands for no answer in time and is passed as null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        Tree answer;
        if (!c.answer.empty()) answer = treeOf(c.answer);
        const Verdict v = describeAnswer(ask(c.words), c.answer.empty() ? nullptr : &answer);
        EXPECT_EQ(v.event, c.event);
        // An image is returned only with a captured signature.
        EXPECT_EQ(!v.image.empty(), std::string(c.event).find("captured") != std::string::npos);
    }
}

TEST(HostRequestTerminal, AsksInLineAndReportsEachAnswer) {
    Recorder out;
    Terminal::Config config;
    config.echoIntervalMs = 0;
    config.answerTimeoutMs = 1000;
    Terminal terminal(config, out);
    // Before connected(), the request is reported at once as not-connected and nothing is sent.
    terminal.ask(*parseHostRequest("power", nullptr), 0);
    EXPECT_EQ(out.events, (std::vector<std::string>{"POWER not-connected"}));
    terminal.connected(0);

    terminal.ask(*parseHostRequest("pda-info", nullptr), 0);
    terminal.ask(*parseHostRequest("raw 01020304", nullptr), 0);
    terminal.ask(*parseHostRequest("power", nullptr), 0);
    // Requests wait in line until the one in flight is answered.
    ASSERT_EQ(out.services.size(), 1u);  // one at a time
    const std::string info = encodeMessage(answerTag(info::kPdaInfoRequest), {{info::kSerialNumber, ""}});
    terminal.received(Conn::Services, reinterpret_cast<const unsigned char *>(info.data()), info.size(), 10);
    // The raw bytes go out at once, without waiting for an answer; the
    // power request follows them.
    ASSERT_EQ(out.services.size(), 3u);
    EXPECT_EQ(out.services[1], std::string("\1\2\3\4", 4));
    EXPECT_EQ(treeOf(out.services[2]).tag(), power::kRequest);
    // The power request went out at time 10 with a 1000 ms limit, so a tick at 2000 is past its
    // deadline.
    terminal.tick(2000);  // the power answer never came
    EXPECT_EQ(out.events,
              (std::vector<std::string>{"POWER not-connected", "PDA-INFO serial=\"\"", "RAW sent 4 bytes", "POWER timeout"}));
}

TEST(HostRequestTerminal, SignatureAskedDuringAnApprovedPaymentAndStored) {
    Terminal::Config config;
    config.echoIntervalMs = 0;
    config.receipt = false;
    config.signatureWidth = 300;
    config.signatureHeight = 100;
    std::string stored;
    // The returned text is appended to the capture event, as the expected "… saved here" event
    // shows.
    config.storeSignature = [&stored](const std::string &bitmap) {
        stored = bitmap;
        return std::string("saved here");
    };
    std::vector<std::string> channel;
    // Also records channel bytes in the outer vector, then lets the base Recorder keep the
    // services bytes.
    struct Both : Recorder {
        std::vector<std::string> *channel;
        void send(Conn conn, const std::string &bytes) override {
            if (conn == Conn::Channel) channel->push_back(bytes);
            Recorder::send(conn, bytes);
        }
    } both;
    both.channel = &channel;
    Terminal terminal(config, both);
    terminal.connected(0);
    const std::string pay = simtest::transactionRequest("00002500");
    terminal.received(Conn::Channel, reinterpret_cast<const unsigned char *>(pay.data()), pay.size(), 0);
    // The payment itself triggers the signature request, sized from the configured 300x100.
    ASSERT_EQ(both.services.size(), 1u);
    const Tree request = treeOf(both.services[0]);
    EXPECT_EQ(request.tag(), sig::kRequest);
    EXPECT_EQ(request.child(sig::kWidth), le16(300));
    EXPECT_TRUE(channel.empty()) << "the payment is answered after the signature";

    // Ink on row 50 for x from 11 to 299 gives 289 pixels, the "289 ink" in the event.
    const std::string bitmap = ryn::test::monochromeBitmap(300, 100, [](int x, int y) { return y == 50 && x > 10; });
    const std::string answer =
        encodeMessage(answerTag(sig::kRequest), {{sig::kStatus, std::string(1, '\0')}, {sig::kImage, bitmap}});
    terminal.received(Conn::Services, reinterpret_cast<const unsigned char *>(answer.data()), answer.size(), 5);
    // The payment answer goes out only after the callback has stored the bitmap, and the capture
    // event comes before the transaction event.
    EXPECT_EQ(stored, bitmap);
    ASSERT_EQ(channel.size(), 1u);
    EXPECT_EQ(both.events, (std::vector<std::string>{"SIGNATURE captured 300x100 4062 bytes 289 ink saved here",
                                                     "TRANSACTION 00002500 APPROVED"}));

    // A declined payment asks for no signature.
    const std::string declined = simtest::transactionRequest("00002513");
    terminal.received(Conn::Channel, reinterpret_cast<const unsigned char *>(declined.data()), declined.size(), 10);
    // No new services request; the declined answer goes straight to the channel.
    EXPECT_EQ(both.services.size(), 1u);
    EXPECT_EQ(channel.size(), 2u);
}

TEST(SignatureStore, WritesTheFileAndNeverFollowsALink) {
    ryn::test::TempDir dir;
    EXPECT_EQ(storeSignatureFile(dir.file("sig.bmp"), "BMdata"), "saved " + dir.file("sig.bmp"));
    EXPECT_EQ(ryn::test::readFile(dir.file("sig.bmp")), "BMdata");
    // The link points to a file that does not exist. Writing through it is refused with a
    // "not-saved " prefix, and the target must still not exist afterwards.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.bmp").c_str()), 0);
    EXPECT_EQ(storeSignatureFile(dir.file("link.bmp"), "x").rfind("not-saved ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
}

}  // namespace
}  // namespace simterm
