// LCP: option callbacks for the automaton, the extra codes and the echo
// keepalive.
#include "link/lcp_link.h"

#include "link/auth.h"
#include "link/ipcp.h"
#include "link/ppp.h"
#include "link/ppp_packet.h"
#include "link/upap.h"
#include "service/log.h"
#include "service/timers.h"

#include <atomic>
#include <cstring>

using namespace ryn::ppp;

namespace {

// Five Naks of our magic number in a row, counted in lcp_nakci, mean the line is looped back; LCP
// is then closed.
constexpr int kLoopbackFail = 5;  // consecutive Naks of our magic number: the line is looped back

// Globals shared by every link and set from any thread, so they are atomic. The ACCM flag is read
// only when lcp_init builds the wanted options. The echo settings are read on each check, so a
// change takes effect at the next check.
std::atomic<bool> g_requestAccm{true};
std::atomic<int> g_echoInterval{0};
std::atomic<int> g_echoFails{0};

void LcpEchoCheck(fsm *f);

// Timer callback. If stopEcho already cleared the flag, a late timeout does nothing, so no echo is
// sent after the link went down.
void LcpEchoTimeout(void *arg) {
    fsm *f = static_cast<fsm *>(arg);
    if (!f->pcb->lcp_echo_timer_running) return;
    f->pcb->lcp_echo_timer_running = false;
    LcpEchoCheck(f);
}

// Counts one more unanswered request per call; only a valid Echo-Reply resets the count. With
// LcpEchoActivate(true) (fails 5, interval 1), the checks see 0, 1, 2, 3 and 4 pending and send
// requests. The sixth check sees 5 pending, and 5 >= 5 declares the link dead. A fails of 0 turns
// the dead-link test off.
void LcpEchoCheck(fsm *f) {
    Link *pcb = f->pcb;
    int fails = g_echoFails.load();
    if (fails != 0) {
        if (pcb->lcp_echos_pending++ >= fails) {
            RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: no answer to %d echo requests: link dead", fails);
            // The link is torn down locally only while OPENED; in any other state the pending
            // count is just cleared.
            if (f->state == OPENED) {
                // No Terminate exchange: the peer is not there to answer it.
                f->callbacks->down(f);
                f->state = CLOSED;
                link_terminated(pcb);
            }
            pcb->lcp_echos_pending = 0;
            return;
        }
    }
    // Outside OPENED nothing is sent and the timer is not rearmed, so the keepalive stops by
    // itself.
    if (f->state != OPENED) return;
    uint8_t data[4];
    const lcp_options &go = pcb->lcp_gotoptions;
    // The payload is our magic number, or 0 when magic was not negotiated; lcp_extcode compares
    // replies against it.
    putLong(data, go.use_magic ? go.magic : 0);
    fsm_sdata(f, ECHOREQ, pcb->lcp_echo_number++, data, sizeof data);
    int interval = g_echoInterval.load();
    if (interval > 0) {
        // The timer is rearmed only for a positive interval, and the flag marks it for stopEcho
        // and LcpEchoTimeout.
        timeout(pcb, LcpEchoTimeout, f, interval);
        pcb->lcp_echo_timer_running = true;
    }
}

// Cancels the pending timer, if any.
void stopEcho(fsm *f) {
    if (f->pcb->lcp_echo_timer_running) {
        untimeout(f->pcb, LcpEchoTimeout, f);
        f->pcb->lcp_echo_timer_running = false;
    }
}

// --- automaton callbacks --------------------------------------------------

void lcp_resetci(fsm *f) {
    // Each new negotiation gets a fresh magic number and clears the loop count; got starts as a
    // copy of want.
    lcp_options &wo = f->pcb->lcp_wantoptions;
    wo.magic = magic();
    wo.loops = 0;
    f->pcb->lcp_gotoptions = wo;
    f->pcb->peer_mru = kDefaultMru;
}

// Must add up the same options as buildRequest. PAP counts only without CHAP, matching its
// else-if, so the automaton's size and the bytes written agree.
int lcp_cilen(fsm *f) {
    const lcp_options &go = f->pcb->lcp_gotoptions;
    return (go.use_mru ? CILEN_SHORT : 0) + (go.use_accm ? CILEN_LONG : 0) + (go.use_chap ? CILEN_CHAP : 0) +
           (go.use_pap && !go.use_chap ? CILEN_SHORT : 0) + (go.use_quality ? CILEN_LQR : 0) +
           (go.use_magic ? CILEN_LONG : 0) + (go.use_pfc ? CILEN_VOID : 0) + (go.use_acfc ? CILEN_VOID : 0);
}

// Our request in option order; an option that does not fit is left out.
size_t buildRequest(const lcp_options &go, uint8_t *out, size_t cap) {
    OptionWriter w(out, cap);
    // Space left in the output. An option that would overrun is skipped, and later, smaller
    // options may still fit.
    auto fit = [&](size_t n) { return n <= cap - w.length(); };
    if (go.use_mru && fit(CILEN_SHORT)) w.putShort(CI_MRU, go.mru);
    if (go.use_accm && fit(CILEN_LONG)) w.putLong(CI_ASYNCMAP, go.accm);
    if (go.use_chap && fit(CILEN_CHAP)) {
        // The CHAP option is the type, the length, the CHAP protocol number in network order and
        // then the digest byte: five bytes in all.
        const uint8_t b[5] = {CI_AUTHTYPE, CILEN_CHAP, kProtoChap >> 8, kProtoChap & 0xFF, go.chap_digest};
        w.put(b, sizeof b);
    } else if (go.use_pap && !go.use_chap && fit(CILEN_SHORT)) {
        w.putShort(CI_AUTHTYPE, kProtoPap);
    }
    if (go.use_quality && fit(CILEN_LQR)) {
        // The LQR option carries the protocol number in bytes 2 and 3, then the reporting period
        // in bytes 4 to 7.
        uint8_t b[8] = {CI_QUALITY, CILEN_LQR, kProtoLqr >> 8, kProtoLqr & 0xFF};
        putLong(b + 4, go.quality_period);
        w.put(b, sizeof b);
    }
    if (go.use_magic && fit(CILEN_LONG)) w.putLong(CI_MAGICNUMBER, go.magic);
    if (go.use_pfc && fit(CILEN_VOID)) w.putVoid(CI_PCOMPRESSION);
    if (go.use_acfc && fit(CILEN_VOID)) w.putVoid(CI_ACCOMPRESSION);
    return w.length();
}

// On entry *length is the space available; on return it is the number of bytes written.
void lcp_addci(fsm *f, uint8_t *out, int *length) {
    *length = static_cast<int>(buildRequest(f->pcb->lcp_gotoptions, out, static_cast<size_t>(*length)));
}

// An Ack lists exactly what we asked for, byte for byte.
int lcp_ackci(fsm *f, const uint8_t *p, int len) {
    // The request is rebuilt from the unchanged got record and compared whole. Any difference in
    // order, value or length refuses the Ack.
    uint8_t want[64];
    size_t n = buildRequest(f->pcb->lcp_gotoptions, want, sizeof want);
    return static_cast<size_t>(len) == n && memcmp(p, want, n) == 0 ? 1 : 0;
}

// Works on a copy and stores it only outside OPENED, so a Nak never changes options already in
// use. Any malformed or duplicate option, or a Nak of an option whose value we cannot take,
// returns 0 before anything is stored.
int lcp_nakci(fsm *f, const uint8_t *p, int len) {
    const lcp_options &go = f->pcb->lcp_gotoptions;
    const lcp_options &wo = f->pcb->lcp_wantoptions;
    lcp_options tr = go;
    bool looped = false;
    // One bit per option type. The known types are 1 to 8, so the shift stays inside 32 bits.
    uint32_t met = 0;  // option types already seen in this Nak
    OptionWalker walk(p, static_cast<size_t>(len));
    Option o;
    while (walk.next(o)) {
        bool known = o.type >= CI_MRU && o.type <= CI_ACCOMPRESSION && o.type != 6;
        if (!known) continue;  // not ours to judge: skipped
        if (met & (1u << o.type)) return 0;
        met |= 1u << o.type;
        switch (o.type) {
            case CI_MRU:
                if (o.length != CILEN_SHORT) return 0;
                if (!go.use_mru) break;  // unsolicited: skipped
                // The suggested MRU is taken if it is no larger than the MRU we want, or if it is
                // below the default. Otherwise our request stays as it was.
                if (o.valueShort() <= wo.mru || o.valueShort() < kDefaultMru) tr.mru = o.valueShort();
                break;
            case CI_ASYNCMAP:
                if (o.length != CILEN_LONG) return 0;
                // The peer's characters are added to our map; none we asked to be escaped are ever
                // dropped.
                if (go.use_accm) tr.accm = go.accm | o.valueLong();
                break;
            case CI_AUTHTYPE:
                // A Nak of authentication is refused if we asked for it, and if we did not it is a
                // Nak of an option we never sent; either way nothing is done with it.
                if (o.length < CILEN_SHORT || go.use_pap || go.use_chap) return 0;
                break;
            case CI_QUALITY:
                if (o.length != CILEN_LQR || go.use_quality) return 0;
                break;
            case CI_MAGICNUMBER:
                if (o.length != CILEN_LONG) return 0;
                if (go.use_magic) {
                    // A Nak of our magic number means it may be our own request seen again. We
                    // pick a new one and count a possible loop.
                    tr.magic = magic();
                    looped = true;
                }
                break;
            case CI_PCOMPRESSION:
                if (o.length != CILEN_VOID) return 0;
                tr.use_pfc = false;
                break;
            case CI_ACCOMPRESSION:
                if (o.length != CILEN_VOID) return 0;
                tr.use_acfc = false;
                break;
        }
    }
    if (walk.malformed()) return 0;  // bytes left over
    if (f->state != OPENED) {
        if (looped) {
            // Counts only Naks that name our magic; any other Nak resets the count to 0, so only
            // consecutive ones reach kLoopbackFail.
            if (++tr.loops >= kLoopbackFail) {
                RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: serial line is looped back");
                // The options are stored before closing, so the loop count survives in got.
                f->pcb->lcp_gotoptions = tr;
                lcp_close(f->pcb);
                return 1;
            }
        } else {
            tr.loops = 0;
        }
        f->pcb->lcp_gotoptions = tr;
    }
    return 1;
}

// A Reject names options we sent, in our order, with the values sent.
// Shared shape with IPCP: find each rejected option in our request.
int lcp_rejci(fsm *f, const uint8_t *p, int len) {
    // Rebuilt the same way as in lcp_ackci. skipTo walks our list forward only, so rejected
    // options must come in our order; an option we never sent fails the whole Reject.
    uint8_t sent[64];
    size_t n = buildRequest(f->pcb->lcp_gotoptions, sent, sizeof sent);
    lcp_options tr = f->pcb->lcp_gotoptions;
    OptionWalker ours(sent, n);
    OptionWalker walk(p, static_cast<size_t>(len));
    Option r;
    while (walk.next(r)) {
        if (!ours.skipTo(r)) return 0;
        switch (r.type) {
            case CI_MRU: tr.use_mru = false; break;
            case CI_ASYNCMAP: tr.use_accm = false; break;
            // A rejected authentication option clears both PAP and CHAP, since we send at most one
            // of them.
            case CI_AUTHTYPE: tr.use_chap = tr.use_pap = false; break;
            case CI_QUALITY: tr.use_quality = false; break;
            case CI_MAGICNUMBER: tr.use_magic = false; break;
            case CI_PCOMPRESSION: tr.use_pfc = false; break;
            case CI_ACCOMPRESSION: tr.use_acfc = false; break;
            default: return 0;
        }
    }
    if (walk.malformed()) return 0;
    // As in lcp_nakci, options already in use are left unchanged.
    if (f->state != OPENED) f->pcb->lcp_gotoptions = tr;
    return 1;
}

// Classifies each option of the terminal's request as Ack, Nak (with our counter-value) or Reject.
// It fills his options as it goes and writes the answer into out.
int lcp_reqci(fsm *f, const uint8_t *p, int len, uint8_t *out, int outCap, int *outLength, int rejectIfDisagree) {
    const lcp_options &go = f->pcb->lcp_gotoptions;
    const lcp_options &ao = f->pcb->lcp_allowoptions;
    lcp_options &ho = f->pcb->lcp_hisoptions;
    // The peer's options are rebuilt from zero on every request, so they describe only the latest
    // one.
    ho = lcp_options{};
    // Nak and Reject lists; at most the request's size plus the PAP
    // proposal per authentication option, which is never longer.
    uint8_t nakBuf[kMaxMtu], rejBuf[kMaxMtu];
    OptionWriter nak(nakBuf, sizeof nakBuf), rej(rejBuf, sizeof rejBuf);
    OptionWalker walk(p, static_cast<size_t>(len));
    Option o;
    while (walk.next(o)) {
        enum { ACK, NAK, REJ } verdict = REJ;
        uint8_t suggest[8];
        size_t suggestLen = 0;
        switch (o.type) {
            case CI_MRU:
                if (!ao.use_mru || o.length != CILEN_SHORT) break;
                if (o.valueShort() < kMinMru) {
                    verdict = NAK;
                    suggest[0] = CI_MRU;
                    suggest[1] = CILEN_SHORT;
                    putShort(suggest + 2, kMinMru);
                    suggestLen = CILEN_SHORT;
                    break;
                }
                ho.use_mru = true;
                ho.mru = o.valueShort();
                verdict = ACK;
                break;
            case CI_ASYNCMAP:
                if (!ao.use_accm || o.length != CILEN_LONG) break;
                // A Nak asks the terminal to escape at least every character our allowed map
                // needs. For example, an allowed map of 0x000A0000 against a requested 0 is
                // answered with 0x000A0000.
                if (ao.accm & ~o.valueLong()) {
                    verdict = NAK;
                    suggest[0] = CI_ASYNCMAP;
                    suggest[1] = CILEN_LONG;
                    putLong(suggest + 2, ao.accm | o.valueLong());
                    suggestLen = CILEN_LONG;
                    break;
                }
                ho.use_accm = true;
                ho.accm = o.valueLong();
                verdict = ACK;
                break;
            case CI_AUTHTYPE: {
                if (o.length < CILEN_SHORT || (!ao.use_pap && !ao.use_chap)) break;
                uint16_t proto = o.valueShort();
                if (proto == kProtoPap) {
                    // PAP is accepted only with the short four-byte form.
                    if (ho.use_chap || !ao.use_pap || o.length != CILEN_SHORT) break;
                    ho.use_pap = true;
                    verdict = ACK;
                    break;
                }
                // A CHAP option of the wrong length, or any CHAP option after a PAP option in the
                // same request, is rejected rather than Naked.
                if (proto == kProtoChap && (ho.use_pap || o.length != CILEN_CHAP)) break;
                if (!ao.use_pap) break;
                // Anything but PAP: propose PAP instead.
                verdict = NAK;
                suggest[0] = CI_AUTHTYPE;
                suggest[1] = CILEN_SHORT;
                putShort(suggest + 2, kProtoPap);
                suggestLen = CILEN_SHORT;
                break;
            }
            case CI_MAGICNUMBER:
                if (o.length != CILEN_LONG) break;
                // The terminal sending our own magic number suggests a loop, so it is Naked with a
                // fresh random value.
                if (go.use_magic && o.valueLong() == go.magic) {
                    verdict = NAK;
                    suggest[0] = CI_MAGICNUMBER;
                    suggest[1] = CILEN_LONG;
                    putLong(suggest + 2, magic());
                    suggestLen = CILEN_LONG;
                    break;
                }
                ho.use_magic = true;
                ho.magic = o.valueLong();
                verdict = ACK;
                break;
            case CI_PCOMPRESSION:
                if (!ao.use_pfc || o.length != CILEN_VOID) break;
                ho.use_pfc = true;
                verdict = ACK;
                break;
            case CI_ACCOMPRESSION:
                if (!ao.use_acfc || o.length != CILEN_VOID) break;
                ho.use_acfc = true;
                verdict = ACK;
                break;
            default:
                break;  // link quality, types 0, 6 and above 8: never
        }
        // When the automaton asks for it, disagreement becomes a Reject, so negotiation cannot go
        // on with Naks forever.
        if (verdict == NAK && rejectIfDisagree) verdict = REJ;
        if (verdict == NAK) nak.put(suggest, suggestLen);
        if (verdict == REJ) rej.put(o);
    }
    if (walk.malformed()) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: malformed option in Configure-Request: rest rejected");
        // The unparsable tail goes into the Reject byte for byte.
        rej.put(walk.rest(), walk.restLength());
    }
    const uint8_t *answer = p;
    size_t answerLen = static_cast<size_t>(len);
    int code = CONFACK;
    // A Reject wins over a Nak, and a Nak over an Ack. An Ack echoes the request unchanged, as the
    // Ack rules require.
    if (rej.length() > 0) {
        code = CONFREJ;
        answer = rejBuf;
        answerLen = rej.length();
    } else if (nak.length() > 0) {
        code = CONFNAK;
        answer = nakBuf;
        answerLen = nak.length();
    }
    // The answer is cut to the caller's buffer.
    if (answerLen > static_cast<size_t>(outCap)) answerLen = static_cast<size_t>(outCap);
    if (answerLen) memcpy(out, answer, answerLen);
    *outLength = static_cast<int>(answerLen);
    return code;
}

void lcp_up(fsm *f) {
    Link *pcb = f->pcb;
    lcp_options &wo = pcb->lcp_wantoptions;
    lcp_options &go = pcb->lcp_gotoptions;
    lcp_options &ho = pcb->lcp_hisoptions;
    const lcp_options &ao = pcb->lcp_allowoptions;
    // A magic number not negotiated is zeroed, so echo payloads and loop checks use 0 rather than
    // an old value.
    if (!go.use_magic) go.magic = 0;
    if (!ho.use_magic) ho.magic = 0;
    // We send at most the smaller of the peer's MRU and our allowed MRU. If the peer gave no map,
    // every control character is escaped.
    int hisMru = ho.use_mru ? ho.mru : kDefaultMru;
    ppp_send_config(pcb, hisMru < ao.mru ? hisMru : ao.mru, ho.use_accm ? ho.accm : 0xFFFFFFFFu, ho.use_pfc,
                    ho.use_acfc);
    // We receive up to the larger of the negotiated MRU and the one we want.
    int ourMru = go.use_mru ? (go.mru > wo.mru ? go.mru : wo.mru) : kDefaultMru;
    ppp_recv_config(pcb, ourMru, go.use_accm ? go.accm : 0, go.use_pfc, go.use_acfc);
    if (ho.use_mru) pcb->peer_mru = ho.mru;
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP up: peer mru %d, pap asked of us %d, terminal escapes %08x", hisMru,
            ho.use_pap ? 1 : 0, go.use_accm ? go.accm : 0xFFFFFFFFu);
    // Authentication and IPCP learn the link is up before the echo timer starts and
    // link_established is called.
    upap_lowerup(pcb);
    ipcp_lowerup(pcb);
    pcb->lcp_echo_number = 0;
    pcb->lcp_echos_pending = 0;
    stopEcho(f);
    // The first echo is sent at once, and each later one from the timer.
    if (g_echoInterval.load() != 0) LcpEchoCheck(f);
    link_established(pcb);
}

// Undoes lcp_up in reverse: echo first, then IPCP and PAP, then the interface. The framing is
// reset to the defaults from before negotiation.
void lcp_down(fsm *f) {
    Link *pcb = f->pcb;
    stopEcho(f);
    ipcp_lowerdown(pcb);
    upap_lowerdown(pcb);
    sifdown(pcb);
    ppp_send_config(pcb, kMaxMtu, 0xFFFFFFFFu, 0, 0);
    ppp_recv_config(pcb, kDefaultMru, 0, 0, 0);
    pcb->peer_mru = kDefaultMru;
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP down");
    link_down(pcb);
}

void lcp_starting(fsm *f) { link_required(f->pcb); }
void lcp_finished(fsm *f) { link_terminated(f->pcb); }

int lcp_extcode(fsm *f, int code, int id, const uint8_t *p, int len) {
    switch (code) {
        case PROTREJ:
            // Only the first two bytes, the rejected protocol number, are used. The return value 1
            // tells the automaton the code was handled.
            if (len >= 2 && f->state == OPENED) demuxprotrej(f->pcb, getShort(p));
            return 1;
        case ECHOREQ: {
            if (f->state != OPENED) return 1;
            if (len < 4) {
                // No room for our magic number: dropped, never overrun.
                RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: short Echo-Request (%d bytes) dropped", len);
                return 1;
            }
            uint8_t reply[kMaxMtu];
            // The reply copies at most kMaxMtu bytes of the request and replaces its first four
            // with our magic.
            size_t n = static_cast<size_t>(len) < sizeof reply ? static_cast<size_t>(len) : sizeof reply;
            memcpy(reply, p, n);
            const lcp_options &go = f->pcb->lcp_gotoptions;
            putLong(reply, go.use_magic ? go.magic : 0);
            fsm_sdata(f, ECHOREP, static_cast<uint8_t>(id), reply, static_cast<int>(n));
            return 1;
        }
        case ECHOREP: {
            if (len < 4) return 1;
            const lcp_options &go = f->pcb->lcp_gotoptions;
            // A reply carrying our own magic does not count as an answer, so the pending count
            // keeps growing.
            if (go.use_magic && getLong(p) == go.magic) {
                RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: our own Echo-Request came back: line looped back?");
                return 1;
            }
            f->pcb->lcp_echos_pending = 0;
            return 1;
        }
        // Discard-Request is accepted and ignored; any other unknown code returns 0.
        case DISCREQ:
            return 1;
        default:
            return 0;
    }
}

// The order must match the fields of fsm_callbacks. The two null entries are callbacks LCP does
// not provide.
const fsm_callbacks lcp_callbacks = {
    lcp_resetci, lcp_cilen,    lcp_addci, lcp_ackci,     lcp_nakci, lcp_rejci,   lcp_reqci, lcp_up,
    lcp_down,    lcp_starting, lcp_finished, nullptr, nullptr, lcp_extcode, "LCP",
};

bool lcpOpened(Link *pcb) { return pcb->lcp_fsm.state == OPENED; }

}  // namespace

namespace ryn::ppp {
const ControlProtocol kLcpProtocol{
    kProtoLcp, "LCP", lcp_init, lcp_input, lcp_protrej, lcp_lowerup, lcp_lowerdown, lcp_open, lcp_close,
    lcpOpened, lcp_sprotrej,
};

// These getters read state without the PPP lock's help for tests. With no active link, each
// returns 0.
int lcpEchoInterval() { return g_echoInterval.load(); }
int lcpEchoFails() { return g_echoFails.load(); }
int lcpEchoPending() {
    Link *pcb = activeLink();
    return pcb ? pcb->lcp_echos_pending.load() : 0;
}
uint8_t lcpLastRequestId() {
    Link *pcb = activeLink();
    return pcb ? pcb->lcp_fsm.request_id : 0;
}
uint32_t lcpRequestMagic() {
    Link *pcb = activeLink();
    return pcb ? pcb->lcp_gotoptions.magic : 0;
}
}  // namespace ryn::ppp

void lcp_init(Link *pcb) {
    fsm *f = &pcb->lcp_fsm;
    f->pcb = pcb;
    f->unit = 0;
    f->protocol = kProtoLcp;
    f->callbacks = &lcp_callbacks;
    fsm_init(f);
    lcp_options &wo = pcb->lcp_wantoptions;
    wo = lcp_options{};
    wo.use_mru = wo.use_magic = wo.use_pfc = wo.use_acfc = true;
    wo.use_accm = g_requestAccm.load();
    wo.mru = kDefaultMru;
    wo.accm = 0;
    wo.chap_digest = kChapDigestMd5;
    lcp_options &ao = pcb->lcp_allowoptions;
    ao = lcp_options{};
    ao.use_mru = ao.use_accm = ao.use_pap = ao.use_magic = ao.use_pfc = ao.use_acfc = true;
    ao.mru = kDefaultMru;
    ao.accm = 0;
    ao.chap_digest = kChapDigestMd5;
    pcb->lcp_gotoptions = lcp_options{};
    pcb->lcp_hisoptions = lcp_options{};
    // Each 32-bit word covers 32 characters, so word 3 covers 0x60 to 0x7F. Bit 29 is 0x7D and bit
    // 30 is 0x7E.
    memset(pcb->xmit_accm, 0, sizeof pcb->xmit_accm);
    pcb->xmit_accm[3] = 0x60000000u;  // 0x7D and 0x7E
    pcb->lcp_echo_number = 0;
    pcb->lcp_echos_pending = 0;
    pcb->lcp_echo_timer_running = false;
}

void lcp_lowerup(Link *pcb) {
    sifdown(pcb);
    ppp_set_xaccm(pcb, pcb->xmit_accm);
    // Until negotiated: every control character escaped, nothing compressed.
    ppp_send_config(pcb, kMaxMtu, 0xFFFFFFFFu, 0, 0);
    ppp_recv_config(pcb, kDefaultMru, 0, 0, 0);
    pcb->peer_mru = kDefaultMru;
    // The map we allow the terminal to ask for starts as word 0 of the transmit map, the control
    // characters.
    pcb->lcp_allowoptions.accm = pcb->xmit_accm[0];
    fsm_lowerup(&pcb->lcp_fsm);
}

void lcp_lowerdown(Link *pcb) { fsm_lowerdown(&pcb->lcp_fsm); }

void lcp_open(Link *pcb) {
    fsm *f = &pcb->lcp_fsm;
    const lcp_options &wo = pcb->lcp_wantoptions;
    // The passive and silent bits are rebuilt from want on every open, so a stale setting does not
    // persist.
    f->options &= ~(OPT_PASSIVE | OPT_SILENT);
    if (wo.passive) f->options |= OPT_PASSIVE;
    if (wo.silent) f->options |= OPT_SILENT;
    fsm_open(f);
}

void lcp_close(Link *pcb) {
    fsm *f = &pcb->lcp_fsm;
    // In STOPPED with passive or silent set, no request is outstanding, so the link goes straight
    // to CLOSED without a Terminate.
    if (f->state == STOPPED && (f->options & (OPT_PASSIVE | OPT_SILENT))) {
        // Waiting for the peer: nothing to terminate.
        f->state = CLOSED;
        link_terminated(pcb);
        return;
    }
    fsm_close(f);
}

void lcp_input(Link *pcb, uint8_t *packet, int length) {
    fsm *f = &pcb->lcp_fsm;
    int before = f->state;
    fsm_input(f, packet, length);
    // On the move from REQSENT to ACKSENT, receiving switches to our requested map and
    // compression. The MRU stays at the default until lcp_up.
    if (before == REQSENT && f->state == ACKSENT) {
        // The peer may send with the options we asked for right after its Ack.
        const lcp_options &go = pcb->lcp_gotoptions;
        ppp_recv_config(pcb, kDefaultMru, go.use_accm ? go.accm : 0, go.use_pfc, go.use_acfc);
    }
}

void lcp_protrej(Link *pcb) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "LCP: the peer rejected LCP");
    fsm_protreject(&pcb->lcp_fsm);
}

void lcp_sprotrej(Link *pcb, uint8_t *frame, int length) {
    // A frame too short to hold a protocol number is not answered. The rest, from the third byte
    // on, goes out with a fresh identifier.
    if (frame == nullptr || length < 4) return;
    fsm *f = &pcb->lcp_fsm;
    fsm_sdata(f, PROTREJ, ++f->last_id, frame + 2, length - 2);
}

void lcp_close(int unit) {
    // Only unit 0 has a link; any other unit is ignored.
    if (Link *pcb = unit == 0 ? activeLink() : nullptr) lcp_close(pcb);
}

void lcp_sprotrej(int unit, uint8_t *frame, int length) {
    if (Link *pcb = unit == 0 ? activeLink() : nullptr) lcp_sprotrej(pcb, frame, length);
}

void setRequestAccm(bool on) { g_requestAccm = on; }
bool requestAccm() { return g_requestAccm.load(); }

void LcpEchoActivate(bool on) {
    // Enabling sets an echo every interval unit and five unanswered requests before the link is
    // declared dead. Disabling zeroes both, so checks neither send nor count.
    g_echoInterval = on ? 1 : 0;
    g_echoFails = on ? 5 : 0;
}
