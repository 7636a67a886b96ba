// The TCP engine of the embedded stack: a pool of 64 socket records with
// their 16 KB receive and send buffers, the list of live sockets, the state
// machine, the single out-of-order block, the congestion window, RTT/RTO
// estimation, retransmission with back-off, the persist timer and the state
// time-outs. Time comes in as `now` (ms tick, wrapping); segments go out
// through IpLayer::sendFromOutbuf; segments come in through `input`.
//
// What goes out, and when (one dispatch, `tcp_send`, decides from the
// socket's state; callers never force a bare segment):
// - data the peer's window and the congestion window admit, then our FIN;
// - an ACK only when one is owed: new data (at once for a full segment's
//   worth, else after kAckDelay), data out of order, duplicate or outside
//   the window (a window probe), a FIN, or a window update worth announcing
//   (the receiver's silly-window rule: the right edge moves by at least
//   min(half the buffer, one segment)). Reading, flushing or ticking with
//   nothing new sends nothing.
// - one timer per socket, `rtt_time`: the retransmission time-out while
//   anything is in flight (RFC 6298: one retransmission of the first
//   unacknowledged segment per expiry, the time-out doubled up to kMaxRto,
//   recomputed from the next sample of a segment that was not resent), or
//   the persist timer while data waits on a closed window (one-byte probes,
//   the interval doubled up to kMaxPersist; every answer keeps the
//   connection alive, and the first answer with an open window resumes the
//   transfer);
// - the third duplicate ACK resends the first unacknowledged segment at
//   once (fast retransmission), and while recovering each ACK that covers
//   only part of the flight resends the next hole;
// - RFC 5961: a reset counts only at exactly the next expected sequence; a
//   reset elsewhere in the window, a SYN on a synchronised connection and an
//   ACK of data never sent get a challenge ACK (at most one per
//   kChallengeInterval for the whole engine) and are otherwise dropped.
//
// Threads: `input` and `timers` run on the thread that drives the stack's
// tick; read/write/close/abort may come from other threads. Locks, in order:
// `allsocs_mutex` (membership of the list) before a socket's `lock` (its
// buffers and state) before the IP layer's transmit lock. A path that must
// unlink a socket while holding its lock releases the lock first. Both are
// plain mutexes. The engine allocates nothing after construction.
#pragma once

#include "service/primitives.h"
#include "stack/inet_wire.h"
#include "stack/ip_layer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ryn::inet {

enum TcpState : uint16_t {
    TCP_LISTEN = 0,
    TCP_SYN_SENT = 1,
    TCP_SYN_RECEIVED = 2,
    TCP_ESTABLISHED = 3,
    TCP_ESTABLISHED_CLOSING = 4,
    TCP_FIN_WAIT_1 = 5,
    TCP_FIN_WAIT_2 = 6,
    TCP_CLOSE_WAIT = 7,
    TCP_CLOSING = 8,
    TCP_LAST_ACK = 9,
    TCP_TIME_WAIT = 10,
    TCP_CLOSE_MSL = 11,
    TCP_CLOSED = 12,
};
const char *strstate(uint16_t state, char *buf, size_t size);

namespace tcperr {
inline constexpr int32_t kClosedLocally = 1, kClosedByPeer = 2, kAborted = 4, kInactive = 5, kStateTimeout = 6,
                         kRefused = 9, kReset = 10, kOpenRefused = 17, kDataTimeout = 20;
}

namespace tcpconst {
// State time-outs (ms), the reset rate limit, the peer window cap.
inline constexpr uint32_t kHandshakeTimeout = 13000, kLastAckTimeout = 10000, kTimeWait = 2000;
inline constexpr uint32_t kRstInterval = 100;
inline constexpr int32_t kMaxPeerWindow = 32767;
// Retransmission time-out (ms): the first one before any sample, and its
// bounds. The floor is RFC 6298's 1 s: on the 115,200-baud line a segment
// takes 130 ms and a window over a second, and the first ACK of a burst
// comes only after a segment or two (a delayed ACK) while the handshake's
// sample is a few ms: a lower floor fires spurious resends there. Losses
// are mostly repaired by fast retransmission, not the time-out. The cap is
// RFC 6298's 60 s (the data time-out of 120 s still ends a connection
// whose peer stopped answering).
inline constexpr uint32_t kInitialRto = 1000, kMinRto = 1000, kMaxRto = 60000;
// Window probes start at the RTO (at least kMinRto) and back off to this.
inline constexpr uint32_t kMaxPersist = 60000;
// Longest an ACK of new data waits for data to ride on (a full segment's
// worth is acknowledged at once).
inline constexpr uint32_t kAckDelay = 40;
// At most one challenge ACK per this interval, engine-wide.
inline constexpr uint32_t kChallengeInterval = 100;
}  // namespace tcpconst

inline constexpr uint32_t kSocketSignature = 0x538F25A3u;
inline constexpr int32_t kTcpBufferSize = 16384;

struct TcpSocket;
// Called on each turn of the socket layer's waiting loops; a nonzero result
// is ignored by them (the per-call handler is the one that can end a wait).
using SockYieldFn = int (*)(TcpSocket *);
// Told about each ICMP notice (kind = ICMP type) that matches the socket;
// called with no stack lock held.
using SockNotifyFn = void (*)(TcpSocket *, int kind);
// Takes in-order data instead of the receive buffer and returns how many
// bytes it consumed. TCP calls it under the socket's lock with both header
// pointers null, so it must not call operations on the same socket; UDP
// calls it with no lock held and passes the pseudo and UDP headers.
using SockDataHandler = int (*)(TcpSocket *, const uint8_t *data, int len, const uint8_t *pseudo_hdr,
                                const uint8_t *udp_hdr);

// Mode bits shared with the socket layer.
namespace sockmode {
inline constexpr uint16_t kAscii = 0x0001, kUdpNoChecksum = 0x0002, kImmediate = 0x0004, kSawCr = 0x2000,
                          kNoFlushNext = 0x4000;
}

// One record of the pool. TCP and UDP share it (ip_type 6 / 17 / 0 unused).
// Fields are guarded by `lock` unless noted.
struct TcpSocket {
    TcpSocket *next = nullptr;  // GUARDED_BY(the list the record is on)
    // Written under `lock`; read without it by the socket layer's dispatch.
    std::atomic<uint16_t> ip_type{0};
    uint8_t ttl_exceeded = 0;
    int32_t error = 0;
    SockYieldFn yield_fn = nullptr;
    SockNotifyFn notify_fn = nullptr;
    uint8_t sturdiness = 0, stress = 0;
    uint16_t mode = 0;
    uint32_t user_timer = 0;  // deadline of the socket layer's waits
    SockDataHandler data_handler = nullptr;
    uint32_t local_addr = 0, peer_addr = 0;
    uint16_t peer_port = 0, local_port = 0;
    int32_t rx_len = 0;
    int32_t rx_capacity = kTcpBufferSize;
    uint8_t *rx_data = rx_store;  // receive buffer in use (rx_store or a caller's, see setbuf)
    uint8_t rx_store[kTcpBufferSize];
    uint32_t signature = 0;
    uint16_t state = TCP_CLOSED;
    uint32_t rcv_next = 0, snd_una = 0;
    // Highest sequence number sent so far (+1): SYN, data, probe byte, FIN.
    // An ACK beyond it acknowledges data never sent.
    uint32_t snd_max = 0;
    uint32_t state_deadline = 0;
    uint16_t tcp_flags = 0;
    int32_t peer_window = 0;
    int32_t tx_len = 0, tx_sent = 0;
    // Congestion window in segments: the flight limit besides the peer's
    // window. It starts at RFC 3390's initial window, grows by one segment
    // per ACK of new data and loses a quarter on each loss. The link is the
    // terminal's own line: a loss is a line error, not a crowded network,
    // so the window is not halved or collapsed for it.
    uint8_t cwindow = 1;
    // Fast retransmission (RFC 5681, with RFC 6582's partial ACKs): the
    // duplicate ACKs counted, and while recovering, the sequence number
    // whose acknowledgement ends the recovery.
    uint8_t dupacks = 0;
    bool recovering = false;
    uint32_t recover = 0;
    // RTT estimation (RFC 6298, scaled by 8 and 4); one segment is timed at a
    // time: rtt_start its send tick (0 = none), rtt_seq the sequence number
    // whose acknowledgement ends the sample. Resent data is never timed.
    uint32_t srtt8 = 0, rttvar4 = 0, rtt_start = 0, rtt_seq = 0, rto = 0;
    bool rtt_sampled = false;
    uint8_t tos = 0;
    // The one timer: retransmission, or persist while persist_ms != 0.
    uint32_t rtt_time = 0;
    // Window probing: interval of the next probe (0 = not probing).
    uint32_t persist_ms = 0;
    // Small writes wait this long to be sent together (0 = none pending).
    uint32_t send_deadline = 0;
    // An ACK is owed now (ack_owed) or by ack_deadline (delayed).
    bool ack_owed = false;
    uint32_t ack_deadline = 0;
    // Last acknowledgement number and right window edge we announced.
    uint32_t rcv_acked = 0, rcv_adv = 0;
    uint16_t mss = 0;
    // The pending out-of-order block. A flag, not frag_start == 0, marks it:
    // 0 is a valid sequence number.
    bool frag = false;
    uint32_t frag_start = 0, frag_end = 0;
    uint32_t inactive_deadline = 0, data_deadline = 0;
    uint8_t tx_store[kTcpBufferSize];
    uint32_t signature2 = 0;
    uint8_t linked = 0;
    // Our FIN has been sent (its sequence number is snd_una + tx_len) and
    // not resent since the last retransmission time-out.
    bool fin_sent = false;
    // Handed out by the socket layer (sock_find_free or an open) and not yet
    // given back by sock_close/sock_abort: such a record is never handed
    // out again, even once its connection is gone, so an owner still holding
    // a dead record cannot see it reused under its feet.
    std::atomic<bool> reserved{false};
    bool udp_linked = false;  // on the UDP list; GUARDED_BY(the UDP list lock)
    Mutex lock;
};

struct TcpSettings {
    uint16_t sock_delay = 30;
    uint16_t sock_inactive = 0;
    uint16_t sock_data_timeout = 120;
    uint16_t mtu = 1500;
};

class TcpEngine {
public:
    static constexpr int kPoolSize = 64;
    static constexpr uint32_t kPassPeriod = 50;

    TcpEngine(IpLayer &ip, TcpSettings settings = {});

    TcpSocket &pool(int i) { return *pool_[static_cast<size_t>(i)]; }

    // Active open: 1 started, 0 failed with error 17. handler/yield go into
    // the record before it is listed.
    int tcp_open(TcpSocket *s, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port, uint32_t now,
                 SockDataHandler handler = nullptr, SockYieldFn yield = nullptr);
    // Passive open; peer 0 accepts any peer; timeout_s 0 = wait forever.
    int tcp_listen(TcpSocket *s, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port, uint16_t timeout_s,
                   uint32_t now, SockDataHandler handler = nullptr, SockYieldFn yield = nullptr);
    // Bytes copied (buffer may be null: discard); len < 0 = up to capacity.
    int tcp_read(TcpSocket *s, uint8_t *buffer, int len, uint32_t now);
    // Bytes accepted (possibly fewer than len), or -1 when the state allows no writing.
    int tcp_write(TcpSocket *s, const uint8_t *data, int len, uint32_t now);
    void tcp_close(TcpSocket *s, uint32_t now);
    void tcp_abort(TcpSocket *s, uint32_t now);
    void tcp_cancel(const Ipv4View &quoted, int kind, int code, uint32_t gateway, uint32_t now);

    // One TCP datagram accepted by IP input.
    void input(const Ipv4View &ip, uint32_t now);
    // The retransmission and time-out pass; runs at most every 50 ms.
    void timers(uint32_t now);

    bool tcp_checkfor(TcpSocket *s);
    bool tcp_established(TcpSocket *s) { return s->state > TCP_SYN_RECEIVED; }
    uint16_t findfreeport(uint16_t port);

    // --- For the socket layer ---------------------------------------------
    // A TCP record in CLOSED without unread data leaves the list and stops
    // being a socket (ip_type 0). REQUIRES: s->lock not held.
    void unlinkIfClosed(TcpSocket *s);
    // 1 when no listed socket is in a state up to LAST-ACK.
    int tcp_allclosed();
    // Aborts every listed socket (the stack stops).
    void tcp_shutdown(uint32_t now);
    // Stack start: every record not listed is marked CLOSED, not a socket
    // and not reserved. Whatever was listed must have been shut down first.
    void resetPool();
    // Clears the next-write skip; with data buffered and not yet sent, sets
    // PSH and sends it at once as far as the windows allow.
    void tcp_flush(TcpSocket *s, uint32_t now);
    // Receive buffer: buf null = the built-in one. len is clamped to what
    // the 16-bit window can say; the change is refused (false) when the
    // data already held would not fit. The send buffer is never affected.
    // REQUIRES: the caller's buffer outlives its use by the record.
    bool setbuf(TcpSocket *s, uint8_t *buf, int len);
    // Back to the built-in receive buffer whatever it holds: what does not
    // fit is dropped (the owner is giving the record back).
    void releaseCallerBuffer(TcpSocket *s);
    // Identification for the stack's TCP and UDP output (shared counter).
    uint16_t nextIpId() { return static_cast<uint16_t>(++ip_id); }
    // Ports findfreeport must also skip (the UDP list); called under the
    // list mutex, so it must not call back into the engine.
    using PortInUse = bool (*)(void *ctx, uint16_t port);
    void setPortInUseCheck(PortInUse fn, void *ctx) {
        portInUse_ = fn;
        portInUseCtx_ = ctx;
    }
    // The largest datagram the stack sends: the link's MTU when told,
    // else the configured one.
    uint16_t mtu() const { return linkMtu_.load(); }

    // --- For the network thread ---------------------------------------------
    // Earliest tick at which `timers` has work to do: a retransmission or a
    // window probe, a delayed ACK or send, a state, data or inactivity
    // time-out, a closed socket to unlink. 0 when no listed socket waits on
    // time. Never earlier than the next pass (timers runs at most every
    // kPassPeriod), so sleeping until the result and then calling
    // timers(result) does the work; a result at or before `now` means "run
    // now". Any thread. A segment arriving or a socket operation (write,
    // read, close, open) may move it earlier: ask again after them.
    uint32_t nextTimerDeadline(uint32_t now);
    // The link's MTU toward the peer (what LCP negotiated): segments and UDP
    // datagrams are cut to fit from the next one on, live connections
    // included. Clamped to [kMinLinkMtu, the configured MTU]. Any thread.
    void setLinkMtu(uint16_t mtu);
    // Below it a segment could not hold the smallest MSS we use.
    static constexpr uint16_t kMinLinkMtu = tcp::kMinMss + 40;

private:
    // All below REQUIRE s->lock unless noted.
    // The dispatch: sends what the socket's state calls for (see the top of
    // this file), nothing when there is nothing to say. Returns the data
    // bytes sent, -1 when the device refused (retried after a short delay).
    int tcp_send(TcpSocket *s, uint32_t now);
    // SYN (SYN-SENT) or SYN-ACK (SYN-RECEIVED).
    bool sendSyn(TcpSocket *s, uint32_t now);
    // One byte beyond the closed window.
    void sendProbe(TcpSocket *s, uint32_t now);
    // A bare ACK at once, within the engine's challenge-ACK rate.
    void challengeAck(TcpSocket *s, uint32_t now);
    // Runs or stops `rtt_time` to match what is in flight or waiting.
    void armTimer(TcpSocket *s, uint32_t now);
    // rtt_time expired: a window probe, or a retransmission time-out.
    void timerExpired(TcpSocket *s, uint32_t now);
    // Resends the segment at snd_una (fast retransmission, partial ACKs).
    void resendFirst(TcpSocket *s, uint32_t now);
    // Starts timing the segment ending at segEnd if it is new data (beyond
    // maxBefore, the highest sequence sent before) and none is timed.
    void timeIfNew(TcpSocket *s, uint32_t segEnd, uint32_t maxBefore, uint32_t now);
    // An ACK reaching ack: ends the timed sample when it covers it.
    void takeRttSample(TcpSocket *s, uint32_t ack, uint32_t now);
    // Returns -1 when ack lies below snd_una or beyond snd_max, else the
    // sequence numbers (bytes, and the FIN) acknowledged.
    int processAck(TcpSocket *s, uint32_t ack, bool *finAcked);
    // Returns the number of new in-order bytes.
    int processData(TcpSocket *s, const TcpView &seg);
    // The window to announce now (receiver's silly-window avoidance: never
    // shrinks, grows only by a worthwhile step); updates rcv_adv.
    uint16_t offerWindow(TcpSocket *s);
    // A window update worth sending on its own.
    bool windowUpdateWorthSending(const TcpSocket *s) const;
    uint32_t sndNxt(const TcpSocket *s) const {
        return s->snd_una + static_cast<uint32_t>(s->tx_sent) + (s->fin_sent ? 1u : 0u);
    }
    bool emitSegment(TcpSocket *s, uint8_t flags, uint32_t seq, const uint8_t *data, size_t len, uint16_t window);
    void sendRst(const Ipv4View &ip, const TcpView &seg, uint32_t now);
    void abortLocked(TcpSocket *s, uint32_t now);
    void closeLocked(TcpSocket *s, uint32_t now);
    // Decides the state-dependent part of input; true when s must be unlinked.
    bool segmentArrives(TcpSocket *s, const Ipv4View &ip, const TcpView &seg, uint32_t now);
    // A reset for a listed socket; true when it ends the connection.
    bool resetArrives(TcpSocket *s, const TcpView &seg, uint32_t now);
    void erase(TcpSocket *s);
    // Takes allsocs_mutex then s->lock; REQUIRES s->lock not held.
    void unthread(TcpSocket *s);
    void link(TcpSocket *s);
    int freeReceiveSpace(const TcpSocket *s) const { return s->rx_capacity - s->rx_len; }
    // Data bytes per segment: the peer's MSS, cut to what the link carries.
    int segmentMax(const TcpSocket *s) const { return std::min<int>(s->mss, linkMtu_.load() - 40); }

    IpLayer &ip_;
    TcpSettings cfg_;
    uint16_t own_mss_;                  // what we can receive (the configured MTU)
    std::atomic<uint16_t> linkMtu_;     // what the link carries toward the peer
    std::array<std::unique_ptr<TcpSocket>, kPoolSize> pool_;
    Mutex allsocs_mutex;
    TcpSocket *tcp_allsocs RYN_GUARDED_BY(allsocs_mutex) = nullptr;
    uint16_t lastportused RYN_GUARDED_BY(allsocs_mutex) = 0;
    std::atomic<uint32_t> ip_id{0};
    Mutex rstMutex;
    uint32_t rst_deadline RYN_GUARDED_BY(rstMutex) = 0;
    uint32_t challenge_deadline RYN_GUARDED_BY(rstMutex) = 0;
    std::atomic<uint32_t> pass_deadline{0};
    std::array<std::atomic<uint32_t>, 16> rtt_cache_addr{}, rtt_cache_rto{};
    PortInUse portInUse_ = nullptr;
    void *portInUseCtx_ = nullptr;
};

// The congestion window after a loss: three quarters, at least 2 segments
// (so that a loss can still draw duplicate ACKs).
inline uint8_t lossWindow(uint8_t cwindow) { return static_cast<uint8_t>(std::max(2, (3 * cwindow + 3) / 4)); }

// Deadline ms after now; never 0 (0 means "none").
inline uint32_t deadlineAfter(uint32_t now, uint32_t ms) {
    uint32_t d = now + ms;
    return d ? d : 1;
}
// A set deadline that now has reached, compared across the tick's wrap.
inline bool deadlinePassed(uint32_t deadline, uint32_t now) {
    return deadline != 0 && static_cast<int32_t>(now - deadline) >= 0;
}

}  // namespace ryn::inet
