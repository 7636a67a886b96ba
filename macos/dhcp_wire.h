// DHCP messages (RFC 2131/2132) as the client sends and reads them: the
// BOOTP layout with its offsets named once, a checked view of a received
// message, the option walk (overloaded file and sname fields included) and
// the writer of the client's requests.
//
// Every option is read through a length check, and options whose value has
// a fixed size are taken only with that size; an overload option inside an
// overloaded field is ignored, so the walk never recurses. Pure code on
// caller-owned bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ryn::macos::dhcp {

// BOOTP header.
inline constexpr size_t kOp = 0, kHtype = 1, kHlen = 2, kHops = 3, kXid = 4, kSecs = 8, kFlags = 10, kCiaddr = 12,
                        kYiaddr = 16, kSiaddr = 20, kGiaddr = 24, kChaddr = 28, kSname = 44, kFile = 108,
                        kCookie = 236, kOptions = 240;
inline constexpr size_t kChaddrLen = 16, kSnameLen = 64, kFileLen = 128;
inline constexpr uint32_t kMagicCookie = 0x63825363;  // 99.130.83.99
// What the client sends and the largest it reads.
inline constexpr size_t kMessageSize = 548;

inline constexpr uint8_t kOpRequest = 1, kOpReply = 2;
inline constexpr uint16_t kServerPort = 67, kClientPort = 68;

enum MessageType : uint8_t {
    kDiscover = 1,
    kOffer = 2,
    kRequest = 3,
    kDecline = 4,
    kAck = 5,
    kNak = 6,
    kRelease = 7,
    kInform = 8,
};

namespace opt {
inline constexpr uint8_t kPad = 0, kSubnetMask = 1, kRouter = 3, kDnsServer = 6, kHostName = 12, kDomainName = 15,
                         kDefaultTtl = 23, kInterfaceMtu = 26, kArpTimeout = 35, kTcpTtl = 37, kKeepalive = 38,
                         kRequestedAddress = 50, kLeaseTime = 51, kOverload = 52, kMessageType = 53,
                         kServerId = 54, kParameterList = 55, kMaxMessageSize = 57, kRenewalTime = 58,
                         kRebindTime = 59, kClientId = 61, kEnd = 255;
}  // namespace opt

inline constexpr uint32_t kInfiniteLease = 0xFFFFFFFFu;
inline constexpr uint16_t kMinMtu = 68, kMaxMtu = 1500;
inline constexpr size_t kMaxHostName = 64, kMaxDomainName = 50;

// A received message: at least the fixed header and the magic cookie.
class MessageView {
public:
    static std::optional<MessageView> parse(const uint8_t *data, size_t len);
    uint8_t op() const { return p_[kOp]; }
    uint32_t xid() const;
    uint32_t yiaddr() const;
    uint32_t siaddr() const;
    uint32_t giaddr() const;
    const uint8_t *chaddr() const { return p_ + kChaddr; }
    const uint8_t *options() const { return p_ + kOptions; }
    size_t optionsLen() const { return len_ - kOptions; }
    const uint8_t *sname() const { return p_ + kSname; }
    const uint8_t *file() const { return p_ + kFile; }

private:
    MessageView(const uint8_t *p, size_t len) : p_(p), len_(len) {}
    const uint8_t *p_;
    size_t len_;
};

// What a server's reply says, every value checked (addresses host order).
struct Reply {
    uint32_t xid = 0;
    uint32_t yiaddr = 0, giaddr = 0;
    std::optional<uint8_t> type;
    std::optional<uint32_t> mask, router, dns, serverId;
    std::optional<uint32_t> lease, t1, t2, arpTimeout, keepalive;
    std::optional<uint8_t> ttl;
    std::optional<uint16_t> mtu;  // clamped to 68..1500
    std::optional<std::string> hostName;    // at most 64 characters
    std::optional<std::string> domainName;  // at most 50 characters
};

// The reply of a server (op 2), options of the options field first, then
// those of the file and sname fields when the overload option names them.
std::optional<Reply> readReply(const uint8_t *data, size_t len);

// Who the client is: its device class and link address (zeros without a
// link layer).
struct ClientIdentity {
    uint8_t deviceClass = 0;
    uint8_t linkAddress[6] = {};
};

// What a request carries besides its type.
struct RequestFields {
    uint32_t xid = 0;
    uint16_t secs = 0;
    uint32_t ownAddress = 0;    // ciaddr (and yiaddr, as the client always did)
    uint32_t gateway = 0;       // giaddr: the gateway of the last reply
    std::string hostName;       // option 12 when not empty
    uint32_t suggestedLease = 0;  // option 51 when not 0
    uint32_t requestedAddress = 0;  // option 50 when not 0 (selecting only)
    uint32_t serverId = 0;          // option 54 when not 0
};

// The client's messages, kMessageSize bytes each into out; the length
// written, 0 when out is too small.
size_t writeDiscover(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity);
size_t writeRequest(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity);
size_t writeRelease(const ClientIdentity &who, const RequestFields &f, uint8_t *out, size_t capacity);

}  // namespace ryn::macos::dhcp
