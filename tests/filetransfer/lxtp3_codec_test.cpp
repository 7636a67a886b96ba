// LXTP3 encoding: variable lengths at every boundary, the invalid prefix,
// the character filter of received names, integers, result texts, and the
// frame transport's handling of lengths, polls and the sticky link error.
#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"
#include "tests/filetransfer/lxtp3_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ryn::lxtp3;
using namespace lxtp3test;

// Builds a byte string from integer values, each truncated to a char, so that table entries can
// hold bytes above 0x7F and embedded zeros.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += char(v);
    return s;
}

// Each case sits on a boundary of the prefix scheme: the count of leading one bits in the first
// byte gives the extra bytes, and the rest holds the value big-endian. For example, 16384 is
// 0x4000, which is more than 14 bits can hold, so it takes three bytes: the prefix 110, then 0x00
// 0x40 0x00 in the remaining 21 bits, giving 0xC0 0x40 0x00.
TEST(Lxtp3Codec, VariableLengthAtEachBoundary) {
    struct Case {
        uint32_t value;
        std::string encoded;
    } cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x80})},
        {16383, bytes({0xBF, 0xFF})},
        {16384, bytes({0xC0, 0x40, 0x00})},
        {2097151, bytes({0xDF, 0xFF, 0xFF})},
        {2097152, bytes({0xE0, 0x20, 0x00, 0x00})},
        {268435455, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
    };
    // For every case, encoding, size prediction and decoding must agree on the same byte count.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t out[4] = {};
        ASSERT_EQ(LXTP3_Variable_EncodeLength(c.value, out), c.encoded.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.encoded.size()), c.encoded);
        EXPECT_EQ(LXTP3_Variable_GetLengthSize(c.value), c.encoded.size());
        // The sentinel shows that the decoder really wrote the value rather than leaving the
        // output alone.
        uint32_t back = 0xDEAD;
        EXPECT_EQ(LXTP3_Variable_DecodeLength(reinterpret_cast<const uint8_t *>(c.encoded.data()), &back,
                                              c.encoded.size()),
                  c.encoded.size());
        EXPECT_EQ(back, c.value);
        // One byte short of the prefix: nothing consumed.
        EXPECT_EQ(LXTP3_Variable_DecodeLength(reinterpret_cast<const uint8_t *>(c.encoded.data()), &back,
                                              c.encoded.size() - 1),
                  0u);
    }
    // 268435456 is 2^28, one past the largest value 28 payload bits can carry, so both encoder and
    // size function report 0 for "cannot encode".
    uint8_t out[4];
    EXPECT_EQ(LXTP3_Variable_EncodeLength(268435456, out), 0u);
    EXPECT_EQ(LXTP3_Variable_GetLengthSize(268435456), 0u);
}

// A first byte of 1111xxxx would announce a fifth byte that the scheme does not have. Whatever the
// low bits are, the decoder must refuse it and leave the output untouched, and the string reader
// must refuse it without allocating.
TEST(Lxtp3Codec, PrefixOneOneOneOneIsInvalid) {
    for (int first : {0xF0, 0xF7, 0xFF}) {
        const uint8_t in[5] = {uint8_t(first), 0, 0, 0, 0};
        uint32_t v = 7;
        EXPECT_EQ(LXTP3_Variable_DecodeLength(in, &v, sizeof in), 0u) << first;
        EXPECT_EQ(v, 7u);
        char *text = nullptr;
        size_t used = 0;
        EXPECT_EQ(LXTP3_String_GetVariable(in, sizeof in, &text, &used), LXTP3_ERR_INVALID_PARAMETER);
        EXPECT_EQ(text, nullptr);
    }
}

// The cases pin the edges of the name filter: control bytes below 0x20 and the bytes 0x81, 0x8F
// and 0x90 are refused, while their neighbours 0x20, 0x7F, 0x80, 0x8D, 0x91 and 0xFF pass.
TEST(Lxtp3Codec, ReceivedNamesPassTheCharacterFilter) {
    struct Case {
        uint8_t byte;
        bool accepted;
    } cases[] = {
        {0x00, false}, {0x1F, false}, {0x20, true},  {0x7F, true},  {0x80, true}, {0x81, false},
        {0x8D, true},  {0x8F, false}, {0x90, false}, {0x91, true},  {0xFF, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.byte));
        // The field is a variable length prefix followed by four bytes, with the tested byte in
        // third position.
        const std::string field = var(std::string("ab") + char(c.byte) + "c");
        char *text = nullptr;
        size_t used = 0;
        const int r =
            LXTP3_String_GetVariable(reinterpret_cast<const uint8_t *>(field.data()), field.size(), &text, &used);
        EXPECT_EQ(r, c.accepted ? LXTP3_OK : LXTP3_ERR_INVALID_PARAMETER);
        if (c.accepted) {
            // On success the whole field, prefix included, is consumed, and the returned text is
            // the field without its one-byte prefix.
            EXPECT_EQ(used, field.size());
            EXPECT_EQ(std::string(text), field.substr(1));
        }
        // Freed on both paths; on refusal text is still null, which free accepts.
        std::free(text);
        // The UTF-8 reader takes every byte but NUL's text ends there.
        text = nullptr;
        // Only the result code is checked, because with a NUL in the middle the C string would end
        // early.
        EXPECT_EQ(LXTP3_String_GetVariableUtf8(reinterpret_cast<const uint8_t *>(field.data()), field.size(), &text,
                                               &used),
                  LXTP3_OK);
        std::free(text);
    }
}

// A prefix of 5 followed by only three bytes of text must be refused rather than read past the
// buffer.
TEST(Lxtp3Codec, StringsAndIntegersStayInsideTheirBuffers) {
    // A length that promises more than is there.
    const std::string cut = bytes({0x05}) + "abc";
    char *text = nullptr;
    size_t used = 0;
    EXPECT_EQ(LXTP3_String_GetVariable(reinterpret_cast<const uint8_t *>(cut.data()), cut.size(), &text, &used),
              LXTP3_ERR_INVALID_PARAMETER);
    // Appending: prefix and text must fit strictly below the capacity.
    uint8_t out[8];
    size_t written = 0;
    // Capacity 8: "abcdef" needs one prefix byte plus six, 7 bytes, which is below 8; "abcdefg"
    // needs exactly 8 and is refused, because the sum must stay strictly below the capacity.
    EXPECT_EQ(LXTP3_String_AppendVariable(out, 8, "abcdef", &written), LXTP3_OK);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(LXTP3_String_AppendVariable(out, 8, "abcdefg", &written), LXTP3_ERR_INVALID_PARAMETER);
    // A null text is written as a single zero length byte.
    EXPECT_EQ(LXTP3_String_AppendVariable(out, 8, nullptr, &written), LXTP3_OK);  // absent text: length 0
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(out[0], 0);

    const uint8_t le[] = {0x01, 0x02, 0x03, 0x04};
    uint32_t v = 0;
    // Integers are read little-endian: with width 4 the bytes 01 02 03 04 give 0x04030201, and
    // with width 1 only the first byte is read.
    EXPECT_EQ(LXTP3_Integer_Get(le, 4, 4, &v, &used), LXTP3_OK);
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(LXTP3_Integer_Get(le, 4, 1, &v, &used), LXTP3_OK);
    EXPECT_EQ(v, 1u);
    // A width of 4 in a buffer of 3 bytes is refused.
    EXPECT_EQ(LXTP3_Integer_Get(le, 3, 4, &v, &used), LXTP3_ERR_INVALID_PARAMETER);

    // Integers are encoded as a count byte followed by that many little-endian bytes. Zero still
    // takes one value byte, 0x1234 takes two, and an all-ones value takes eight, nine bytes in
    // all.
    struct IntCase {
        uint64_t value;
        std::string encoded;
    } ints[] = {
        {0, bytes({1, 0})},
        {0x1234, bytes({2, 0x34, 0x12})},
        {~0ull, bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const IntCase &c : ints) {
        uint8_t buf[9];
        ASSERT_EQ(LXTP3_Variable_EncodeInteger(c.value, buf, sizeof buf), c.encoded.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.encoded.size()), c.encoded);
        // A buffer one byte short of the encoding makes the encoder return 0 and write nothing
        // usable.
        EXPECT_EQ(LXTP3_Variable_EncodeInteger(c.value, buf, c.encoded.size() - 1), 0u);
    }
}

TEST(Lxtp3Codec, ResultTexts) {
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(0), "OK");
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(LXTP3_ERR_INTERNAL_RESOURCE), "INTERNAL_RESOURCE");
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(LXTP3_ERR_PROTOCOL), "PROTOCOL");
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(LXTP3_ERR_FILE_SYSTEM), "FILE_SYSTEM");
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(-2), strerror(2));
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(-10021), "???");
    EXPECT_STREQ(LXTP3_Debug_GetErrorString(5), "???");
}

// Global sink for the trace callback, cleared at the start of the test that uses it.
std::vector<std::pair<int, std::string>> g_traces;
void recordTrace(int level, const char *text, size_t length) { g_traces.emplace_back(level, std::string(text, length)); }

// Traces made before a function is installed are dropped. Levels are remapped as the expectations
// show: 0 becomes 1, 2 becomes 3, and 7 becomes -1. Long texts are cut to 255 bytes, and a buffer
// trace puts a hex dump after the label.
TEST(Lxtp3Codec, TracesGoToTheInstalledFunctionOnly) {
    g_traces.clear();
    LXTP3_Debug_Trace(0, "dropped %d", 1);
    EXPECT_TRUE(g_traces.empty());
    LXTP3_Debug_Init(recordTrace);
    LXTP3_Debug_Trace(0, "a");
    LXTP3_Debug_Trace(2, "b");
    LXTP3_Debug_Trace(7, "c");
    LXTP3_Debug_Trace(1, "%s", std::string(400, 'x').c_str());
    const uint8_t data[40] = {0xAB};
    LXTP3_Debug_TraceBuffer(1, "buf", data, sizeof data);
    // Uninstalled again so that later tests do not write into g_traces.
    LXTP3_Debug_Init(nullptr);
    ASSERT_EQ(g_traces.size(), 5u);
    EXPECT_EQ(g_traces[0], std::make_pair(1, std::string("a")));
    EXPECT_EQ(g_traces[1].first, 3);
    EXPECT_EQ(g_traces[2].first, -1);
    EXPECT_EQ(g_traces[3].second.size(), 255u);
    EXPECT_EQ(g_traces[4].second.rfind("buf\n ab 00", 0), 0u) << g_traces[4].second;
}

// ---- the frame transport ----

class Lxtp3Frames : public ::testing::Test {
protected:
    // Every test gets a fresh transport layer wired to the scripted peer and already connected.
    void SetUp() override {
        layer_ = std::make_unique<T_LXTP3_TRANSPORT_LAYER>();
        peer_.attach(*layer_);
        ASSERT_EQ(LXTP3_Transport_Connect(layer_.get()), LXTP3_OK);
    }
    // Each receive overwrites frame_, and view() reads the frame from it.
    int receive(uint32_t timeout = 1000) { return LXTP3_Transport_ReceiveFrame(layer_.get(), &frame_, timeout, 0); }
    w::FrameView view() const { return w::FrameView(frame_.bytes, sizeof frame_.bytes); }

    ScriptedTransport peer_;
    std::unique_ptr<T_LXTP3_TRANSPORT_LAYER> layer_;
    T_LXTP3_FRAME frame_{};
};

// The first frame arrives one byte per receive, the big frame in two receives, and the last two
// frames in one receive. The receive after that must still hand out the second of the glued
// frames.
TEST_F(Lxtp3Frames, FramesArriveWholeWhateverTheirPieces) {
    const std::string a = frame(w::kEchoResponse, le32(7));
    const std::string big = frame(w::kFileData, le32(0) + var(std::string(40000, 'z')));
    // The first frame split byte by byte, the second over several receives
    // larger than the 32 KiB buffer, and both glued in one receive too.
    for (char c : a) peer_.script.push_back(std::string(1, c));
    peer_.script.push_back(big.substr(0, 10));
    peer_.script.push_back(big.substr(10));
    peer_.script.push_back(a + a);
    ASSERT_EQ(receive(), LXTP3_OK);
    EXPECT_EQ(view().type(), w::kEchoResponse);
    ASSERT_EQ(receive(), LXTP3_OK);
    // The view's size must equal the whole frame, length field included, so none of the 40000-byte
    // payload was lost in reassembly.
    EXPECT_EQ(view().size(), big.size());
    EXPECT_EQ(std::memcmp(frame_.bytes, big.data(), big.size()), 0);
    ASSERT_EQ(receive(), LXTP3_OK);
    ASSERT_EQ(receive(), LXTP3_OK);
    EXPECT_EQ(view().type(), w::kEchoResponse);
}

// The length field counts the type and the payload. Values below the type size, or above the
// largest frame, are refused as protocol errors.
TEST_F(Lxtp3Frames, LengthsOutsideTwoToTheLargestFrameBreakTheLink) {
    struct Case {
        uint32_t length;
        int result;
    } cases[] = {{0, LXTP3_ERR_PROTOCOL}, {1, LXTP3_ERR_PROTOCOL}, {65533, LXTP3_ERR_PROTOCOL},
                 {0xFFFFFFFF, LXTP3_ERR_PROTOCOL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // SetUp runs again for each case, giving a new layer whose link error has not been set;
        // the peer object itself carries over.
        SetUp();
        const std::string body(64, 'b');
        peer_.script = {le32(c.length) + body};
        EXPECT_EQ(receive(), c.result);
        // Refused on its length: the body is not read.
        EXPECT_EQ(peer_.unread() + layer_->fill - layer_->readPos, body.size());
        // And the link stays broken for sends and receives.
        EXPECT_EQ(receive(), c.result);
        T_LXTP3_FRAME out{};
        w::FrameWriter(out.bytes, sizeof out.bytes, w::kEchoRequest).u32(1).finish();
        EXPECT_EQ(LXTP3_Transport_SendFrame(layer_.get(), &out), c.result);
        EXPECT_TRUE(peer_.count.sent.empty());
    }
}

// A time-out of 0 with nothing waiting is harmless. Once a frame has begun, however, the poll must
// finish it using the layer's normal time-out.
TEST_F(Lxtp3Frames, APollNeverLeavesHalfAFrameBehind) {
    // Nothing waiting: a time-out, and the link stays usable.
    EXPECT_EQ(receive(0), LXTP3_ERR_TIMEOUT);
    EXPECT_EQ(layer_->link_error, 0);
    // Three bytes of a frame are there when the poll looks: the poll reads
    // the rest under the normal time-out instead of giving up in mid-frame.
    layer_->receive_timeout_ms = 1234;
    const std::string info = frame(w::kInformation, std::string(1, char(w::kInfoAbort)) + le16(0));
    peer_.script = {info.substr(0, 3), info.substr(3), frame(w::kEchoResponse, le32(9))};
    // Cleared so that only the time-outs of the next receive are compared.
    peer_.count.timeouts.clear();
    ASSERT_EQ(receive(0), LXTP3_OK);
    EXPECT_EQ(view().type(), w::kInformation);
    // The first read uses the poll's 0; the rest of the frame is read with receive_timeout_ms.
    EXPECT_EQ(peer_.count.timeouts, (std::vector<uint32_t>{0, 1234}));
    ASSERT_EQ(receive(), LXTP3_OK);  // the next frame starts where it should
    EXPECT_EQ(view().type(), w::kEchoResponse);
    // A time-out inside a frame, though, breaks the link.
    peer_.script = {info.substr(0, 3), "", info.substr(3)};
    EXPECT_EQ(receive(0), LXTP3_ERR_TIMEOUT);
    EXPECT_EQ(layer_->link_error, LXTP3_ERR_TIMEOUT);
}

// Unlike an empty poll, a time-out under a real wait sets the link error, so the next send fails
// without touching the transport.
TEST_F(Lxtp3Frames, AfterOneTimeOutEverySendFailsAtOnce) {
    EXPECT_EQ(receive(5000), LXTP3_ERR_TIMEOUT);
    T_LXTP3_FRAME out{};
    w::FrameWriter(out.bytes, sizeof out.bytes, w::kEchoRequest).u32(1).finish();
    EXPECT_EQ(LXTP3_Transport_SendFrame(layer_.get(), &out), LXTP3_ERR_TIMEOUT);
    EXPECT_TRUE(peer_.count.sent.empty());
}

// The 200-byte frame leaves its bytes in frame_. An acknowledgement that has no message field must
// then yield "" rather than picking up those old bytes.
TEST_F(Lxtp3Frames, AcknowledgementsReadOnlyTheirOwnFrame) {
    // A long frame first, then an acknowledgement without a message: the
    // message must come out empty, not from the earlier frame's bytes.
    peer_.script = {frame(w::kEchoResponse, std::string(200, 'q')),
                    frame(w::kAck, le16(w::kPutFile) + le32(5)),
                    frame(w::kAck, le16(w::kPutFile) + le32(0) + var("fine")),
                    frame(w::kEchoResponse, le32(1))};
    ASSERT_EQ(receive(), LXTP3_OK);
    uint32_t status = 99;
    std::string message = "stale";
    // The status and message are overwritten on every successful acknowledgement, whatever values
    // they held before.
    ASSERT_EQ(LXTP3_Ack_Receive(layer_.get(), &frame_, &status, &message), LXTP3_OK);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(message, "");
    ASSERT_EQ(LXTP3_Ack_Receive(layer_.get(), &frame_, &status, &message), LXTP3_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(message, "fine");
    // Another type where an acknowledgement was due.
    EXPECT_EQ(LXTP3_Ack_Receive(layer_.get(), &frame_, &status, &message), LXTP3_ERR_PROTOCOL);
    EXPECT_EQ(layer_->link_error, LXTP3_ERR_PROTOCOL);
}

TEST_F(Lxtp3Frames, AcknowledgementLayout) {
    ASSERT_EQ(LXTP3_Ack_Send(layer_.get(), &frame_, w::kFileData, 0, nullptr), LXTP3_OK);
    // The length is 9: two bytes of type, two of acknowledged type, four of status, and one zero
    // length byte for the null message.
    EXPECT_EQ(peer_.count.sent, le32(9) + le16(w::kAck) + le16(w::kFileData) + le32(0) + bytes({0}));
}

// A layer with its disconnect function missing is refused at connect.
TEST(Lxtp3Transport, MissingFunctionsRefuseTheConnection) {
    auto layer = std::make_unique<T_LXTP3_TRANSPORT_LAYER>();
    ScriptedTransport peer;
    peer.attach(*layer);
    layer->disconnect = nullptr;
    EXPECT_EQ(LXTP3_Transport_Connect(layer.get()), LXTP3_ERR_INVALID_PARAMETER);
}

}  // namespace
