// DNS messages (RFC 1035) as the resolver sends and reads them: the query
// for one A record, and the checked reading of an answer.
//
// Reading never trusts a length or a pointer from the wire: every read is
// bounded by the message's length, a name expands to at most 255 encoded
// bytes through at most kMaxPointerHops compression pointers, and an A
// record counts only with exactly 4 bytes of data. Pure functions on
// caller-owned bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::macos::dns {

// Header fields.
inline constexpr size_t kId = 0, kFlags = 2, kQdCount = 4, kAnCount = 6, kNsCount = 8, kArCount = 10;
inline constexpr size_t kHeaderLen = 12;
// After a question's name: type, class. After a record's name: type,
// class, TTL, data length, then the data.
inline constexpr size_t kQuestionTail = 4;
inline constexpr size_t kRrType = 0, kRrClass = 2, kRrTtl = 4, kRrDataLength = 8, kRrFixedLen = 10;

inline constexpr uint16_t kFlagResponse = 0x8000, kFlagRecursionDesired = 0x0100, kRcodeMask = 0x000F;
inline constexpr uint16_t kTypeA = 1, kTypeCname = 5, kClassIn = 1;
inline constexpr uint16_t kServerPort = 53;

inline constexpr size_t kMaxEncodedName = 255;
inline constexpr size_t kMaxLabel = 63;
inline constexpr uint8_t kPointerMark = 0xC0;
inline constexpr int kMaxPointerHops = 16;
// The resolver reads answers of at most this many bytes.
inline constexpr size_t kMaxMessage = 524;

// The query for name's A record (recursion desired, one question) into
// out; its length, or 0 when the name is refused (empty, an empty label,
// a label over 63 bytes, over 255 bytes encoded) or out is too small. One
// trailing dot (an absolute name) is allowed.
size_t buildQuery(std::string_view name, uint16_t id, uint8_t *out, size_t capacity);

// The name at `at` in the message, expanded into *name (labels joined by
// dots; null: not kept). Returns the bytes the name occupies at `at` (up to
// and including its first pointer), 0 when it is malformed: it runs past
// the message, a pointer loops or chains too long, or it expands beyond
// 255 encoded bytes.
size_t readName(const uint8_t *msg, size_t len, size_t at, std::string *name);

enum class Verdict {
    Address,    // an A record for the question
    NoAddress,  // a valid answer without one: NXDOMAIN or another error code, no answer, no A record
    NotOurs,    // not the answer to our query (identifier, question, not a response): keep waiting
    Malformed,  // our identifier, but not readable
};

struct Answer {
    Verdict verdict = Verdict::Malformed;
    uint32_t address = 0;  // host order, with Verdict::Address
    uint8_t rcode = 0;
};

// Judges a received datagram as the answer to the query for `name` with
// identifier `id`: the first A/IN record of the answer section wins (a
// CNAME before it is followed by position, as servers send the chain in
// order).
Answer readAnswer(const uint8_t *msg, size_t len, uint16_t id, std::string_view name);

}  // namespace ryn::macos::dns
