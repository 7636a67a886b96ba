/*
 * Implements the PPP negotiation automaton shared by the control protocols. Public events (lower
 * up and down, open, close, restart timeout, protocol reject, received packet) change f->state and
 * call the protocol's callbacks through call(), which skips null entries. fsm_input checks a
 * packet with ControlPacket and dispatches it by code to the r* handlers. Every send goes through
 * fsm_sdata, which builds the frame in the link's outpacket_buf and passes it to output. The
 * restart timer is armed after each Configure- or Terminate-Request, and retransmits_left counts
 * the sends still allowed. Request ids come from ++last_id; a reply must match request_id, and
 * reply_seen lets only the first valid reply count.
 */
#include "link/fsm.h"

#include "link/ppp.h"
#include "link/ppp_packet.h"
#include "service/log.h"

#include <cstring>

using namespace ryn::ppp;

namespace {

// Room for the answer to a Configure-Request: the peer's options, plus what
// a protocol appends to a Nak (IPCP asks for an address).
constexpr int kReplyCap = kMaxMtu + 16;

// Runs an optional callback. A null entry in the table is a no-op, so a protocol supplies only the
// operations it needs.
void call(void (*fn)(fsm *), fsm *f) {
    if (fn) fn(f);
}

// Configure-Request: a new one (retransmit false) or a repetition.
void fsm_sconfreq(fsm *f, bool retransmit) {
    const fsm_callbacks *cb = f->callbacks;
    // Outside Req-Sent, Ack-Rcvd and Ack-Sent the request starts fresh: resetci restores the
    // wanted options and the Nak counter restarts. A request sent during negotiation keeps what
    // earlier Naks and Rejects changed.
    if (f->state != REQSENT && f->state != ACKRCVD && f->state != ACKSENT) {
        // Not currently negotiating: start from the options we want.
        call(cb->resetci, f);
        f->nak_loops = 0;
    }
    // A new request gets a fresh id and the full budget of sends. A retransmission reuses the id,
    // so a late reply to the first copy still matches. Example: last_id 7 gives request_id 8 and
    // retransmits_left 3.
    if (!retransmit) {
        f->retransmits_left = f->max_configure;
        f->request_id = ++f->last_id;
    }
    // Clears reply_seen so the first Ack, Nak or Reject for this request is judged; rconfack and
    // rconfnakrej drop later ones.
    f->reply_seen = 0;
    uint8_t opts[kMaxMtu];
    int len = 0;
    if (cb->cilen && cb->addci) {
        // Room is the peer's MRU minus the 4-byte control header, capped at the local buffer; a
        // peer_mru of 1500 gives 1496. cilen's length is clamped to 0..room and handed to addci as
        // its room, and addci writes back what it used.
        int room = f->pcb->peer_mru.load() - static_cast<int>(kCpHeaderLen);
        if (room > static_cast<int>(sizeof opts)) room = sizeof opts;
        len = cb->cilen(f);
        if (len > room) len = room;
        if (len < 0) len = 0;
        cb->addci(f, opts, &len);
    }
    // Sent even when len is 0, as an empty Configure-Request.
    fsm_sdata(f, CONFREQ, f->request_id, opts, len);
    // Every send uses one of the retransmits, the first send included, and fsm_timeout gives up
    // when none are left. With max_configure 3 the request goes out three times in all.
    --f->retransmits_left;
    // Re-arms the restart timer. Callers that change state do so after this returns.
    timeout(f->pcb, fsm_timeout, f, f->restart_seconds);
}

// Every Terminate-Request takes a new id, repeated ones included. The timer is armed and one
// retransmit is used, as for Configure-Requests.
void fsm_stermreq(fsm *f) {
    f->request_id = ++f->last_id;
    fsm_sdata(f, TERMREQ, f->request_id, nullptr, 0);
    timeout(f->pcb, fsm_timeout, f, f->restart_seconds);
    --f->retransmits_left;
}

// Starts closing from a negotiating or open state. An open layer gets `down`; otherwise the
// pending restart timer is cancelled before fsm_stermreq arms a new one. The budget is reset
// before the first send, so with max_terminate 2 the request goes out twice.
void terminate(fsm *f, int newState) {
    if (f->state != OPENED)
        untimeout(f->pcb, fsm_timeout, f);
    else
        call(f->callbacks->down, f);
    f->retransmits_left = f->max_terminate;
    fsm_stermreq(f);
    // Set after the send, so the Closing or Stopping state is what fsm_timeout sees when the timer
    // fires.
    f->state = newState;
}

// Answers a peer's Configure-Request. In Closed it replies with a Terminate-Ack, and in Closing or
// Stopping it ignores the request. From Opened (after `down`) or Stopped our own request goes out
// first, so both directions renegotiate; the other states answer without sending one.
void rconfreq(fsm *f, uint8_t id, const uint8_t *body, int len) {
    switch (f->state) {
        case CLOSED:
            fsm_sdata(f, TERMACK, id, nullptr, 0);  // the peer must not think the link is open
            return;
        case CLOSING:
        case STOPPING:
            return;
        case OPENED:
            call(f->callbacks->down, f);
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        case STOPPED:
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        default:
            break;
    }
    uint8_t reply[kReplyCap];
    int replyLen = 0;
    int code;
    if (f->callbacks->reqci) {
        // The last argument tells reqci to reject instead of Nak once nak_loops reaches
        // max_nak_loops (5 by default), so continued disagreement ends in a Reject.
        code = f->callbacks->reqci(f, body, len, reply, sizeof reply, &replyLen, f->nak_loops >= f->max_nak_loops);
    } else if (len > 0) {
        code = CONFREJ;
        replyLen = len;
        memcpy(reply, body, static_cast<size_t>(len));
    } else {
        code = CONFACK;
    }
    // The answer carries the peer's id, not ours, so the peer can match it to its request.
    fsm_sdata(f, static_cast<uint8_t>(code), id, reply, replyLen);
    // After our Ack, Ack-Rcvd means both directions agree: the timer stops, the state becomes
    // Opened and `up` runs. Otherwise the state becomes Ack-Sent and waits for the peer's Ack. Any
    // Ack restarts nak_loops.
    if (code == CONFACK) {
        if (f->state == ACKRCVD) {
            untimeout(f->pcb, fsm_timeout, f);
            f->state = OPENED;
            call(f->callbacks->up, f);
        } else {
            f->state = ACKSENT;
        }
        f->nak_loops = 0;
    } else {
        // A Nak or Reject leaves Ack-Rcvd as it is, because the peer's Ack of our request still
        // holds. From Ack-Sent, for example, it drops back to Req-Sent.
        if (f->state != ACKRCVD) f->state = REQSENT;
        if (code == CONFNAK) ++f->nak_loops;
    }
}

void rconfack(fsm *f, uint8_t id, const uint8_t *body, int len) {
    // Only an Ack with the id of our latest request counts, and only the first valid one. Without
    // ackci only an empty Ack matches. A bad Ack is logged and leaves reply_seen clear, so a later
    // correct one is still accepted.
    if (id != f->request_id || f->reply_seen) return;  // stale or repeated
    bool ok = f->callbacks->ackci ? f->callbacks->ackci(f, body, len) != 0 : len == 0;
    if (!ok) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: received bad Ack", f->callbacks->proto_name);
        return;
    }
    f->reply_seen = 1;
    switch (f->state) {
        case CLOSED:
        case STOPPED:
            fsm_sdata(f, TERMACK, id, nullptr, 0);
            break;
        case REQSENT:
            // Our request is acknowledged: the budget is refilled while we wait for the peer's
            // request.
            f->state = ACKRCVD;
            f->retransmits_left = f->max_configure;
            break;
        case ACKRCVD:
            untimeout(f->pcb, fsm_timeout, f);
            // An Ack in Ack-Rcvd or Opened is unexpected and restarts negotiation with a new
            // request.
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        case ACKSENT:
            untimeout(f->pcb, fsm_timeout, f);
            // The state is Opened before `up` runs, so `up` sees the layer as open.
            f->state = OPENED;
            f->retransmits_left = f->max_configure;
            call(f->callbacks->up, f);
            break;
        case OPENED:
            call(f->callbacks->down, f);
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        default:
            break;
    }
}

// Nak and Reject share one path: nakci or rejci judges the body. A result of 0, or no judge at
// all, means invalid; the reply is ignored and reply_seen stays clear. A negative verdict in
// Req-Sent or Ack-Sent cancels the timer and leaves the layer Stopped.
void rconfnakrej(fsm *f, uint8_t code, uint8_t id, const uint8_t *body, int len) {
    if (id != f->request_id || f->reply_seen) return;
    int (*judge)(fsm *, const uint8_t *, int) = code == CONFNAK ? f->callbacks->nakci : f->callbacks->rejci;
    int ret = judge ? judge(f, body, len) : 0;
    if (ret == 0) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: received bad %s", f->callbacks->proto_name,
                code == CONFNAK ? "Nak" : "Reject");
        return;
    }
    f->reply_seen = 1;
    switch (f->state) {
        case CLOSED:
        case STOPPED:
            fsm_sdata(f, TERMACK, id, nullptr, 0);
            break;
        case REQSENT:
        case ACKSENT:
            untimeout(f->pcb, fsm_timeout, f);
            // Ack-Sent keeps its state while the revised request goes out, so our earlier Ack of
            // the peer's request still counts.
            if (ret < 0)
                f->state = STOPPED;
            else
                fsm_sconfreq(f, false);
            break;
        case ACKRCVD:
            untimeout(f->pcb, fsm_timeout, f);
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        case OPENED:
            call(f->callbacks->down, f);
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        default:
            break;  // closing: the callback may have closed us
    }
}

// Every Terminate-Request is acknowledged, whatever the state. Ack-Rcvd and Ack-Sent fall back to
// Req-Sent. Opened moves to Stopping with retransmits_left 0, so the timer waits one restart
// period and then ends in Stopped with `finished`, without sending a Terminate-Request of our own.
void rtermreq(fsm *f, uint8_t id) {
    switch (f->state) {
        case ACKRCVD:
        case ACKSENT:
            f->state = REQSENT;
            break;
        case OPENED:
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: terminated by the peer", f->callbacks->proto_name);
            call(f->callbacks->down, f);
            f->retransmits_left = 0;
            f->state = STOPPING;
            timeout(f->pcb, fsm_timeout, f, f->restart_seconds);
            break;
        default:
            break;
    }
    fsm_sdata(f, TERMACK, id, nullptr, 0);
}

// A Terminate-Ack ends Closing in Closed and Stopping in Stopped, cancelling the timer before
// `finished` runs. In Ack-Rcvd it voids the Ack we received, back to Req-Sent.
void rtermack(fsm *f) {
    switch (f->state) {
        case CLOSING:
            untimeout(f->pcb, fsm_timeout, f);
            f->state = CLOSED;
            call(f->callbacks->finished, f);
            break;
        case STOPPING:
            untimeout(f->pcb, fsm_timeout, f);
            f->state = STOPPED;
            call(f->callbacks->finished, f);
            break;
        case ACKRCVD:
            f->state = REQSENT;
            break;
        case OPENED:
            // The layer went down: negotiate again from Req-Sent, so a later
            // Ack or Terminate does not run `down` a second time.
            call(f->callbacks->down, f);
            fsm_sconfreq(f, false);
            f->state = REQSENT;
            break;
        default:
            break;
    }
}

}  // namespace

// The table is indexed by FsmState value, 0 for Initial through 9 for Opened; any value out of
// range gives "?".
const char *fsm_state_name(int state) {
    static const char *const kNames[] = {"Initial", "Starting", "Closed",  "Stopped",  "Closing",
                                         "Stopping", "Req-Sent", "Ack-Rcvd", "Ack-Sent", "Opened"};
    return state >= 0 && state <= OPENED ? kNames[state] : "?";
}

// Resets the automaton to Initial with the defaults: 1 s restart, 3 Configure-Requests, 2
// Terminate-Requests and 5 Naks before rejecting. pcb, unit, protocol and callbacks are not
// touched, so the caller sets them, as ipcp_init does.
void fsm_init(fsm *f) {
    f->state = INITIAL;
    f->options = 0;
    f->last_id = 0;
    f->request_id = 0;
    f->reply_seen = 0;
    f->restart_seconds = 1;
    f->max_configure = 3;
    f->max_terminate = 2;
    f->max_nak_loops = 5;
    f->nak_loops = 0;
    f->retransmits_left = 0;
}

// The lower layer is up and the protocol is open: a silent protocol waits
// for the peer's request, otherwise ours goes out.
static void beginNegotiation(fsm *f) {
    // With OPT_SILENT the layer waits in Stopped for the peer to speak first; rconfreq then sends
    // our request from there.
    if (f->options & OPT_SILENT) {
        f->state = STOPPED;
    } else {
        fsm_sconfreq(f, false);
        f->state = REQSENT;
    }
}

// When the lower layer comes up, Initial becomes Closed (not yet opened) and Starting begins
// negotiating. Every other state ignores it.
void fsm_lowerup(fsm *f) {
    switch (f->state) {
        case INITIAL:
            f->state = CLOSED;
            break;
        case STARTING:
            beginNegotiation(f);
            break;
        default:
            break;
    }
}

// When the lower layer goes down, an opened layer returns to Starting and a closed one to Initial,
// cancelling the restart timer where one may be running. Opened runs `down` first, and Stopped
// runs `starting`.
void fsm_lowerdown(fsm *f) {
    switch (f->state) {
        case CLOSED:
            f->state = INITIAL;
            break;
        case STOPPED:
            f->state = STARTING;
            call(f->callbacks->starting, f);
            break;
        case CLOSING:
            f->state = INITIAL;
            untimeout(f->pcb, fsm_timeout, f);
            break;
        case STOPPING:
        case REQSENT:
        case ACKRCVD:
        case ACKSENT:
            f->state = STARTING;
            untimeout(f->pcb, fsm_timeout, f);
            break;
        case OPENED:
            call(f->callbacks->down, f);
            f->state = STARTING;
            break;
        default:
            break;
    }
}

// Administrative open. Closing becomes Stopping, so the close in progress finishes without leaving
// the layer closed. With OPT_RESTART, Stopped, Opened or a former Closing is taken down and up
// again, which from Starting sends a new request.
void fsm_open(fsm *f) {
    switch (f->state) {
        case INITIAL:
            f->state = STARTING;
            call(f->callbacks->starting, f);
            break;
        case CLOSED:
            beginNegotiation(f);
            break;
        case CLOSING:
            f->state = STOPPING;
            [[fallthrough]];
        case STOPPED:
        case OPENED:
            if (f->options & OPT_RESTART) {
                fsm_lowerdown(f);
                fsm_lowerup(f);
            }
            break;
        default:
            break;
    }
}

// Administrative close. States that are not negotiating only change state. Negotiating or open
// states send Terminate-Requests and wait in Closing. Stopping becomes Closing, so it ends in
// Closed rather than Stopped.
void fsm_close(fsm *f) {
    switch (f->state) {
        case STARTING:
            f->state = INITIAL;
            break;
        case STOPPED:
            f->state = CLOSED;
            break;
        case STOPPING:
            f->state = CLOSING;
            break;
        case REQSENT:
        case ACKRCVD:
        case ACKSENT:
        case OPENED:
            terminate(f, CLOSING);
            break;
        default:
            break;
    }
}

// The restart timer fired. Closing and Stopping resend the Terminate-Request until the budget is
// spent, then end in Closed or Stopped with `finished`. The negotiating states resend the
// Configure-Request with the same id. When no sends are left they stop; with OPT_PASSIVE the layer
// stays in Stopped without `finished`.
void fsm_timeout(void *arg) {
    fsm *f = static_cast<fsm *>(arg);
    switch (f->state) {
        case CLOSING:
        case STOPPING:
            if (f->retransmits_left <= 0) {
                f->state = f->state == CLOSING ? CLOSED : STOPPED;
                call(f->callbacks->finished, f);
            } else {
                fsm_stermreq(f);
            }
            break;
        case REQSENT:
        case ACKRCVD:
        case ACKSENT:
            if (f->retransmits_left <= 0) {
                RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: timeout sending Config-Requests", f->callbacks->proto_name);
                f->state = STOPPED;
                if (!(f->options & OPT_PASSIVE)) call(f->callbacks->finished, f);
            } else {
                call(f->callbacks->retransmit, f);
                fsm_sconfreq(f, true);
                // The resent request must be acknowledged again, so Ack-Rcvd returns to Req-Sent.
                // fsm_sconfreq has cleared reply_seen, so that new Ack is accepted.
                if (f->state == ACKRCVD) f->state = REQSENT;
            }
            break;
        default:
            break;
    }
}

// The peer rejected the protocol, and nothing is sent in reply. A closing or closed layer ends in
// Closed and a negotiating or stopped one in Stopped, each with `finished`. An open layer sends
// Terminate-Requests from Stopping.
void fsm_protreject(fsm *f) {
    switch (f->state) {
        case CLOSING:
            untimeout(f->pcb, fsm_timeout, f);
            [[fallthrough]];
        case CLOSED:
            f->state = CLOSED;
            call(f->callbacks->finished, f);
            break;
        case STOPPING:
        case REQSENT:
        case ACKRCVD:
        case ACKSENT:
            untimeout(f->pcb, fsm_timeout, f);
            [[fallthrough]];
        case STOPPED:
            f->state = STOPPED;
            call(f->callbacks->finished, f);
            break;
        case OPENED:
            terminate(f, STOPPING);
            break;
        default:
            break;
    }
}

void fsm_input(fsm *f, const uint8_t *packet, int length) {
    ControlPacket pkt(packet, length);
    if (!pkt.valid()) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: short or inconsistent packet (%d bytes)", f->callbacks->proto_name, length);
        return;
    }
    // In Initial and Starting the lower layer is not up, so even a valid packet is dropped,
    // without a log entry.
    if (f->state == INITIAL || f->state == STARTING) return;
    const uint8_t *body = pkt.body();
    int len = static_cast<int>(pkt.bodyLength());
    switch (pkt.code()) {
        case CONFREQ: rconfreq(f, pkt.id(), body, len); break;
        case CONFACK: rconfack(f, pkt.id(), body, len); break;
        case CONFNAK:
        case CONFREJ: rconfnakrej(f, pkt.code(), pkt.id(), body, len); break;
        case TERMREQ: rtermreq(f, pkt.id()); break;
        case TERMACK: rtermack(f); break;
        case CODEREJ:
            // A Code-Reject is only acted on when it carries at least a control header of the
            // rejected packet, whose code is body[0]. It does not close the layer; it only voids
            // an Ack we received.
            if (len >= static_cast<int>(kCpHeaderLen)) {
                RYN_LOG(OBJ_NETWORK, LOG_INFO, "%s: Code-Reject of code %d", f->callbacks->proto_name, body[0]);
                if (f->state == ACKRCVD) f->state = REQSENT;
            }
            break;
        default:
            // Unknown codes go to extcode. If extcode is absent or declines, the whole packet goes
            // back in a Code-Reject under a fresh id, cut to the peer's MRU by fsm_sdata.
            if (!f->callbacks->extcode || !f->callbacks->extcode(f, pkt.code(), pkt.id(), body, len))
                fsm_sdata(f, CODEREJ, ++f->last_id, pkt.packet(), static_cast<int>(pkt.length()));
            break;
    }
}

// Builds the frame in outpacket_buf: the 4-byte PPP header, then code, id and length, then data
// cut to min(peer MRU, kMaxMtu) minus 4. Example: a peer MRU of 296 and 400 bytes of data send 292
// bytes, with a length field of 296.
void fsm_sdata(fsm *f, uint8_t code, uint8_t id, const uint8_t *data, int length) {
    int room = f->pcb->peer_mru.load() - static_cast<int>(kCpHeaderLen);
    if (room > kMaxMtu - static_cast<int>(kCpHeaderLen)) room = kMaxMtu - static_cast<int>(kCpHeaderLen);
    if (length > room) length = room;
    // Null data or a negative length sends an empty packet. This includes a room made negative by
    // a peer MRU below 4.
    if (length < 0 || data == nullptr) length = 0;
    uint8_t *p = f->pcb->outpacket_buf;
    p[0] = kAllStations;
    p[1] = kUi;
    putShort(p + 2, static_cast<uint16_t>(f->protocol));
    // Data first: they may already lie in the output buffer.
    if (length) memmove(p + kHeaderLen + kCpHeaderLen, data, static_cast<size_t>(length));
    p[kHeaderLen + kCpCode] = code;
    p[kHeaderLen + kCpId] = id;
    putShort(p + kHeaderLen + kCpLength, static_cast<uint16_t>(length + kCpHeaderLen));
    output(f->pcb, p, static_cast<int>(kHeaderLen + kCpHeaderLen) + length);
}
