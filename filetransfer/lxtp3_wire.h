// The LXTP3 wire format: frame layout, message types, field offsets, the
// variable-length prefix, the character filter of received names, and a
// reader and a writer that never step outside their buffer.
//
// Both ends use this header: the host's session (lxtp3_server.cpp) and the
// terminal simulator's client (tools/lxtp3). Multi-byte integers are
// little-endian; only the variable-length prefix is big-endian. Pure code,
// any thread; views do not own their bytes.
#pragma once

#include "services/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ryn::lxtp3::wire {

using ryn::wire::loadLe16;
using ryn::wire::loadLe32;
using ryn::wire::storeLe16;
using ryn::wire::storeLe32;

// Frame: length (LE32, bytes after it: type and payload), type (LE16),
// payload.
inline constexpr size_t kLengthOffset = 0;
inline constexpr size_t kTypeOffset = 4;
inline constexpr size_t kPayloadOffset = 6;
inline constexpr size_t kLengthFieldSize = 4;
inline constexpr size_t kTypeSize = 2;
inline constexpr uint32_t kMinFrameLength = 2;      // the type alone
inline constexpr uint32_t kMaxFrameLength = 65532;  // so a whole frame fits 64 KiB
inline constexpr size_t kFrameBufferSize = 65536;
inline constexpr size_t kMaxPayload = kMaxFrameLength - kTypeSize;

// Message types (host to terminal unless marked).
enum MessageType : uint16_t {
    kEndOfCommunication = 0x00,
    kIdentification = 0x10,        // both ways
    kIdentificationResult = 0x11,  // terminal
    kJobStart = 0x20,
    kJobStartAnswer = 0x21,  // terminal; the host does not check it
    kJobUpdate = 0x22,
    kGetFile = 0x31,
    kPutFile = 0x32,
    kListDirectory = 0x33,
    kFileData = 0x34,      // both ways
    kListResponse = 0x35,  // terminal
    kEndOfCommand = 0x36,  // both ways
    kAck = 0x37,
    kEchoRequest = 0x41,
    kEchoResponse = 0x42,  // terminal
    kChangeDirectory = 0x47,
    kDeletePackage = 0x55,
    kDeleteFile = 0x61,
    kInformation = 0x99,  // terminal
};

// Identification (0x10): offsets in the whole frame, length field included.
namespace ident {
inline constexpr size_t kProduct = 6, kProductLen = 4;
inline constexpr size_t kManufacturing = 14, kManufacturingLen = 8;
inline constexpr size_t kContractFlag = 22;  // '1': the contract follows
inline constexpr size_t kContract = 23, kContractLen = 16;
inline constexpr size_t kSerial = 39, kSerialLen = 24;
inline constexpr size_t kFrameSize = 63;  // both sides send this much
inline constexpr uint32_t kLength = kFrameSize - kLengthFieldSize;
// The host's fields.
inline constexpr size_t kHostProtocol = 6;  // "LXT"
inline constexpr size_t kHostVersion = 9;   // "0300"
inline constexpr size_t kHostMaker = 13;    // "CALVORIN"
inline constexpr size_t kHostRevision = 21; // "0000"
inline constexpr size_t kHostLibrary = 25;  // "LXTP3LIB"
}  // namespace ident

// Acknowledgement (0x37): offsets in the whole frame.
namespace ack {
inline constexpr size_t kRelatedType = 6;
inline constexpr size_t kStatus = 8;
inline constexpr size_t kMessage = 12;
inline constexpr uint32_t kFixedLength = 8;  // type, related type, status
}  // namespace ack

// Fixed texts and sizes of the commands.
inline constexpr const char *kJobName = "lxtp3LibraryJob";
inline constexpr const char *kJobCommit = "0";
inline constexpr const char *kJobSuspend = "1";
inline constexpr const char *kJobCancel = "2";
inline constexpr size_t kPutDateLen = 19;
inline constexpr size_t kGetOffsetLen = 8;
inline constexpr uint8_t kListFlags = 0x07;
inline constexpr size_t kListEntryTail = 25;  // attributes, size, 20 bytes
inline constexpr size_t kListEntryReserved = 20;
inline constexpr uint8_t kAttrFile = 0x01;
inline constexpr uint8_t kInfoAbort = 2;
inline constexpr size_t kChunkSize = 32768;
// Status values the terminal puts in its answers; delete-file statuses 4
// and 23 mean "not allowed".
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusFailed = 1;
inline constexpr uint32_t kStatusNoRights = 4;
inline constexpr uint32_t kStatusProtected = 23;
inline constexpr uint8_t kJobAlreadyOpen = 1;

// ---- variable length: 1 to 4 bytes, big-endian inside the prefix ----

inline constexpr uint32_t kMaxVariableLength = 268435455;  // 2^28 - 1

// Bytes the prefix of `value` takes: 1..4, or 0 when not encodable.
constexpr size_t lengthSize(uint64_t value) {
    if (value < 0x80) return 1;
    if (value < 0x4000) return 2;
    if (value < 0x200000) return 3;
    if (value <= kMaxVariableLength) return 4;
    return 0;
}

// Writes the prefix (out needs lengthSize(value) bytes); bytes written.
inline size_t encodeLength(uint64_t value, uint8_t *out) {
    const size_t n = lengthSize(value);
    static constexpr uint8_t kMark[5] = {0, 0x00, 0x80, 0xC0, 0xE0};
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(value >> (8 * (n - 1 - i)));
    if (n) out[0] = uint8_t(out[0] | kMark[n]);
    return n;
}

// Reads a prefix from at most `available` bytes: bytes consumed, 0 when
// the first byte is 1111xxxx or the prefix is cut short.
inline size_t decodeLength(const uint8_t *in, size_t available, uint32_t &value) {
    if (available == 0) return 0;
    const uint8_t b = in[0];
    size_t n;
    uint32_t v;
    if ((b & 0x80) == 0) {
        n = 1, v = b;
    } else if ((b & 0xC0) == 0x80) {
        n = 2, v = b & 0x3Fu;
    } else if ((b & 0xE0) == 0xC0) {
        n = 3, v = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
        n = 4, v = b & 0x0Fu;
    } else {
        return 0;
    }
    if (available < n) return 0;
    for (size_t i = 1; i < n; ++i) v = v << 8 | in[i];
    value = v;
    return n;
}

// The character filter of received names: control characters and the
// three bytes the terminal's character set reserves.
constexpr bool forbiddenByte(uint8_t c) { return c < 0x20 || c == 0x81 || c == 0x8F || c == 0x90; }

// The first forbidden byte's index, or npos.
inline size_t firstForbidden(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (forbiddenByte(uint8_t(text[i]))) return i;
    return std::string_view::npos;
}

// ---- reading: a cursor over the payload of one received frame ----

// Every read checks the bytes left first and fails without consuming;
// after the first failure every read fails (ok() false).
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : in_(data, size) {}

    bool ok() const { return ok_; }
    size_t remaining() const { return in_.remaining(); }

    bool u8(uint8_t &v) { return check(in_.readU8(v)); }
    bool u16(uint16_t &v) { return check(in_.readLe16(v)); }
    bool u32(uint32_t &v) { return check(in_.readLe32(v)); }
    bool skip(size_t n) {
        const uint8_t *p;
        return check(in_.readSpan(n, p));
    }
    bool span(size_t n, const uint8_t *&p) { return check(in_.readSpan(n, p)); }

    // Variable-length prefix followed by that many bytes.
    bool varBytes(std::string_view &out) {
        if (!ok_) return false;
        const uint8_t *p = nullptr;
        uint32_t n = 0;
        size_t prefix = 0;
        const size_t left = in_.remaining();
        if (left > 0) {
            in_.readSpan(0, p);
            prefix = decodeLength(p, left, n);
        }
        if (prefix == 0 || left - prefix < n) return check(false);
        in_.readSpan(prefix, p);
        in_.readSpan(n, p);
        out = std::string_view(reinterpret_cast<const char *>(p), n);
        return true;
    }

private:
    bool check(bool ok) {
        if (!ok) ok_ = false;
        return ok_;
    }
    ryn::wire::ByteReader in_;
    bool ok_ = true;
};

// A received frame, checked: at least the length field and the type, and
// a length field between 2 and what arrived. Bytes past the length field's
// count are not part of the frame.
class FrameView {
public:
    FrameView(const uint8_t *data, size_t received) {
        if (!data || received < kPayloadOffset) return;
        const uint32_t length = loadLe32(data + kLengthOffset);
        if (length < kMinFrameLength || length > kMaxFrameLength || length > received - kLengthFieldSize) return;
        data_ = data;
        length_ = length;
    }
    bool valid() const { return data_ != nullptr; }
    uint16_t type() const { return loadLe16(data_ + kTypeOffset); }
    // The whole frame, length field included.
    const uint8_t *bytes() const { return data_; }
    size_t size() const { return kLengthFieldSize + length_; }
    Reader payload() const { return Reader(data_ + kPayloadOffset, length_ - kTypeSize); }

private:
    const uint8_t *data_ = nullptr;
    uint32_t length_ = 0;
};

// ---- writing: one frame into a caller's buffer ----

// Starts a frame of `type`; payload appends; finish() writes the length.
// Writing past the capacity (or past the largest frame) writes nothing
// and marks the writer overflowed.
class FrameWriter {
public:
    FrameWriter(uint8_t *buffer, size_t capacity, uint16_t type)
        : buf_(buffer), cap_(capacity < kFrameBufferSize ? capacity : kFrameBufferSize) {
        if (cap_ < kPayloadOffset) {
            overflow_ = true;
            return;
        }
        storeLe16(buf_ + kTypeOffset, type);
        pos_ = kPayloadOffset;
    }

    bool overflowed() const { return overflow_; }
    size_t size() const { return pos_; }

    FrameWriter &u8(uint8_t v) { return raw(&v, 1); }
    FrameWriter &u16(uint16_t v) {
        uint8_t b[2];
        storeLe16(b, v);
        return raw(b, 2);
    }
    FrameWriter &u32(uint32_t v) {
        uint8_t b[4];
        storeLe32(b, v);
        return raw(b, 4);
    }
    FrameWriter &zeros(size_t n) {
        if (uint8_t *p = room(n)) std::memset(p, 0, n);
        return *this;
    }
    FrameWriter &raw(const void *data, size_t n) {
        if (uint8_t *p = room(n)) std::memcpy(p, data, n);
        return *this;
    }
    FrameWriter &varLength(uint64_t n) {
        const size_t k = lengthSize(n);
        if (k == 0) {
            overflow_ = true;
            return *this;
        }
        if (uint8_t *p = room(k)) encodeLength(n, p);
        return *this;
    }
    FrameWriter &varString(std::string_view text) { return varLength(text.size()).raw(text.data(), text.size()); }
    // Room for n payload bytes written by the caller (file data).
    uint8_t *reserve(size_t n) { return room(n); }
    // Text at a fixed offset of the frame, at most `width` bytes.
    FrameWriter &fixedAt(size_t offset, std::string_view text, size_t width) {
        if (offset + width > pos_ && !room(offset + width - pos_)) return *this;
        std::memcpy(buf_ + offset, text.data(), text.size() < width ? text.size() : width);
        return *this;
    }

    // Writes the length field; the frame's total size, 0 when overflowed.
    size_t finish() {
        if (overflow_) return 0;
        storeLe32(buf_ + kLengthOffset, uint32_t(pos_ - kLengthFieldSize));
        return pos_;
    }

private:
    uint8_t *room(size_t n) {
        if (overflow_ || n > cap_ - pos_ || pos_ + n - kLengthFieldSize > kMaxFrameLength) {
            overflow_ = true;
            return nullptr;
        }
        uint8_t *p = buf_ + pos_;
        pos_ += n;
        return p;
    }

    uint8_t *buf_;
    size_t cap_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

// Text of a fixed-width field: cut at the first NUL and at the width,
// trailing spaces removed.
inline std::string fixedText(const uint8_t *p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    while (n > 0 && p[n - 1] == ' ') --n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace ryn::lxtp3::wire
