/*
 * Implements UDP over the shared socket records. It parses and checksum-verifies incoming
 * datagrams, matches them to an open socket, and builds outgoing IPv4/UDP packets directly in the
 * IP layer's output buffer. Open sockets form a singly linked list headed by udp_allsocs: open
 * pushes onto its head, and close unlinks by walking pointer-to-pointer. Input either copies the
 * payload into the socket's single receive buffer, which read then drains, or hands it to the
 * socket's data handler once the locks are released. Cancel maps an ICMP error's quoted header
 * back to a socket, records the code, notifies, and usually closes that socket.
 */
#include "stack/udp.h"

#include <algorithm>
#include <vector>

namespace ryn::inet {

namespace {
// Values stored into a socket's error field: set by close, set after an ICMP cancel, and set when
// open finds no free port.
constexpr int32_t kErrUdpClosed = 3, kErrUdpCancelled = 7, kErrNoPort = 17;

// Builds the 12-byte pseudo header that data handlers receive: source, destination, a zero byte,
// the UDP protocol number and the UDP length, which is the same layout pseudoHeaderSum covers.
void putPseudoHeader(uint8_t *out, uint32_t src, uint32_t dst, uint16_t length) {
    put32(out, src);
    put32(out + 4, dst);
    out[8] = 0;
    out[9] = ip::kProtoUdp;
    put16(out + 10, length);
}
}  // namespace

// For example, with len 40 and a length field of 30, this yields a 30-byte view and ignores the
// trailing 10 bytes. A field of 6 or 50 is rejected.
std::optional<UdpView> UdpView::parse(const uint8_t *data, size_t len) {
    if (!data || len < udp::kHeaderLen) return std::nullopt;
    size_t field = get16(data + udp::kLength);
    // A length beyond the received bytes cannot be checked or delivered.
    if (field < udp::kHeaderLen || field > len) return std::nullopt;
    return UdpView(data, field);
}

// Adds the pseudo-header sum to the ones' complement sum of the UDP bytes. Because the checksum
// field itself is included, an intact datagram totals 0xFFFF.
bool UdpView::checksumOk(uint32_t src, uint32_t dst) const {
    if (!hasChecksum()) return true;
    uint16_t sum = addChecksum(pseudoHeaderSum(src, dst, ip::kProtoUdp, length()), inchksum(p_, len_));
    return sum == 0xFFFF;
}

UdpLayer::UdpLayer(IpLayer &ip, TcpEngine &tcp) : ip_(ip), tcp_(tcp) {}

// The smaller of the engine's MTU and the IP layer's largest datagram, less the 28 header bytes.
// With an MTU of 576 this gives 548.
int UdpLayer::maxPayload() const {
    return std::min<int>(tcp_.mtu(), static_cast<int>(IpLayer::kMaxDatagram)) - udp::kHeadersLen;
}

bool UdpLayer::portInUse(uint16_t port) {
    AutoLock g(mu_);
    for (TcpSocket *p = udp_allsocs; p; p = p->next)
        if (p->local_port == port) return true;
    return false;
}

int UdpLayer::open(TcpSocket *s, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port,
                   SockDataHandler handler, SockYieldFn yield) {
    // Closing first unlinks s if it is already listed, so reopening a socket cannot link it twice
    // and turn the list into a cycle.
    close(s);
    // The port search runs before mu_ is taken, because the engine holds the TCP list mutex while
    // it calls portInUse, which locks mu_. Taking mu_ first would invert that order.
    uint16_t port = tcp_.findfreeport(local_port);
    AutoLock g(mu_);
    {
        // Every field is reset under the socket's own lock. The receive buffer is pointed back at
        // the record's inline store with its full capacity.
        AutoLock l(s->lock);
        s->next = nullptr;
        s->ttl_exceeded = 0;
        s->error = 0;
        s->yield_fn = yield;
        s->notify_fn = nullptr;
        s->sturdiness = s->stress = 0;
        s->mode = 0;
        s->user_timer = 0;
        s->data_handler = handler;
        s->rx_len = 0;
        s->rx_capacity = kTcpBufferSize;
        s->rx_data = s->rx_store;
        s->frag = false;
        s->state = TCP_CLOSED;
        s->reserved = true;
        // On failure the record stays unlinked with ip_type 0, so read and write treat it as not
        // open. The caller learns why from the error field.
        if (port == 0) {
            s->ip_type = 0;
            s->error = kErrNoPort;
            return 0;
        }
        s->local_port = port;
        s->local_addr = ip_.addressing().my_ip_addr.load();
        s->peer_addr = peer_addr;
        s->peer_port = peer_port;
        s->signature = kUdpSocketSignature;
        s->ip_type = ip::kProtoUdp;
    }
    // Linking happens at the head under mu_ alone, after the socket lock is released, so input's
    // searches try the newest socket first.
    s->next = udp_allsocs;
    udp_allsocs = s;
    s->udp_linked = true;
    return 1;
}

int UdpLayer::close(TcpSocket *s) {
    {
        // Unlinking comes first, so input can no longer find s before its state is cleared under
        // s->lock.
        AutoLock g(mu_);
        if (s->udp_linked) {
            for (TcpSocket **pp = &udp_allsocs; *pp; pp = &(*pp)->next) {
                if (*pp == s) {
                    *pp = s->next;
                    break;
                }
            }
            s->udp_linked = false;
            s->next = nullptr;
        }
    }
    AutoLock l(s->lock);
    if (s->ip_type == ip::kProtoUdp) {
        // An error already recorded, such as the ICMP code from cancel, is kept.
        if (s->error == 0) s->error = kErrUdpClosed;
        s->ip_type = 0;
        s->rx_len = 0;
    }
    return 0;
}

// Each round reads the head under mu_ and closes it outside, since close takes mu_ itself. Every
// close removes that head, so the loop ends when the list is empty.
void UdpLayer::closeAll() {
    for (;;) {
        TcpSocket *s;
        {
            AutoLock g(mu_);
            s = udp_allsocs;
        }
        if (!s) return;
        close(s);
    }
}

int UdpLayer::write(TcpSocket *s, const uint8_t *data, int len) {
    if (len < 0 || (len > 0 && !data)) return -1;
    uint32_t src, dst;
    uint16_t sport, dport;
    bool noSum;
    {
        // Addresses, ports and mode are copied under the lock, so the packet is built from one
        // consistent snapshot even if the socket is reopened meanwhile.
        AutoLock l(s->lock);
        if (s->ip_type != ip::kProtoUdp) return -1;
        src = s->local_addr;
        dst = s->peer_addr;
        sport = s->local_port;
        dport = s->peer_port;
        noSum = (s->mode & sockmode::kUdpNoChecksum) != 0;
    }
    // Oversized payloads are truncated, not fragmented. Writing 2000 bytes with a maxPayload of
    // 548 sends and returns 548, so callers must check the result.
    const int n = std::min(len, maxPayload());
    const uint8_t ttl = static_cast<uint8_t>(ip_.addressing().default_ttl.load());
    const uint16_t id = tcp_.nextIpId();
    // The lambda fills the IP output buffer of size cap. Returning 0 sends nothing, which is what
    // happens when the headers plus payload do not fit.
    ip_.sendFromOutbuf([&](uint8_t *d, size_t cap) -> size_t {
        const size_t total = ip::kHeaderLen + udp::kHeaderLen + static_cast<size_t>(n);
        if (total > cap) return 0;
        writeIpv4Header(d, 0, static_cast<uint16_t>(total), id, ttl, ip::kProtoUdp, src, dst);
        uint8_t *u = d + ip::kHeaderLen;
        const uint16_t ulen = static_cast<uint16_t>(udp::kHeaderLen + static_cast<size_t>(n));
        put16(u + udp::kSrcPort, sport);
        put16(u + udp::kDstPort, dport);
        put16(u + udp::kLength, ulen);
        // The field must be zero while the sum over the UDP bytes is taken.
        put16(u + udp::kChecksum, 0);
        if (n) std::memcpy(u + udp::kHeaderLen, data, static_cast<size_t>(n));
        if (!noSum) {
            uint16_t sum = addChecksum(pseudoHeaderSum(src, dst, ip::kProtoUdp, ulen), inchksum(u, ulen));
            // A computed zero goes out as all ones: zero means "no checksum".
            if (sum == 0xFFFF) put16(u + udp::kChecksum, 0xFFFF);
            else storeChecksum(u + udp::kChecksum, sum);
        }
        return total;
    });
    return n;  // output ignores a refused send
}

int UdpLayer::read(TcpSocket *s, uint8_t *buf, int len) {
    AutoLock l(s->lock);
    if (s->ip_type != ip::kProtoUdp) return 0;
    // A negative len asks for everything held.
    if (len < 0) len = s->rx_len;
    // A null buf whose len covers the whole datagram discards it without copying. A null buf with
    // a smaller len drops just the first len bytes through the memmove below.
    if (!buf && len >= s->rx_len) {
        int n = s->rx_len;
        s->rx_len = 0;
        return n;
    }
    // Reads behave like a stream: reading 10 of 30 held bytes returns 10 and shifts the other 20
    // to the front.
    int n = std::min(len, s->rx_len);
    if (n <= 0) return 0;
    if (buf) std::memcpy(buf, s->rx_data, static_cast<size_t>(n));
    std::memmove(s->rx_data, s->rx_data + n, static_cast<size_t>(s->rx_len - n));
    s->rx_len -= n;
    return n;
}

UdpLayer::Input UdpLayer::input(const Ipv4View &ip, bool linkBroadcast) {
    auto dg = UdpView::parse(ip.payload(), ip.payloadLen());
    if (!dg) return Input::Dropped;
    // Verified before any socket is looked at, so a forged datagram can
    // neither bind a socket to its sender nor reach a handler.
    if (!dg->checksumOk(ip.source(), ip.destination())) return Input::Dropped;

    const uint32_t src = ip.source(), dst = ip.destination();
    // Connected sockets compare only the network part of the destination, so a datagram sent to
    // another address on the same subnet still matches.
    const uint32_t mask = ip_.addressing().sin_mask.load();
    TcpSocket *s = nullptr;
    SockDataHandler handler = nullptr;
    {
        AutoLock g(mu_);
        if (!udp_allsocs) return Input::NoSocket;
        // A record without the UDP signature means the list holds something other than an open UDP
        // socket, and the datagram is dropped unmatched.
        if (udp_allsocs->signature != kUdpSocketSignature) return Input::Dropped;
        // Link broadcasts skip connected sockets and can reach only sockets open to any peer or to
        // the broadcast address.
        if (!linkBroadcast) {
            for (TcpSocket *p = udp_allsocs; p; p = p->next) {
                if (p->signature != kUdpSocketSignature) return Input::Dropped;
                if (p->peer_port && dg->dstPort() == p->local_port && dg->srcPort() == p->peer_port &&
                    (dst & mask) == (p->local_addr & mask) && src == p->peer_addr) {
                    s = p;
                    break;
                }
            }
        }
        if (!s) {
            for (TcpSocket *p = udp_allsocs; p; p = p->next) {
                if ((p->peer_addr == 0 || p->peer_addr == 0xFFFFFFFFu) && p->local_port == dg->dstPort()) {
                    s = p;
                    break;
                }
            }
        }
        if (!s) return Input::NoSocket;
        AutoLock l(s->lock);
        // After this binding, later datagrams from other senders no longer fit the fallback for
        // this socket. local_addr keeps the address the sender used, unless that address was a
        // broadcast.
        if (s->peer_addr == 0) {
            // A socket open to anyone answers the first sender.
            s->peer_port = dg->srcPort();
            s->peer_addr = src;
            if (!ip_.addressing().is_ip_brdcast(dst)) s->local_addr = dst;
        }
        // An empty datagram can still bind an open socket above, but it leaves the held buffer
        // untouched.
        if (dg->dataLen() == 0) return Input::Delivered;
        handler = s->data_handler;
        if (!handler) {
            // Without a handler, the payload replaces whatever was held and is truncated to
            // rx_capacity, so an unread earlier datagram is lost.
            int n = static_cast<int>(std::min<size_t>(dg->dataLen(), static_cast<size_t>(s->rx_capacity)));
            std::memcpy(s->rx_data, dg->data(), static_cast<size_t>(n));
            s->rx_len = n;
            return Input::Delivered;
        }
    }
    // The handler runs only after both locks are released, with a pseudo header built on the
    // stack.
    uint8_t pseudo[udp::kPseudoHeaderLen];
    putPseudoHeader(pseudo, src, dst, dg->length());
    handler(s, dg->data(), static_cast<int>(dg->dataLen()), pseudo, dg->bytes());
    return Input::Delivered;
}

void UdpLayer::cancel(const Ipv4View &quoted, int kind, int code, uint32_t gateway) {
    (void)gateway;  // no link addresses to re-resolve on the serial device
    // The quote holds at least the 8 bytes of the UDP header (ICMP checked).
    if (quoted.payloadLen() < udp::kHeaderLen) return;
    const uint16_t srcPort = get16(quoted.payload() + udp::kSrcPort);
    const uint16_t dstPort = get16(quoted.payload() + udp::kDstPort);
    TcpSocket *found = nullptr;
    bool exact = false;
    std::vector<std::pair<TcpSocket *, SockNotifyFn>> tell;
    {
        AutoLock g(mu_);
        // The quote is our outgoing header, so its source port is our local port and its
        // destination our peer. The exact match is tried first, then a socket with no peer port on
        // that local port.
        for (TcpSocket *p = udp_allsocs; p && !found; p = p->next) {
            if (p->peer_port && p->peer_port == dstPort && p->local_port == srcPort &&
                p->peer_addr == quoted.destination()) {
                found = p;
                exact = true;
            }
        }
        for (TcpSocket *p = udp_allsocs; p && !found; p = p->next)
            if (p->peer_port == 0 && p->local_port == srcPort) found = p;
        // With no match, every socket that has a notify function is told the kind, and none is
        // closed or given an error.
        if (!found) {
            for (TcpSocket *p = udp_allsocs; p; p = p->next) {
                AutoLock l(p->lock);
                if (p->notify_fn) tell.emplace_back(p, p->notify_fn);
            }
        }
    }
    if (!found) {
        for (auto &[p, fn] : tell) fn(p, kind);
        return;
    }
    SockNotifyFn notify;
    // Only a redirect for an exactly matched socket leaves it open. Any other kind, or a redirect
    // matched through the fallback, closes the socket.
    bool dead = !(kind == icmp::kRedirect && exact);
    {
        AutoLock l(found->lock);
        // The first error recorded wins.
        if (found->error == 0) found->error = code;
        notify = found->notify_fn;
    }
    if (notify) notify(found, kind);
    if (dead) {
        // After close, error is overwritten with the cancelled value whatever code was stored. The
        // notify call above ran while the ICMP code was still visible.
        close(found);
        AutoLock l(found->lock);
        found->error = kErrUdpCancelled;
    }
}

}  // namespace ryn::inet
