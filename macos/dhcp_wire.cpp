/*
 * Reads a server's DHCP reply into a Reply and writes the client's DISCOVER, REQUEST and RELEASE
 * messages. readReply first checks the header through MessageView::parse. It then runs walkOptions
 * over the options field, handing each option to take. When that field carried an overload option,
 * the file field and then the sname field are walked too, with overloading switched off. The
 * writers share MessageWriter, which zeroes a fixed 548-byte message, fills the header and appends
 * options until one does not fit; from then on every call does nothing and finish returns 0.
 */
#include "macos/dhcp_wire.h"

#include "stack/inet_wire.h"

#include <algorithm>
#include <cstring>

namespace ryn::macos::dhcp {

using ryn::inet::get16;
using ryn::inet::get32;
using ryn::inet::put16;
using ryn::inet::put32;

std::optional<MessageView> MessageView::parse(const uint8_t *data, size_t len) {
    // kOptions (240) covers the header, sname, file and cookie, so every fixed offset the view
    // reads lies inside len; a 239-byte datagram is refused.
    if (!data || len < kOptions || get32(data + kCookie) != kMagicCookie) return std::nullopt;
    return MessageView(data, len);
}

uint32_t MessageView::xid() const { return get32(p_ + kXid); }
uint32_t MessageView::yiaddr() const { return get32(p_ + kYiaddr); }
uint32_t MessageView::siaddr() const { return get32(p_ + kSiaddr); }
uint32_t MessageView::giaddr() const { return get32(p_ + kGiaddr); }

namespace {

// Calls fn(code, value, length) for each option of one area, pad bytes
// skipped, up to the end option. False when an option runs past the area.
template <class Fn>
bool walkOptions(const uint8_t *p, size_t len, Fn &&fn) {
    size_t i = 0;
    while (i < len) {
        const uint8_t code = p[i];
        if (code == opt::kEnd) return true;
        if (code == opt::kPad) {
            ++i;
            continue;
        }
        // The length byte must exist: with len 10, a code at i 9 has none and the area is refused.
        if (i + 1 >= len) return false;
        const size_t n = p[i + 1];
        // Here i + 1 < len, so len - i - 2 cannot wrap; with len 10, i 7 and n 2 only 1 byte
        // remains and the walk fails.
        if (n > len - i - 2) return false;
        fn(code, p + i + 2, n);
        i += 2 + n;
    }
    // Fields end without an end option when the server filled them.
    return true;
}

// Text up to its first NUL, at most max characters.
std::string text(const uint8_t *v, size_t n, size_t max) {
    n = std::min(n, max);
    // Clamping first and then cutting at the first NUL turns a value "ab\0cd" into "ab", and keeps
    // at most max bytes of a longer name.
    const void *nul = std::memchr(v, 0, n);
    if (nul) n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - v);
    return std::string(reinterpret_cast<const char *>(v), n);
}

template <class T>
void setOnce(std::optional<T> &field, T value) {
    // An option that repeats, in the same area or in a later overloaded field, never replaces the
    // value already read.
    if (!field) field = value;
}

// One option into the reply; the first of each kind counts.
void take(Reply &r, uint8_t code, const uint8_t *v, size_t n, std::optional<uint8_t> *overload) {
    switch (code) {
    case opt::kSubnetMask:
        if (n == 4) setOnce(r.mask, get32(v));
        break;
    case opt::kRouter:
        // Router and name server options may list several addresses; only the first address of the
        // first such option is kept.
        if (n >= 4 && n % 4 == 0) setOnce(r.router, get32(v));
        break;
    case opt::kDnsServer:
        if (n >= 4 && n % 4 == 0) setOnce(r.dns, get32(v));
        break;
    case opt::kHostName:
        if (n >= 1 && !r.hostName) r.hostName = text(v, n, kMaxHostName);
        break;
    case opt::kDomainName:
        if (n >= 1 && !r.domainName) r.domainName = text(v, n, kMaxDomainName);
        break;
    // Both TTL codes fill the one ttl field, so whichever comes first wins; a zero TTL is ignored
    // and leaves room for the other code.
    case opt::kDefaultTtl:
    case opt::kTcpTtl:
        if (n == 1 && v[0] != 0) setOnce(r.ttl, v[0]);
        break;
    case opt::kInterfaceMtu:
        // Out-of-range MTUs are pulled into range rather than dropped: 9000 becomes 1500 and 20
        // becomes 68.
        if (n == 2) setOnce(r.mtu, std::clamp<uint16_t>(get16(v), kMinMtu, kMaxMtu));
        break;
    case opt::kArpTimeout:
        if (n == 4) setOnce(r.arpTimeout, get32(v));
        break;
    case opt::kKeepalive:
        if (n == 4) setOnce(r.keepalive, get32(v));
        break;
    case opt::kLeaseTime:
        if (n == 4) setOnce(r.lease, get32(v));
        break;
    case opt::kRenewalTime:
        if (n == 4) setOnce(r.t1, get32(v));
        break;
    case opt::kRebindTime:
        if (n == 4) setOnce(r.t2, get32(v));
        break;
    case opt::kMessageType:
        if (n == 1) setOnce(r.type, v[0]);
        break;
    case opt::kServerId:
        if (n == 4) setOnce(r.serverId, get32(v));
        break;
    // The value is a bit set read by readReply: 1 the file field, 2 sname, 3 both; any other value
    // is ignored.
    case opt::kOverload:
        // Only the options field may overload the others.
        if (overload && n == 1 && v[0] >= 1 && v[0] <= 3) setOnce(*overload, v[0]);
        break;
    default:
        break;
    }
}

}  // namespace

std::optional<Reply> readReply(const uint8_t *data, size_t len) {
    auto m = MessageView::parse(data, len);
    if (!m || m->op() != kOpReply) return std::nullopt;
    Reply r;
    r.xid = m->xid();
    r.yiaddr = m->yiaddr();
    r.giaddr = m->giaddr();
    std::optional<uint8_t> overload;
    // A malformed options field rejects the whole reply, and no overloaded field is walked then.
    if (!walkOptions(m->options(), m->optionsLen(),
                     [&](uint8_t c, const uint8_t *v, size_t n) { take(r, c, v, n, &overload); }))
        return std::nullopt;
    // These options land in the same r; since setOnce keeps earlier values, options of the options
    // field take precedence over those of file and sname.
    auto field = [&](const uint8_t *p, size_t n) {
        return walkOptions(p, n, [&](uint8_t c, const uint8_t *v, size_t vn) { take(r, c, v, vn, nullptr); });
    };
    // RFC 2131: the file field first, then sname.
    if (overload && (*overload & 1) && !field(m->file(), kFileLen)) return std::nullopt;
    if (overload && (*overload & 2) && !field(m->sname(), kSnameLen)) return std::nullopt;
    return r;
}

namespace {

// Builds one message in place; records an overflow instead of writing past
// the end, like the link's option writer.
class MessageWriter {
public:
    // ok_ is false for a null or short buffer; all 548 bytes are zeroed, so unused header fields,
    // the rest of chaddr and everything after the end option go out as zero.
    MessageWriter(uint8_t *out, size_t capacity) : out_(out), ok_(out && capacity >= kMessageSize) {
        if (ok_) std::memset(out_, 0, kMessageSize);
    }
    void header(const ClientIdentity &who, const RequestFields &f) {
        if (!ok_) return;
        out_[kOp] = kOpRequest;
        out_[kHtype] = who.deviceClass;
        // Only device classes 1 and 3 declare a 6-byte hardware address; any other class sends a
        // length of 0, though chaddr is still copied.
        out_[kHlen] = (who.deviceClass == 1 || who.deviceClass == 3) ? 6 : 0;
        put32(out_ + kXid, f.xid);
        put16(out_ + kSecs, f.secs);
        put32(out_ + kCiaddr, f.ownAddress);
        put32(out_ + kYiaddr, f.ownAddress);
        put32(out_ + kGiaddr, f.gateway);
        std::memcpy(out_ + kChaddr, who.linkAddress, sizeof who.linkAddress);
        put32(out_ + kCookie, kMagicCookie);
    }
    void option(uint8_t code, const void *value, size_t n) {
        // Room for this option and the end option.
        if (!ok_ || n > 255 || at_ + 2 + n + 1 > kMessageSize) {
            // ok_ never turns true again: later options are skipped and finish returns 0, so no
            // truncated message is reported as written.
            ok_ = false;
            return;
        }
        out_[at_] = code;
        out_[at_ + 1] = static_cast<uint8_t>(n);
        if (n) std::memcpy(out_ + at_ + 2, value, n);
        at_ += 2 + n;
    }
    void byte(uint8_t code, uint8_t v) { option(code, &v, 1); }
    void u16(uint8_t code, uint16_t v) {
        uint8_t b[2];
        put16(b, v);
        option(code, b, 2);
    }
    void u32(uint8_t code, uint32_t v) {
        uint8_t b[4];
        put32(b, v);
        option(code, b, 4);
    }
    void clientId(const ClientIdentity &who) {
        uint8_t id[7];
        id[0] = who.deviceClass;
        std::memcpy(id + 1, who.linkAddress, 6);
        option(opt::kClientId, id, sizeof id);
    }
    void hostName(const std::string &name) {
        // An empty host name option is not valid (RFC 2132: at least 1).
        if (!name.empty()) option(opt::kHostName, name.data(), std::min<size_t>(name.size(), kMaxHostName));
    }
    // The length is always the full kMessageSize; bytes after the end option keep the
    // constructor's zeros.
    size_t finish() {
        if (!ok_) return 0;
        out_[at_] = opt::kEnd;
        return kMessageSize;
    }

private:
    uint8_t *out_;
    bool ok_;
    // Options start right after the magic cookie.
    size_t at_ = kOptions;
};

}  // namespace

size_t writeDiscover(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity) {
    // The options the server is asked to include; take also reads options not listed here.
    static constexpr uint8_t kWanted[] = {opt::kRouter,     opt::kDnsServer,     opt::kHostName,   opt::kDomainName,
                                          opt::kDefaultTtl, opt::kInterfaceMtu, opt::kArpTimeout, opt::kTcpTtl};
    MessageWriter w(out, capacity);
    w.header(who, f);
    w.byte(opt::kMessageType, kDiscover);
    w.clientId(who);
    w.hostName(f.hostName);
    // Tells the server the largest message the client reads, the same size it sends.
    w.u16(opt::kMaxMessageSize, kMessageSize);
    if (f.suggestedLease) w.u32(opt::kLeaseTime, f.suggestedLease);
    w.option(opt::kParameterList, kWanted, sizeof kWanted);
    return w.finish();
}

size_t writeRequest(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity) {
    MessageWriter w(out, capacity);
    w.header(who, f);
    w.byte(opt::kMessageType, kRequest);
    w.clientId(who);
    w.hostName(f.hostName);
    // Zero stands for absent, so an address or server identifier of 0 never appears as an option.
    if (f.requestedAddress) w.u32(opt::kRequestedAddress, f.requestedAddress);
    if (f.serverId) w.u32(opt::kServerId, f.serverId);
    if (f.suggestedLease) w.u32(opt::kLeaseTime, f.suggestedLease);
    return w.finish();
}

size_t writeRelease(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity) {
    MessageWriter w(out, capacity);
    w.header(who, f);
    w.byte(opt::kMessageType, kRelease);
    w.u32(opt::kServerId, f.serverId);
    // The server knows the lease by the identifier the client gave.
    w.clientId(who);
    return w.finish();
}

}  // namespace ryn::macos::dhcp
