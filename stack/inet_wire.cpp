/*
 * Implements the wire helpers: the Internet checksum and its pseudo-header sum, parsers that
 * return a view only when every length field fits the received bytes, the IPv4 header writer, and
 * the TCP MSS option walk and clamp. Views point into the caller's buffer.
 */
#include "stack/inet_wire.h"

#include <algorithm>

namespace ryn::inet {

uint16_t inchksum(const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    // The 64-bit accumulator leaves room for the carries of any buffer length, so they are folded
    // once after the loop.
    uint64_t sum = 0;
    while (len >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        // Zero-padded to a native word: on this little-endian target the
        // byte keeps its own value.
        uint8_t pad[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, pad, 2);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t pseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t protocol, uint16_t length) {
    // put32 and put16 write network order, so the pseudo header is summed as it would appear on
    // the wire.
    uint8_t ph[12];
    put32(ph, src);
    put32(ph + 4, dst);
    ph[8] = 0;
    ph[9] = protocol;
    put16(ph + 10, length);
    return inchksum(ph, sizeof ph);
}

std::optional<Ipv4View> Ipv4View::parse(const uint8_t *data, size_t len) {
    if (!data || len < ip::kHeaderLen) return std::nullopt;
    if ((data[ip::kVersionIhl] >> 4) != 4) return std::nullopt;
    // IHL counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x4F gives 60.
    size_t hlen = size_t{data[ip::kVersionIhl] & 0x0Fu} * 4;
    size_t total = get16(data + ip::kTotalLength);
    if (hlen < ip::kHeaderLen || total < hlen || total > len) return std::nullopt;
    return Ipv4View(data, hlen, total);
}

void writeIpv4Header(uint8_t *out, uint8_t tos, uint16_t totalLen, uint16_t id, uint8_t ttl, uint8_t protocol,
                     uint32_t src, uint32_t dst) {
    out[ip::kVersionIhl] = 0x45;
    out[ip::kTos] = tos;
    put16(out + ip::kTotalLength, totalLen);
    put16(out + ip::kId, id);
    put16(out + ip::kFragment, 0);
    out[ip::kTtl] = ttl;
    out[ip::kProtocol] = protocol;
    // The checksum field must read zero while the header is summed.
    put16(out + ip::kChecksum, 0);
    put32(out + ip::kSource, src);
    put32(out + ip::kDestination, dst);
    storeChecksum(out + ip::kChecksum, inchksum(out, ip::kHeaderLen));
}

std::optional<IcmpView> IcmpView::parse(const uint8_t *data, size_t len) {
    if (!data || len < icmp::kHeaderLen) return std::nullopt;
    return IcmpView(data, len);
}

std::optional<Ipv4View> IcmpView::quoted() const {
    const uint8_t *d = p_ + icmp::kData;
    // parse guaranteed len_ >= 8, so avail cannot wrap.
    const size_t avail = len_ - icmp::kData;
    if (avail < ip::kHeaderLen || (d[ip::kVersionIhl] >> 4) != 4) return std::nullopt;
    const size_t hlen = size_t{d[ip::kVersionIhl] & 0x0Fu} * 4;
    const size_t total = get16(d + ip::kTotalLength);
    // Quotes are usually cut after 8 transport bytes, so the quoted total
    // length may exceed what is here: the view covers what is both quoted
    // and received, and must hold the 8 bytes with the transport ports.
    const size_t have = std::min(total, avail);
    // Example: a quote of 28 received bytes whose quoted total is 1500 gives have = 28, and a
    // 20-byte header needs 20 + 8 <= 28, which passes; with 27 bytes it fails.
    if (hlen < ip::kHeaderLen || total < hlen || hlen + kQuotedTransportLen > have) return std::nullopt;
    return Ipv4View::parseQuote(d, hlen, have);
}

bool TcpView::checksumOk(uint32_t src, uint32_t dst) const {
    // The pseudo header carries the length in 16 bits, so a longer segment cannot be checked.
    if (len_ > 0xFFFF) return false;
    uint16_t s = addChecksum(pseudoHeaderSum(src, dst, ip::kProtoTcp, static_cast<uint16_t>(len_)), inchksum(p_, len_));
    // Summing the segment with its stored checksum gives 0xFFFF when it is intact.
    return s == 0xFFFF;
}

std::optional<TcpView> TcpView::parse(const uint8_t *data, size_t len) {
    if (!data || len < tcp::kHeaderLen) return std::nullopt;
    size_t hlen = static_cast<size_t>(data[tcp::kOffset] >> 4) * 4;
    if (hlen < tcp::kHeaderLen || hlen > len) return std::nullopt;
    return TcpView(data, hlen, len);
}

std::optional<uint16_t> findMssOption(const uint8_t *opts, size_t len) {
    size_t i = 0;
    std::optional<uint16_t> mss;
    while (i < len) {
        uint8_t kind = opts[i];
        if (kind == tcp::kOptEnd) break;
        if (kind == tcp::kOptNop) {
            ++i;
            continue;
        }
        // Any kind other than END or NOP needs a length byte; when none is left the walk ends.
        if (i + 1 >= len) break;
        size_t olen = opts[i + 1];
        if (olen < 2 || i + olen > len) break;  // malformed: stop, never loop
        // A later MSS option overrides an earlier one.
        if (kind == tcp::kOptMss && olen == 4) mss = get16(opts + i + 2);
        i += olen;
    }
    return mss;
}

uint16_t effectiveMss(std::optional<uint16_t> peerOption, uint16_t ownMss, int linkMtu) {
    // 40 covers the 20-byte IPv4 and 20-byte TCP headers: an MTU of 1500 gives 1460, and any MTU
    // below 104 still allows 64.
    int hi = linkMtu - 40;
    if (hi < tcp::kMinMss) hi = tcp::kMinMss;
    int v = peerOption ? *peerOption : tcp::kDefaultMss;
    v = std::clamp(v, int{tcp::kMinMss}, hi);
    // An ownMss below 64, such as 0, is ignored. Example: peer 1460, MTU 576, own 0 gives 536.
    if (ownMss >= tcp::kMinMss && v > ownMss) v = ownMss;
    return static_cast<uint16_t>(v);
}

}  // namespace ryn::inet
