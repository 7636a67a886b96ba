/*
 * Builds the DNS query for one A record and judges the datagrams that come back. buildQuery
 * encodes the name as length-prefixed labels after a 12-byte header. readAnswer checks the
 * identifier, the response flag and a single question, and expands that question with readName to
 * compare it with the name asked. It then skips answer records, again through readName, until it
 * reaches the first 4-byte A/IN record.
 */
#include "macos/dns_wire.h"

#include "stack/inet_wire.h"

#include <cctype>
#include <cstring>

namespace ryn::macos::dns {

using ryn::inet::get16;
using ryn::inet::get32;
using ryn::inet::put16;

namespace {

// Names compare without regard to ASCII case (RFC 4343).
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

}  // namespace

size_t buildQuery(std::string_view name, uint16_t id, uint8_t *out, size_t capacity) {
    name = withoutTrailingDot(name);
    if (name.empty() || !out) return 0;
    // Labels, their length bytes and the root's zero byte.
    const size_t encoded = name.size() + 2;
    if (encoded > kMaxEncodedName) return 0;
    const size_t total = kHeaderLen + encoded + kQuestionTail;
    if (total > capacity) return 0;
    std::memset(out, 0, kHeaderLen);
    put16(out + kId, id);
    put16(out + kFlags, kFlagRecursionDesired);
    put16(out + kQdCount, 1);
    uint8_t *p = out + kHeaderLen;
    size_t start = 0;
    // The last label ends at name.size(), after which start passes the end; a leading dot, a
    // doubled dot or a second trailing dot makes an empty label and refuses the name.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const size_t label = dot - start;
        if (label == 0 || label > kMaxLabel) return 0;
        *p++ = static_cast<uint8_t>(label);
        std::memcpy(p, name.data() + start, label);
        p += label;
        start = dot + 1;
    }
    *p++ = 0;
    put16(p, kTypeA);
    put16(p + 2, kClassIn);
    return total;
}

size_t readName(const uint8_t *msg, size_t len, size_t at, std::string *name) {
    if (!msg || at >= len) return 0;
    if (name) name->clear();
    size_t pos = at;
    size_t occupied = 0;  // fixed at the first pointer
    size_t encoded = 1;   // the root's zero byte
    int hops = 0;
    for (;;) {
        if (pos >= len) return 0;
        const uint8_t b = msg[pos];
        if ((b & kPointerMark) == kPointerMark) {
            if (pos + 1 >= len || ++hops > kMaxPointerHops) return 0;
            // The bytes occupied stop at the first pointer: a 3-byte label at 12 followed by a
            // pointer at 16 occupies 6 bytes, wherever the pointer leads.
            if (occupied == 0) occupied = pos + 2 - at;
            // The pointer's low 14 bits are an offset from the message start; the hop count stops
            // a pointer that leads back to itself.
            pos = (size_t{b & 0x3Fu} << 8) | msg[pos + 1];
            continue;
        }
        // 0x40 and 0x80 are label types nobody sends.
        if (b & kPointerMark) return 0;
        if (b == 0) {
            if (occupied == 0) occupied = pos + 1 - at;
            return occupied;
        }
        if (pos + 1 + b > len) return 0;
        encoded += 1 + b;
        // encoded counts the expanded name, so a short compressed name that expands past 255 bytes
        // is refused.
        if (encoded > kMaxEncodedName) return 0;
        if (name) {
            if (!name->empty()) name->push_back('.');
            name->append(reinterpret_cast<const char *>(msg + pos + 1), b);
        }
        pos += 1 + b;
    }
}

Answer readAnswer(const uint8_t *msg, size_t len, uint16_t id, std::string_view name) {
    Answer a;
    if (!msg || len < kHeaderLen || get16(msg + kId) != id) {
        a.verdict = Verdict::NotOurs;
        return a;
    }
    const uint16_t flags = get16(msg + kFlags);
    if (!(flags & kFlagResponse) || get16(msg + kQdCount) != 1) {
        a.verdict = Verdict::NotOurs;
        return a;
    }
    // The question must be ours, or a forged datagram that guessed the
    // identifier could answer another name.
    std::string asked;
    size_t pos = kHeaderLen;
    size_t n = readName(msg, len, pos, &asked);
    // A question that cannot be read leaves the default verdict, Malformed.
    if (n == 0 || pos + n + kQuestionTail > len) return a;
    pos += n;
    if (!sameName(asked, withoutTrailingDot(name)) || get16(msg + pos) != kTypeA ||
        get16(msg + pos + 2) != kClassIn) {
        a.verdict = Verdict::NotOurs;
        return a;
    }
    pos += kQuestionTail;

    a.rcode = static_cast<uint8_t>(flags & kRcodeMask);
    a.verdict = Verdict::NoAddress;
    // Any nonzero rcode gives NoAddress without looking at the records.
    if (a.rcode != 0) return a;
    const uint16_t answers = get16(msg + kAnCount);
    for (uint16_t i = 0; i < answers; ++i) {
        n = readName(msg, len, pos, nullptr);
        if (n == 0 || pos + n + kRrFixedLen > len) {
            a.verdict = Verdict::Malformed;
            return a;
        }
        pos += n;
        const uint8_t *rr = msg + pos;
        const size_t dataLen = get16(rr + kRrDataLength);
        pos += kRrFixedLen;
        // pos + n + kRrFixedLen <= len was checked above, so len - pos cannot wrap.
        if (dataLen > len - pos) {
            a.verdict = Verdict::Malformed;
            return a;
        }
        // Records of other types, a CNAME included, and A records of another size are skipped by
        // their data length.
        if (get16(rr + kRrType) == kTypeA && get16(rr + kRrClass) == kClassIn && dataLen == 4) {
            a.verdict = Verdict::Address;
            a.address = get32(msg + pos);
            return a;
        }
        pos += dataLen;
    }
    // No A record among the answers, or no answers at all: NoAddress.
    return a;
}

}  // namespace ryn::macos::dns
