/*
 * Runs TCP connections over a fixed pool of sockets, which are chained on the tcp_allsocs list
 * while in use. Opens and listens reset a socket and link it. tcp_send and its helpers turn the
 * send queue into segments through emitSegment, and timers() fires each socket's retransmit,
 * persist, delayed-send, delayed-ACK and lifetime deadlines. Locks are always taken as
 * allsocs_mutex first, then a socket's lock. For that reason, paths that hold a socket lock drop
 * it before calling findfreeport, link or unthread. Sockets are first marked TCP_CLOSED and are
 * only taken off the list afterwards, by unthread.
 */
#include "stack/tcp_engine.h"

#include "stack/timers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ryn::inet {

using namespace tcpconst;

// Known states index the static table directly, so the table order must follow the numeric state
// values. Any other value is formatted into the caller's buffer, and that buffer is returned.
const char *strstate(uint16_t state, char *buf, size_t size) {
    static const char *const names[] = {"LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "ESTABLISHED-CLOSING",
                                        "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",     "LAST-ACK",
                                        "TIME-WAIT",  "CLOSE-MSL", "CLOSED"};
    // This relies on TCP_CLOSED being the highest known state and the last table entry.
    if (state <= TCP_CLOSED) return names[state];
    std::snprintf(buf, size, "UNKNOWN (%d)", state);
    return buf;
}

TcpEngine::TcpEngine(IpLayer &ip, TcpSettings settings) : ip_(ip), cfg_(settings), linkMtu_(settings.mtu) {
    // The MSS subtracts 20 bytes of IP header and 20 of TCP header, so an MTU of 1500 gives 1460,
    // floored at kMinMss. Later link-MTU changes do not alter this value.
    own_mss_ = static_cast<uint16_t>(std::max<int>(cfg_.mtu - 40, tcp::kMinMss));
    for (auto &p : pool_) p = std::make_unique<TcpSocket>();
}

// Puts every per-connection field back to a fresh closed socket, including the built-in receive
// buffer and an MSS of own_mss_. Callers in this file call it while holding s->lock.
void TcpEngine::erase(TcpSocket *s) {
    // Everything but the lock (and the list link, owned by the list).
    s->ip_type = ip::kProtoTcp;
    s->ttl_exceeded = 0;
    s->error = 0;
    s->sturdiness = s->stress = 0;
    s->mode = 0;
    s->yield_fn = nullptr;
    s->notify_fn = nullptr;
    s->user_timer = 0;
    s->data_handler = nullptr;
    s->local_addr = s->peer_addr = 0;
    s->peer_port = s->local_port = 0;
    s->rx_len = 0;
    s->rx_capacity = kTcpBufferSize;
    s->rx_data = s->rx_store;
    s->state = TCP_CLOSED;
    s->rcv_next = s->snd_una = s->snd_max = 0;
    s->state_deadline = 0;
    s->tcp_flags = 0;
    s->peer_window = 0;
    s->tx_len = s->tx_sent = 0;
    // The congestion window is counted in segments, since tcp_send multiplies it by segmentMax, so
    // a new connection starts at one segment.
    s->cwindow = 1;
    s->dupacks = 0;
    s->recovering = false;
    s->recover = 0;
    s->srtt8 = s->rttvar4 = 0;
    s->rtt_start = s->rtt_seq = 0;
    s->rtt_sampled = false;
    s->rto = kInitialRto;
    s->tos = 0;
    s->rtt_time = 0;
    s->persist_ms = 0;
    s->send_deadline = 0;
    s->ack_owed = false;
    s->ack_deadline = 0;
    s->rcv_acked = s->rcv_adv = 0;
    s->mss = own_mss_;
    s->frag = false;
    s->frag_start = s->frag_end = 0;
    s->inactive_deadline = s->data_deadline = 0;
    s->fin_sent = false;
    s->signature = s->signature2 = kSocketSignature;
}

// Pushes the socket onto the head of the list. The linked flag makes a repeated call do nothing.
void TcpEngine::link(TcpSocket *s) {
    AutoLock g(allsocs_mutex);
    if (s->linked) return;
    s->next = tcp_allsocs;
    tcp_allsocs = s;
    s->linked = 1;
}

// Takes the list lock before the socket lock, which is the order the whole engine follows. The
// pointer-to-pointer walk unlinks the head and inner nodes with the same code.
void TcpEngine::unthread(TcpSocket *s) {
    AutoLock g(allsocs_mutex);
    AutoLock l(s->lock);
    if (s->linked) {
        for (TcpSocket **pp = &tcp_allsocs; *pp; pp = &(*pp)->next) {
            if (*pp == s) {
                *pp = s->next;
                break;
            }
        }
        s->linked = 0;
        s->next = nullptr;
    }
    // Unread data stays readable until drained.
    if (s->rx_len == 0) s->ip_type = 0;
    s->state = TCP_CLOSED;
}

// Reports whether s is currently on the list, checked under the list lock.
bool TcpEngine::tcp_checkfor(TcpSocket *s) {
    AutoLock g(allsocs_mutex);
    for (TcpSocket *p = tcp_allsocs; p; p = p->next)
        if (p == s) return true;
    return false;
}

// A nonzero port is returned unchanged. Otherwise the ephemeral range 49152 to 65535 is walked
// from just after the last port handed out, wrapping from 65535 back to 49152, and all 16384
// candidates may be tried. A port counts as used if a linked socket holds it or the optional
// portInUse_ callback claims it. The result is 0 when every candidate is taken.
uint16_t TcpEngine::findfreeport(uint16_t port) {
    if (port) return port;
    AutoLock g(allsocs_mutex);
    // The first search starts at a random point in the range.
    if (lastportused == 0) lastportused = static_cast<uint16_t>(49152 + Random(0, 16383));
    uint16_t cand = lastportused;
    for (int i = 0; i < 16384; ++i) {
        cand = cand >= 65535 ? 49152 : static_cast<uint16_t>(cand + 1);
        bool used = false;
        for (TcpSocket *p = tcp_allsocs; p && !used; p = p->next) used = p->local_port == cand;
        if (!used && portInUse_) used = portInUse_(portInUseCtx_, cand);
        if (!used) {
            lastportused = cand;
            return cand;
        }
    }
    return 0;
}

// Active open. The socket is unthreaded before it is reset, so timers() never sees it half reset.
// The socket lock is dropped around findfreeport and link because both take allsocs_mutex, which
// must come first. Returns 1 after the SYN is attempted, or 0 with kOpenRefused set for a local
// peer address or when no port is free.
int TcpEngine::tcp_open(TcpSocket *s, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port, uint32_t now,
                        SockDataHandler handler, SockYieldFn yield) {
    unthread(s);
    std::unique_lock<Mutex> l(s->lock);
    erase(s);
    s->data_handler = handler;
    s->yield_fn = yield;
    if (ip_.addressing().is_local_addr(peer_addr)) {
        s->error = tcperr::kOpenRefused;
        return 0;
    }
    l.unlock();
    uint16_t port = findfreeport(local_port);
    l.lock();
    if (port == 0) {
        s->error = tcperr::kOpenRefused;
        return 0;
    }
    s->local_port = port;
    s->peer_addr = peer_addr;
    s->peer_port = peer_port;
    s->local_addr = ip_.addressing().my_ip_addr.load();
    // The initial sequence number is now+1 with its bytes reversed. Equal snd_una and snd_max mark
    // that nothing has been sent yet.
    s->snd_una = s->snd_max = __builtin_bswap32(now + 1);
    s->tcp_flags = tcp::kSyn;
    // sock_delay is in seconds and deadlines are in milliseconds.
    s->state_deadline = deadlineAfter(now, uint32_t{cfg_.sock_delay} * 1000);
    s->state = TCP_SYN_SENT;
    uint32_t cached = rtt_cache_addr[peer_addr & 15] == peer_addr ? rtt_cache_rto[peer_addr & 15].load() : 0;
    if (cached) s->rto = cached;
    l.unlock();
    link(s);
    l.lock();
    tcp_send(s, now);
    return 1;
}

// Passive open. The port is stored as given, with no free-port search, and no segment is sent. A
// timeout of 0 leaves the listen without a deadline.
int TcpEngine::tcp_listen(TcpSocket *s, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port,
                          uint16_t timeout_s, uint32_t now, SockDataHandler handler, SockYieldFn yield) {
    unthread(s);
    {
        AutoLock l(s->lock);
        erase(s);
        s->data_handler = handler;
        s->yield_fn = yield;
        s->local_port = local_port;
        s->peer_addr = peer_addr;
        s->peer_port = peer_port;
        s->local_addr = ip_.addressing().my_ip_addr.load();
        s->state = TCP_LISTEN;
        if (timeout_s) s->state_deadline = deadlineAfter(now, uint32_t{timeout_s} * 1000);
    }
    link(s);
    return 1;
}

// Writes one IPv4+TCP datagram straight into the IP layer's output buffer. The builder returns 0
// when the datagram does not fit the buffer's capacity. ip_id is advanced even when the send then
// fails. Only SYN segments carry the 4-byte MSS option.
bool TcpEngine::emitSegment(TcpSocket *s, uint8_t flags, uint32_t seq, const uint8_t *data, size_t len,
                            uint16_t window) {
    const uint8_t ttl = static_cast<uint8_t>(ip_.addressing().default_ttl.load());
    const uint16_t id = static_cast<uint16_t>(++ip_id);
    return ip_.sendFromOutbuf([&](uint8_t *d, size_t cap) -> size_t {
        const bool mssOpt = (flags & tcp::kSyn) != 0;
        const size_t th = tcp::kHeaderLen + (mssOpt ? 4 : 0);
        const size_t total = ip::kHeaderLen + th + len;
        if (total > cap) return 0;
        writeIpv4Header(d, s->tos, static_cast<uint16_t>(total), id, ttl, ip::kProtoTcp, s->local_addr, s->peer_addr);
        uint8_t *t = d + ip::kHeaderLen;
        put16(t + tcp::kSrcPort, s->local_port);
        put16(t + tcp::kDstPort, s->peer_port);
        put32(t + tcp::kSeq, seq);
        put32(t + tcp::kAck, (flags & tcp::kAck_) ? s->rcv_next : 0);
        // The data offset is in 32-bit words: a 24-byte SYN header gives 6, stored as 0x60.
        t[tcp::kOffset] = static_cast<uint8_t>((th / 4) << 4);
        t[tcp::kFlags] = flags;
        put16(t + tcp::kWindow, window);
        if (mssOpt) {
            t[20] = tcp::kOptMss;
            t[21] = 4;
            put16(t + 22, own_mss_);
        }
        if (len) std::memcpy(t + th, data, len);
        // The checksum covers the pseudo-header together with the TCP header and data.
        uint16_t sum = addChecksum(pseudoHeaderSum(s->local_addr, s->peer_addr, ip::kProtoTcp,
                                                   static_cast<uint16_t>(th + len)),
                                   inchksum(t, th + len));
        storeChecksum(t + tcp::kChecksum, sum);
        return total;
    });
}

// Returns the window to put on the next segment and records its right edge in rcv_adv. For
// example, with capacity 4096 and mss 1460 the step is 1460. If 1000 bytes are already offered and
// 2000 are free, then 2000 < 2460, so the window stays 1000. With 2500 free, the window grows to
// 2500.
uint16_t TcpEngine::offerWindow(TcpSocket *s) {
    const int free = std::max(0, freeReceiveSpace(s));
    const int offered = seqGt(s->rcv_adv, s->rcv_next) ? static_cast<int>(s->rcv_adv - s->rcv_next) : 0;
    const int step = std::min(s->rx_capacity / 2, static_cast<int>(s->mss));
    // Move the right edge only by a worthwhile step; never pull it back
    // (what was offered stays offered unless the buffer itself shrank).
    int window = free >= offered + step ? free : std::min(offered, free);
    window = std::min(window, 0xFFFF);
    s->rcv_adv = s->rcv_next + static_cast<uint32_t>(window);
    return static_cast<uint16_t>(window);
}

// Runs the same step test as offerWindow but changes nothing, so tcp_read can ask whether freed
// room is worth a segment of its own.
bool TcpEngine::windowUpdateWorthSending(const TcpSocket *s) const {
    const int free = std::max(0, freeReceiveSpace(s));
    const int offered = seqGt(s->rcv_adv, s->rcv_next) ? static_cast<int>(s->rcv_adv - s->rcv_next) : 0;
    return free - offered >= std::min(s->rx_capacity / 2, static_cast<int>(s->mss));
}

// In SYN-SENT this sends a SYN; in SYN-RECEIVED it sends a SYN+ACK, always at snd_una. The SYN
// uses one sequence number, hence snd_max = snd_una + 1. Only the first SYN is timed, because a
// resend finds snd_max already past snd_una. The timer is armed even when the send fails, so the
// retry still happens.
bool TcpEngine::sendSyn(TcpSocket *s, uint32_t now) {
    const uint8_t flags = s->state == TCP_SYN_SENT ? tcp::kSyn : (tcp::kSyn | tcp::kAck_);
    const bool first = !seqGt(s->snd_max, s->snd_una);
    const bool ok = emitSegment(s, flags, s->snd_una, nullptr, 0, offerWindow(s));
    if (ok) {
        s->snd_max = s->snd_una + 1;
        if (first && s->rtt_start == 0) {
            s->rtt_start = now ? now : 1;
            s->rtt_seq = s->snd_una + 1;
        }
        s->ack_owed = false;
        s->ack_deadline = 0;
        s->rcv_acked = s->rcv_next;
    }
    armTimer(s, now);
    return ok;
}

// Returns the number of new data bytes sent, 0 when nothing new went out, or -1 when a segment
// could not be sent. tx_store starts at snd_una, so a buffer offset plus snd_una gives the
// sequence number.
int TcpEngine::tcp_send(TcpSocket *s, uint32_t now) {
    if (s->state == TCP_SYN_SENT || s->state == TCP_SYN_RECEIVED) return sendSyn(s, now) ? 0 : -1;
    if (s->state == TCP_LISTEN || s->state == TCP_CLOSED || s->state == TCP_CLOSE_MSL) return 0;

    const int segMax = segmentMax(s);
    // The flight may reach neither past the peer's window nor past the
    // congestion window; the first two duplicate ACKs each let one more
    // segment out (RFC 3042), so that a small flight still draws the third.
    const int allowance = int{s->cwindow} + (s->recovering ? 0 : std::min<int>(s->dupacks, 2));
    // The limit is in bytes. For example, with cwindow 2, one duplicate ACK, no recovery and
    // segMax 1000, the allowance is 3 segments (3000 bytes). With peer_window 5000 and tx_len 4000
    // the limit is 3000, so from tx_sent 1000 two 1000-byte segments go out.
    const int limit = std::min({s->peer_window, s->tx_len, allowance * segMax});
    const bool finPending = (s->tcp_flags & tcp::kFin) != 0 && !s->fin_sent;
    const uint8_t base = static_cast<uint8_t>((s->tcp_flags & tcp::kPsh) | tcp::kAck_);
    const uint16_t window = offerWindow(s);
    const uint32_t maxBefore = s->snd_max;
    int off = s->tx_sent;
    bool emitted = false, failed = false;
    while (off < limit) {
        const int n = std::min(limit - off, segMax);
        // The FIN rides only on the segment whose end reaches the last queued byte.
        const bool fin = finPending && off + n == s->tx_len;
        if (!emitSegment(s, static_cast<uint8_t>(base | (fin ? tcp::kFin : 0)), s->snd_una + static_cast<uint32_t>(off),
                         s->tx_store + off, static_cast<size_t>(n), window)) {
            failed = true;
            break;
        }
        off += n;
        emitted = true;
        if (fin) s->fin_sent = true;
        // The FIN uses one sequence number, hence the extra 1.
        timeIfNew(s, s->snd_una + static_cast<uint32_t>(off) + (fin ? 1u : 0u), maxBefore, now);
    }
    if (!failed && finPending && !s->fin_sent && off == s->tx_len) {
        // The FIN alone, after the last byte.
        if (emitSegment(s, static_cast<uint8_t>(base | tcp::kFin), s->snd_una + static_cast<uint32_t>(off), nullptr, 0,
                        window)) {
            s->fin_sent = true;
            emitted = true;
            timeIfNew(s, s->snd_una + static_cast<uint32_t>(off) + 1u, maxBefore, now);
        } else {
            failed = true;
        }
    }
    // A bare ACK goes out only if one is owed and no other segment already carried it.
    if (!emitted && !failed && s->ack_owed) {
        if (emitSegment(s, tcp::kAck_, sndNxt(s), nullptr, 0, window))
            emitted = true;
        else
            failed = true;
    }
    // Only data bytes count. A lone FIN or a bare ACK gives 0.
    const int sent = off - s->tx_sent;
    s->tx_sent = off;
    const uint32_t end = sndNxt(s);
    // snd_max only moves forward, so resending from an earlier offset never pulls it back.
    if (seqGt(end, s->snd_max)) s->snd_max = end;
    if (emitted) {
        // Every segment carries the acknowledgement and the window.
        s->ack_owed = false;
        s->ack_deadline = 0;
        s->rcv_acked = s->rcv_next;
    }
    if (failed) {
        // What was not sent stays buffered; try again shortly.
        if (s->send_deadline == 0) s->send_deadline = deadlineAfter(now, s->rto / 16 + 10);
    }
    armTimer(s, now);
    return failed ? -1 : sent;
}

// Called after each emitted segment with snd_max as it stood before this send, so only a segment
// that ends beyond all earlier data can start a sample.
void TcpEngine::timeIfNew(TcpSocket *s, uint32_t segEnd, uint32_t maxBefore, uint32_t now) {
    // One segment is timed at a time: the first of new data (Karn: never
    // one that is being resent).
    if (s->rtt_start == 0 && seqGt(segEnd, maxBefore)) {
        s->rtt_start = now ? now : 1;
        s->rtt_seq = segEnd;
    }
}

// The sequence number is computed before the empty-queue check, but it is used only when a byte is
// queued. snd_max still advances, so the probe byte is covered by acknowledgement checks.
void TcpEngine::sendProbe(TcpSocket *s, uint32_t now) {
    // The next unsent byte: a peer that has room takes it, one that has
    // not answers with its window. Not counted as sent, never timed.
    const uint32_t seq = s->snd_una + static_cast<uint32_t>(s->tx_sent);
    if (s->tx_sent >= s->tx_len) return;
    if (emitSegment(s, tcp::kAck_, seq, s->tx_store + s->tx_sent, 1, offerWindow(s))) {
        if (seqGt(seq + 1, s->snd_max)) s->snd_max = seq + 1;
        s->ack_owed = false;
        s->ack_deadline = 0;
        s->rcv_acked = s->rcv_next;
    }
    (void)now;
}

// A single challenge_deadline under rstMutex limits challenge ACKs for all sockets together to one
// per kChallengeInterval.
void TcpEngine::challengeAck(TcpSocket *s, uint32_t now) {
    {
        AutoLock g(rstMutex);
        if (challenge_deadline && !deadlinePassed(challenge_deadline, now)) return;
        challenge_deadline = deadlineAfter(now, kChallengeInterval);
    }
    if (emitSegment(s, tcp::kAck_, sndNxt(s), nullptr, 0, offerWindow(s))) {
        s->ack_owed = false;
        s->ack_deadline = 0;
        s->rcv_acked = s->rcv_next;
    }
}

// Decides which one timer rtt_time holds: the retransmission timer while a SYN, data or FIN is
// outstanding, the persist timer while queued data faces a zero window, or none. A running
// retransmission timer is not restarted here. Leaving persist mode clears the persist deadline
// first, so it is not taken for a retransmit deadline.
void TcpEngine::armTimer(TcpSocket *s, uint32_t now) {
    const bool inFlight = s->state == TCP_SYN_SENT || s->state == TCP_SYN_RECEIVED || s->tx_sent > 0 || s->fin_sent;
    if (inFlight) {
        if (s->persist_ms) {
            s->persist_ms = 0;
            s->rtt_time = 0;
        }
        if (s->rtt_time == 0) s->rtt_time = deadlineAfter(now, s->rto);
        return;
    }
    const bool canSend = s->state != TCP_LISTEN && s->state != TCP_CLOSED && s->state != TCP_CLOSE_MSL;
    if (canSend && s->tx_len > 0 && s->peer_window == 0) {
        // Data waits on a closed window: the persist timer probes it.
        if (s->persist_ms == 0) {
            // The first persist interval is the current RTO, clamped between kMinRto and
            // kMaxPersist.
            s->persist_ms = std::clamp(s->rto, kMinRto, kMaxPersist);
            s->rtt_time = deadlineAfter(now, s->persist_ms);
        }
        return;
    }
    s->persist_ms = 0;
    s->rtt_time = 0;
}

// The persist branch probes and then doubles the interval up to kMaxPersist. Otherwise this is a
// retransmission timeout and the RTO is doubled up to kMaxRto.
void TcpEngine::timerExpired(TcpSocket *s, uint32_t now) {
    s->rtt_time = 0;
    if (s->persist_ms) {
        sendProbe(s, now);
        s->persist_ms = std::min(s->persist_ms * 2, kMaxPersist);
        s->rtt_time = deadlineAfter(now, s->persist_ms);
        return;
    }
    // Retransmission time-out (RFC 6298 5.4-5.6): back off, resend the
    // first unacknowledged segment, restart the timer with the new value.
    s->rto = std::min(s->rto * 2, kMaxRto);
    if (s->state == TCP_SYN_SENT || s->state == TCP_SYN_RECEIVED) {
        s->rtt_start = 0;  // Karn: a resent SYN is not timed
        sendSyn(s, now);
        return;
    }
    if (s->tx_len > 0 && s->peer_window == 0) {
        // The window closed under data in flight: all of it lies beyond
        // the window now, so probe it instead (answers keep us alive).
        s->tx_sent = 0;
        s->fin_sent = false;
        s->recovering = false;
        s->dupacks = 0;
        s->rtt_start = 0;
        s->persist_ms = std::clamp(s->rto, kMinRto, kMaxPersist);
        sendProbe(s, now);
        s->rtt_time = deadlineAfter(now, s->persist_ms);
        return;
    }
    if (s->tx_sent == 0 && !s->fin_sent) {
        armTimer(s, now);  // nothing in flight after all
        return;
    }
    // The holes are resent one per ACK that covers part of the flight
    // (RFC 6582), not by sending the whole flight again.
    s->cwindow = lossWindow(s->cwindow);
    s->dupacks = 0;
    s->recovering = true;
    s->recover = s->snd_max;
    resendFirst(s, now);
}

// Resends up to one segment from the start of the queue at snd_una. A FIN that was already sent is
// included only if the whole queue fits in this segment. The timer is restarted with the already
// backed-off RTO whether or not the send succeeded.
void TcpEngine::resendFirst(TcpSocket *s, uint32_t now) {
    const int n = std::min({s->tx_sent, s->tx_len, segmentMax(s)});
    const bool fin = s->fin_sent && n == s->tx_len;
    if (n > 0 || fin) {
        const uint8_t flags = static_cast<uint8_t>((s->tcp_flags & tcp::kPsh) | tcp::kAck_ | (fin ? tcp::kFin : 0));
        if (emitSegment(s, flags, s->snd_una, s->tx_store, static_cast<size_t>(n), offerWindow(s))) {
            s->ack_owed = false;
            s->ack_deadline = 0;
            s->rcv_acked = s->rcv_next;
        }
    }
    // Karn: nothing is timed across a resend (the ACK that ends the timed
    // segment's sample would also count the repair). The timer runs on
    // from the resend.
    s->rtt_start = 0;
    s->rtt_time = deadlineAfter(now, s->rto);
}

// srtt8 holds 8*SRTT and rttvar4 holds 4*RTTVAR, and a sample is capped at 10 s. For example, a
// first sample of 200 gives srtt8 1600 and rttvar4 400, so RTO = 200 + 400 = 600 before clamping.
// A second sample of 300 gives m = 100, srtt8 1700 and rttvar4 400 - 100 + 100 = 400.
void TcpEngine::takeRttSample(TcpSocket *s, uint32_t ack, uint32_t now) {
    // Only an ACK that covers the timed sequence ends the sample.
    if (s->rtt_start == 0 || !seqGe(ack, s->rtt_seq)) return;
    const uint32_t r = std::min<uint32_t>(now - s->rtt_start, 10000);
    s->rtt_start = 0;
    if (!s->rtt_sampled) {
        // First sample: SRTT = R, RTTVAR = R/2.
        s->srtt8 = r * 8;
        s->rttvar4 = r * 2;
        s->rtt_sampled = true;
    } else {
        const int64_t m = static_cast<int64_t>(r) - s->srtt8 / 8;
        s->srtt8 = static_cast<uint32_t>(std::clamp<int64_t>(int64_t{s->srtt8} + m, 0, 80000));
        const int64_t var = int64_t{s->rttvar4} - s->rttvar4 / 4 + (m < 0 ? -m : m);
        s->rttvar4 = static_cast<uint32_t>(std::clamp<int64_t>(var, 0, 20000));
    }
    // RTO = SRTT + max(G, 4 RTTVAR), G being the timer pass period.
    s->rto = std::clamp(s->srtt8 / 8 + std::max(kPassPeriod, s->rttvar4), kMinRto, kMaxRto);
    // A slot is written only when it holds a different address, so a peer's first sample is what
    // gets stored.
    uint32_t slot = s->peer_addr & 15;
    if (rtt_cache_addr[slot] != s->peer_addr) {
        rtt_cache_addr[slot] = s->peer_addr;
        rtt_cache_rto[slot] = s->rto;
    }
}

// The first error recorded is kept. An RST+ACK with a zero window is sent unless the socket is
// listening or closed. Timers and the send queue are cleared, while received data stays readable.
// The socket stays on the list; callers follow this with unthread.
void TcpEngine::abortLocked(TcpSocket *s, uint32_t now) {
    if (s->error == 0) s->error = tcperr::kAborted;
    if (s->state != TCP_LISTEN && s->state != TCP_CLOSED) {
        emitSegment(s, tcp::kRst | tcp::kAck_, sndNxt(s), nullptr, 0, 0);
        // A handshake that fails zeroes the peer's cached RTO, so the next open to that peer
        // starts at kInitialRto.
        if ((s->state == TCP_SYN_SENT || s->state == TCP_SYN_RECEIVED) &&
            rtt_cache_addr[s->peer_addr & 15] == s->peer_addr)
            rtt_cache_rto[s->peer_addr & 15] = 0;
    }
    (void)now;
    s->rtt_time = s->send_deadline = s->ack_deadline = 0;
    s->persist_ms = 0;
    s->ack_owed = false;
    s->tx_len = s->tx_sent = 0;
    s->state = TCP_CLOSED;
}

// A listen aborts, and a SYN-SENT socket closes without sending anything. An established socket
// sends its FIN now if the queue is empty; otherwise it waits in ESTABLISHED-CLOSING. CLOSE-WAIT
// moves to LAST-ACK. All other states are left unchanged.
void TcpEngine::closeLocked(TcpSocket *s, uint32_t now) {
    switch (s->state) {
    case TCP_LISTEN:
        abortLocked(s, now);
        return;
    case TCP_SYN_SENT:
        s->state = TCP_CLOSED;
        s->rtt_time = 0;
        return;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_ESTABLISHED_CLOSING:
        if (s->error == 0) s->error = tcperr::kClosedLocally;
        if (s->tx_len == 0) {
            s->tcp_flags = tcp::kFin | tcp::kAck_;
            s->state = TCP_FIN_WAIT_1;
            s->state_deadline = deadlineAfter(now, kHandshakeTimeout);
            tcp_send(s, now);
        } else {
            // The FIN follows once the queued data is acknowledged.
            s->tcp_flags |= tcp::kPsh | tcp::kAck_;
            s->state = TCP_ESTABLISHED_CLOSING;
            tcp_send(s, now);
        }
        return;
    case TCP_CLOSE_WAIT:
        s->state_deadline = deadlineAfter(now, kLastAckTimeout);
        s->state = TCP_LAST_ACK;
        s->tcp_flags |= tcp::kFin | tcp::kAck_;
        tcp_send(s, now);  // the FIN goes after whatever data is still queued
        return;
    default:
        return;
    }
}

// Only closes that end in TCP_CLOSED right away (a listen or a SYN-SENT socket) unlink the socket
// here. The others run on under timers().
void TcpEngine::tcp_close(TcpSocket *s, uint32_t now) {
    bool unlink;
    {
        AutoLock l(s->lock);
        closeLocked(s, now);
        unlink = s->state == TCP_CLOSED;
    }
    if (unlink) unthread(s);
}

void TcpEngine::tcp_abort(TcpSocket *s, uint32_t now) {
    {
        AutoLock l(s->lock);
        abortLocked(s, now);
    }
    unthread(s);
}

// Returns the number of bytes queued, 0 when nothing fits or nothing is given, or -1 in a state
// that cannot send. For example, with capacity 2048, tx_len 1500 and len 1000, 548 bytes are
// accepted.
int TcpEngine::tcp_write(TcpSocket *s, const uint8_t *data, int len, uint32_t now) {
    AutoLock l(s->lock);
    // Writing after the peer's FIN (half-close) is allowed.
    if (s->state != TCP_ESTABLISHED && s->state != TCP_CLOSE_WAIT) return -1;
    if (len <= 0 || !data) return 0;
    // The send buffer is the built-in one whatever receive buffer is in use.
    int n = std::min(len, std::min(s->rx_capacity, kTcpBufferSize) - s->tx_len);
    if (n <= 0) return 0;
    const bool wasEmpty = s->tx_len == 0;
    std::memcpy(s->tx_store + s->tx_len, data, static_cast<size_t>(n));
    s->tx_len += n;
    // Each accepted write pushes the data timeout further out.
    if (cfg_.sock_data_timeout) s->data_deadline = deadlineAfter(now, uint32_t{cfg_.sock_data_timeout} * 1000);
    if (s->mode & sockmode::kNoFlushNext) {
        s->mode &= static_cast<uint16_t>(~sockmode::kNoFlushNext);
    } else if ((s->mode & sockmode::kImmediate) || wasEmpty || s->tx_len - s->tx_sent > s->mss / 2) {
        // A failed transmission leaves the bytes queued for a retry; they
        // were accepted, so report them. A closed window sends nothing
        // and starts the persist timer.
        s->send_deadline = 0;
        tcp_send(s, now);
    } else if (s->send_deadline == 0) {
        // Small writes behind unacknowledged data go out together.
        s->send_deadline = deadlineAfter(now, s->rto / 16 + 10);
    }
    return n;
}

// A negative len reads up to the whole capacity, and a null buffer discards the bytes. Reading an
// empty buffer in CLOSE-WAIT closes our side, which queues the FIN. Unlinking happens after the
// socket lock is released, to keep the lock order.
int TcpEngine::tcp_read(TcpSocket *s, uint8_t *buffer, int len, uint32_t now) {
    bool unlink = false;
    int n = 0;
    {
        AutoLock l(s->lock);
        if (s->rx_len == 0) {
            if (s->state == TCP_CLOSE_WAIT) closeLocked(s, now);
            unlink = s->state == TCP_CLOSED && s->linked;
        } else {
            if (len < 0) len = s->rx_capacity;
            n = std::min(len, s->rx_len);
            if (n > 0) {
                if (buffer) std::memcpy(buffer, s->rx_data, static_cast<size_t>(n));
                // An out-of-order block sits past the in-order bytes and ends frag_end - rcv_next
                // bytes beyond their end, so it is moved together with them.
                size_t extent = static_cast<size_t>(s->rx_len - n) + (s->frag ? s->frag_end - s->rcv_next : 0);
                std::memmove(s->rx_data, s->rx_data + n, extent);
                s->rx_len -= n;
                // Announce the room only when it is worth a segment of its
                // own, and only while the peer may still send.
                const bool peerSends = s->state == TCP_ESTABLISHED || s->state == TCP_ESTABLISHED_CLOSING ||
                                       s->state == TCP_FIN_WAIT_1 || s->state == TCP_FIN_WAIT_2;
                if (peerSends && windowUpdateWorthSending(s)) {
                    s->ack_owed = true;
                    tcp_send(s, now);
                }
            }
            // A socket that is closed, drained and unlinked gives up its ip_type, which marks it
            // free.
            if (s->state == TCP_CLOSED && s->rx_len == 0 && !s->linked) s->ip_type = 0;
        }
    }
    if (unlink) unthread(s);
    return n;
}

// Does work at most once per kPassPeriod. The list is copied under the list lock, and each socket
// is then handled under its own lock only, so unthread can take the list lock afterwards. A socket
// gets at most one of the data timeout, the inactivity close and the state deadline per pass,
// tried in that order.
void TcpEngine::timers(uint32_t now) {
    uint32_t pd = pass_deadline.load();
    if (pd && !deadlinePassed(pd, now)) return;
    pass_deadline = deadlineAfter(now, kPassPeriod);

    std::vector<TcpSocket *> live;  // reserved capacity: no allocation in steady state
    live.reserve(kPoolSize);
    {
        AutoLock g(allsocs_mutex);
        for (TcpSocket *p = tcp_allsocs; p && live.size() < kPoolSize; p = p->next) live.push_back(p);
    }
    for (TcpSocket *s : live) {
        bool unlink = false;
        {
            AutoLock l(s->lock);
            if (s->state == TCP_CLOSED) {
                unlink = true;
            } else {
                if (deadlinePassed(s->rtt_time, now)) timerExpired(s, now);
                if (deadlinePassed(s->send_deadline, now)) {
                    s->send_deadline = 0;
                    tcp_send(s, now);
                }
                if (deadlinePassed(s->ack_deadline, now)) {
                    s->ack_deadline = 0;
                    s->ack_owed = true;
                    tcp_send(s, now);
                }
                if (deadlinePassed(s->data_deadline, now)) {
                    s->error = tcperr::kDataTimeout;
                    abortLocked(s, now);
                    unlink = true;
                } else if (deadlinePassed(s->inactive_deadline, now)) {
                    s->error = tcperr::kInactive;
                    s->inactive_deadline = 0;
                    closeLocked(s, now);
                    unlink = s->state == TCP_CLOSED;
                } else if (deadlinePassed(s->state_deadline, now)) {
                    // TIME-WAIT simply ends. An expired deadline in an established state is only
                    // cleared, and any other state aborts with an RST.
                    if (s->state == TCP_TIME_WAIT) {
                        s->state = TCP_CLOSED;
                        unlink = true;
                    } else if (s->state != TCP_ESTABLISHED && s->state != TCP_ESTABLISHED_CLOSING) {
                        s->error = tcperr::kStateTimeout;
                        abortLocked(s, now);
                        unlink = true;
                    } else {
                        s->state_deadline = 0;
                    }
                }
            }
        }
        if (unlink) unthread(s);
    }
}

// Returns the earliest nonzero deadline under wraparound ordering, or 0 when none is pending. A
// closed socket reports now so that it is unlinked promptly. The result is never earlier than
// pass_deadline, because timers() ignores calls before it.
uint32_t TcpEngine::nextTimerDeadline(uint32_t now) {
    uint32_t earliest = 0;
    auto consider = [&](uint32_t d) {
        if (d && (earliest == 0 || seqLt(d, earliest))) earliest = d;
    };
    {
        AutoLock g(allsocs_mutex);
        for (TcpSocket *p = tcp_allsocs; p; p = p->next) {
            AutoLock l(p->lock);
            if (p->state == TCP_CLOSED) {
                consider(now ? now : 1);  // to be unlinked
                continue;
            }
            for (uint32_t d : {p->rtt_time, p->send_deadline, p->ack_deadline, p->data_deadline,
                               p->inactive_deadline, p->state_deadline})
                consider(d);
        }
    }
    const uint32_t pass = pass_deadline.load();
    if (earliest && pass && seqLt(earliest, pass)) earliest = pass;
    return earliest;
}

void TcpEngine::setLinkMtu(uint16_t mtu) {
    // The link MTU is clamped to at least kMinLinkMtu and at most the configured MTU. If the
    // configured MTU is smaller than kMinLinkMtu, the result is kMinLinkMtu.
    linkMtu_ = std::clamp<uint16_t>(mtu, kMinLinkMtu, std::max<uint16_t>(cfg_.mtu, kMinLinkMtu));
}

// Matches sockets whose local port, peer port and peer address equal the quoted segment's source
// port, destination port and destination. Kind 11 is counted in ttl_exceeded and then handled as
// 3. Kind 3 raises stress and aborts when sturdiness is under both the previous stress and 100;
// otherwise it is handled as 4. Kind 4 quadruples the RTT state and RTO and resets cwindow. Kind
// 12 aborts. The notify callback runs after the lock is released and receives the original kind.
void TcpEngine::tcp_cancel(const Ipv4View &quoted, int kind, int code, uint32_t gateway, uint32_t now) {
    (void)gateway;
    // The ports of the quoted segment; a quote too short to hold them names
    // no connection.
    if (quoted.payloadLen() < 4) return;
    const uint8_t *q = quoted.payload();
    const uint16_t srcPort = get16(q + tcp::kSrcPort), dstPort = get16(q + tcp::kDstPort);
    std::vector<TcpSocket *> hits;
    hits.reserve(kPoolSize);
    {
        AutoLock g(allsocs_mutex);
        for (TcpSocket *p = tcp_allsocs; p; p = p->next)
            if (p->local_port == srcPort && p->peer_port == dstPort && p->peer_addr == quoted.destination())
                hits.push_back(p);
    }
    for (TcpSocket *s : hits) {
        bool unlink = false;
        SockNotifyFn notify;
        {
            AutoLock l(s->lock);
            notify = s->notify_fn;
            int k = kind;
            if (k == 5) {
                // Kind 5 only records a nonzero code as the error, and only in FIN-WAIT-1 or later
                // states with no earlier error.
                if (s->state >= TCP_FIN_WAIT_1 && s->error == 0 && code != 0) s->error = code;
            }
            if (k == 11) {
                if (s->ttl_exceeded < 255) ++s->ttl_exceeded;
                k = 3;
            }
            if (k == 3) {
                uint8_t prev = s->stress;
                if (s->stress < 255) ++s->stress;
                if (s->sturdiness < prev && s->sturdiness < 100) {
                    s->rx_len = 0;
                    s->error = code ? code : 8;
                    abortLocked(s, now);
                    unlink = true;
                } else {
                    k = 4;
                }
            }
            if (k == 4) {
                s->srtt8 = std::min<uint32_t>(s->srtt8 * 4, 80000);
                s->rttvar4 = std::min<uint32_t>(s->rttvar4 * 4, 20000);
                s->cwindow = 1;
                // For example, an RTO of 500 becomes 2000, capped at kMaxRto.
                s->rto = std::min(s->rto * 4, kMaxRto);
            } else if (k == 12) {
                abortLocked(s, now);
                unlink = true;
            }
        }
        if (unlink) unthread(s);
        if (notify) notify(s, kind);
    }
}

// Unlinks only a socket that is a TCP socket, closed and fully drained. The test is done under the
// socket lock and the unlink after it.
void TcpEngine::unlinkIfClosed(TcpSocket *s) {
    bool unlink;
    {
        AutoLock l(s->lock);
        unlink = s->ip_type == ip::kProtoTcp && s->state == TCP_CLOSED && s->rx_len == 0;
    }
    if (unlink) unthread(s);
}

// Relies on state order: any linked socket numbered up to LAST-ACK makes the result 0, while
// TIME-WAIT, CLOSE-MSL and CLOSED count as closed.
int TcpEngine::tcp_allclosed() {
    AutoLock g(allsocs_mutex);
    for (TcpSocket *p = tcp_allsocs; p; p = p->next) {
        AutoLock l(p->lock);
        if (p->state <= TCP_LAST_ACK) return 0;
    }
    return 1;
}

// The list lock is released before each abort, because tcp_abort takes the socket lock and then
// unthread takes the list lock again.
void TcpEngine::tcp_shutdown(uint32_t now) {
    for (;;) {
        TcpSocket *s;
        {
            AutoLock g(allsocs_mutex);
            s = tcp_allsocs;
        }
        if (!s) return;
        tcp_abort(s, now);  // unlinks s, so the walk always advances
    }
}

// Only unlinked pool sockets are reset, back to the built-in receive buffer and unreserved. Linked
// sockets are skipped.
void TcpEngine::resetPool() {
    AutoLock g(allsocs_mutex);
    for (auto &p : pool_) {
        AutoLock l(p->lock);
        if (p->linked) continue;
        p->state = TCP_CLOSED;
        p->ip_type = 0;
        p->rx_len = 0;
        p->frag = false;
        p->rx_data = p->rx_store;
        p->rx_capacity = kTcpBufferSize;
        p->reserved = false;
    }
}

// The PSH flag stays set in tcp_flags for later segments as well. Sending happens only in states
// from ESTABLISHED to LAST-ACK by numeric order.
void TcpEngine::tcp_flush(TcpSocket *s, uint32_t now) {
    AutoLock l(s->lock);
    s->mode &= static_cast<uint16_t>(~sockmode::kNoFlushNext);
    if (s->tx_len <= s->tx_sent) return;
    // Queued bytes go now, as far as the windows allow (no small-write
    // delay); with nothing new to send this sends nothing.
    s->tcp_flags |= tcp::kPsh;
    if (s->state >= TCP_ESTABLISHED && s->state <= TCP_LAST_ACK) {
        s->send_deadline = 0;
        tcp_send(s, now);
    }
}

// A null buffer switches back to the built-in store. Any other buffer is kept by pointer and its
// size is capped at 65535. The call fails for a non-positive size or when the bytes already held
// would not fit; otherwise the held bytes move into the new buffer. tcp_write also bounds the send
// queue by rx_capacity.
bool TcpEngine::setbuf(TcpSocket *s, uint8_t *buf, int len) {
    // The window field is 16 bits: more receive space could not be offered.
    constexpr int kMaxWindow = 0xFFFF;
    uint8_t *target = buf ? buf : s->rx_store;
    int capacity = buf ? std::min(len, kMaxWindow) : kTcpBufferSize;
    if (capacity <= 0) return false;
    AutoLock l(s->lock);
    // Held bytes: the in-order data and any out-of-order block beyond it.
    size_t held = static_cast<size_t>(s->rx_len) + (s->frag ? s->frag_end - s->rcv_next : 0);
    if (held > static_cast<size_t>(capacity)) return false;
    if (held && target != s->rx_data) std::memmove(target, s->rx_data, held);
    s->rx_data = target;
    s->rx_capacity = capacity;
    return true;
}

// Returns to the built-in store. If the held bytes would not fit, the out-of-order block is
// dropped and the in-order data is cut to kTcpBufferSize. The call does nothing when the built-in
// store is already in use.
void TcpEngine::releaseCallerBuffer(TcpSocket *s) {
    AutoLock l(s->lock);
    if (s->rx_data == s->rx_store) return;
    size_t held = static_cast<size_t>(s->rx_len) + (s->frag ? s->frag_end - s->rcv_next : 0);
    if (held > static_cast<size_t>(kTcpBufferSize)) {
        s->frag = false;
        s->rx_len = std::min(s->rx_len, kTcpBufferSize);
        held = static_cast<size_t>(s->rx_len);
    }
    std::memmove(s->rx_store, s->rx_data, held);
    s->rx_data = s->rx_store;
    s->rx_capacity = kTcpBufferSize;
}

}  // namespace ryn::inet
