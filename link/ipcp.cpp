// IPCP: option callbacks for the automaton and the interface bring-up.
#include "link/ipcp.h"

#include "link/auth.h"
#include "link/lcp_link.h"
#include "link/link_config.h"
#include "link/ppp.h"
#include "link/ppp_packet.h"
#include "service/log.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

using namespace ryn::ppp;

namespace {

// The link is a /30 between the two ends.
constexpr uint32_t kLinkNetmask = 0xFFFFFFFCu;

// IPCP down while LCP stays up (it gave up on unanswered requests, or it
// closed on unusable addresses): the link carries no IP. After this long
// without IPCP coming up (the terminal may still start it), the link ends
// and the supervisor starts over.
constexpr int kNoIpRestartSeconds = 10;

// Fires kNoIpRestartSeconds after IPCP finished while LCP was open. It does nothing if IPCP has
// since reached Opened or LCP is no longer open. Otherwise it closes LCP and moves the link to the
// terminate phase.
void noIpTimeout(void *arg) {
    fsm *f = static_cast<fsm *>(arg);
    if (f->state == OPENED || f->pcb->lcp_fsm.state != OPENED) return;
    RYN_LOG(OBJ_NETWORK, LOG_ERROR, "IPCP: no IP for %d s while LCP is up: ending the link", kNoIpRestartSeconds);
    lcp_close(f->pcb);
    f->pcb->phase = PHASE_TERMINATE;
}

// Arms the no-IP timer only while LCP is open. The timer is cancelled first, so a repeated
// `finished` restarts the full period.
void ipcp_finished(fsm *f) {
    if (f->pcb->lcp_fsm.state != OPENED) return;  // the link is going down anyway
    untimeout(f->pcb, noIpTimeout, f);
    timeout(f->pcb, noIpTimeout, f, kNoIpRestartSeconds);
}

// Formats an address held in network byte order for the log. The "?" stays if inet_ntop fails.
std::string dotted(uint32_t netOrder) {
    char buf[INET_ADDRSTRLEN] = "?";
    in_addr a{netOrder};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Resets the options to request from the wanted ones. The address is requested only when it is
// both wanted and allowed. A Nak's address is taken only on a side with no configured address (0).
// Both name servers are requested when dnsRequest is set. gotoptions then starts as a copy.
void ipcp_resetci(fsm *f) {
    ipcp_options &wo = f->pcb->ipcp_wantoptions;
    wo.req_addr = wo.use_addr && f->pcb->ipcp_allowoptions.use_addr;
    wo.accept_local = wo.our_addr == 0;
    wo.accept_remote = wo.his_addr == 0;
    wo.req_dns1 = wo.req_dns2 = CfgActive.dnsRequest != 0;
    f->pcb->ipcp_gotoptions = wo;
}

// The terminal rejected the address option: fall back to the old form.
void switchAddressForm(Link *pcb) {
    const ipcp_options &wo = pcb->ipcp_wantoptions;
    ipcp_options &go = pcb->ipcp_gotoptions;
    if (wo.use_addr && !go.use_addr && !go.old_addrs) {
        go.use_addr = true;
        go.old_addrs = true;
    }
}

// Writes the options in a fixed order (address, name server 1, name server 2) and skips any option
// that does not fit the remaining room. ipcp_ackci and ipcp_rejci rebuild the request the same way
// to compare it with what the peer returned, so it must depend only on gotoptions.
size_t buildRequest(const ipcp_options &go, uint8_t *out, size_t cap) {
    OptionWriter w(out, cap);
    auto fit = [&](size_t n) { return n <= cap - w.length(); };
    if (go.use_addr) {
        if (go.old_addrs && fit(CILEN_ADDRS)) {
            uint8_t b[CILEN_ADDRS] = {CI_ADDRS, CILEN_ADDRS};
            memcpy(b + 2, &go.our_addr, 4);
            memcpy(b + 6, &go.his_addr, 4);
            w.put(b, sizeof b);
        } else if (!go.old_addrs && fit(CILEN_ADDR)) {
            uint8_t b[CILEN_ADDR] = {CI_ADDR, CILEN_ADDR};
            memcpy(b + 2, &go.our_addr, 4);
            w.put(b, sizeof b);
        }
    }
    if (go.req_dns1 && fit(CILEN_ADDR)) {
        uint8_t b[CILEN_ADDR] = {CI_MS_DNS1, CILEN_ADDR};
        memcpy(b + 2, &go.dns1, 4);
        w.put(b, sizeof b);
    }
    if (go.req_dns2 && fit(CILEN_ADDR)) {
        uint8_t b[CILEN_ADDR] = {CI_MS_DNS2, CILEN_ADDR};
        memcpy(b + 2, &go.dns2, 4);
        w.put(b, sizeof b);
    }
    return w.length();
}

// Measures the request by building it into a 32-byte scratch buffer. fsm_sconfreq may give addci
// less room, and buildRequest then drops whatever does not fit.
int ipcp_cilen(fsm *f) {
    switchAddressForm(f->pcb);
    uint8_t tmp[32];
    return static_cast<int>(buildRequest(f->pcb->ipcp_gotoptions, tmp, sizeof tmp));
}

void ipcp_addci(fsm *f, uint8_t *out, int *length) {
    switchAddressForm(f->pcb);
    *length = static_cast<int>(buildRequest(f->pcb->ipcp_gotoptions, out, static_cast<size_t>(*length)));
}

// An Ack must repeat the request exactly, byte for byte as rebuilt from gotoptions: the same
// options, order and values.
int ipcp_ackci(fsm *f, const uint8_t *p, int len) {
    uint8_t want[32];
    size_t n = buildRequest(f->pcb->ipcp_gotoptions, want, sizeof want);
    return static_cast<size_t>(len) == n && memcmp(p, want, n) == 0 ? 1 : 0;
}

// Copies 4 bytes of the option's value at offset `at`, kept in network order. A value too short
// gives 0, which callers treat as no address.
uint32_t rawAddr(const Option &o, size_t at) {
    uint32_t a = 0;
    if (o.valueLength() >= at + 4) memcpy(&a, o.value() + at, 4);
    return a;
}

// Judges a Nak on a copy (tr) and commits it only when the whole Nak is valid and the layer is not
// Opened. Each known type may appear once (one bit in met per type). A repeat, a wrong length, or
// an address form other than the one requested makes the Nak invalid (0). Unknown types are
// ignored.
int ipcp_nakci(fsm *f, const uint8_t *p, int len) {
    const ipcp_options &go = f->pcb->ipcp_gotoptions;
    ipcp_options tr = go;
    uint32_t met = 0;
    OptionWalker walk(p, static_cast<size_t>(len));
    Option o;
    while (walk.next(o)) {
        int bit = o.type == CI_ADDRS ? 0 : o.type == CI_COMPRESSTYPE ? 1 : o.type == CI_ADDR ? 2
                  : o.type == CI_MS_DNS1 ? 3 : o.type == CI_MS_DNS2 ? 4 : -1;
        if (bit < 0) continue;  // not ours to judge
        if (met & (1u << bit)) return 0;
        met |= 1u << bit;
        switch (o.type) {
            case CI_ADDR:
            case CI_ADDRS: {
                bool oldForm = o.type == CI_ADDRS;
                if (o.length != (oldForm ? CILEN_ADDRS : CILEN_ADDR)) return 0;
                if (go.use_addr && go.old_addrs != oldForm) return 0;  // not the form we asked in
                uint32_t ours = rawAddr(o, 0);
                // A suggested address replaces ours only when it is nonzero and that side accepts
                // a choice from the peer.
                if (go.accept_local && ours != 0) tr.our_addr = ours;
                if (oldForm) {
                    uint32_t his = rawAddr(o, 4);
                    if (go.accept_remote && his != 0) tr.his_addr = his;
                }
                if (!go.use_addr) {
                    // Unsolicited: start negotiating the address.
                    tr.use_addr = true;
                    tr.old_addrs = oldForm;
                }
                break;
            }
            case CI_COMPRESSTYPE:
                break;  // VJ suggested: tolerated, never asked
            case CI_MS_DNS1:
            case CI_MS_DNS2: {
                if (o.length != CILEN_ADDR) return 0;
                bool first = o.type == CI_MS_DNS1;
                if (!(first ? go.req_dns1 : go.req_dns2)) break;  // never asked: skipped
                (first ? tr.dns1 : tr.dns2) = rawAddr(o, 0);
                break;
            }
        }
    }
    // A body ending in a truncated option invalidates the whole Nak, so the automaton keeps
    // waiting, and the timer keeps running, for a good reply.
    if (walk.malformed()) return 0;
    if (f->state != OPENED) f->pcb->ipcp_gotoptions = tr;
    return 1;
}

// A Reject may only name options we sent, in the order we sent them: ours.skipTo walks the rebuilt
// request, and a miss makes the Reject invalid. Each rejected option stops being requested. A
// rejected address clears use_addr, which switchAddressForm may turn into the two-address form.
int ipcp_rejci(fsm *f, const uint8_t *p, int len) {
    uint8_t sent[32];
    size_t n = buildRequest(f->pcb->ipcp_gotoptions, sent, sizeof sent);
    ipcp_options tr = f->pcb->ipcp_gotoptions;
    OptionWalker ours(sent, n);
    OptionWalker walk(p, static_cast<size_t>(len));
    Option r;
    while (walk.next(r)) {
        if (!ours.skipTo(r)) return 0;
        switch (r.type) {
            case CI_ADDR:
            case CI_ADDRS: tr.use_addr = false; break;
            case CI_MS_DNS1: tr.req_dns1 = false; break;
            case CI_MS_DNS2: tr.req_dns2 = false; break;
            default: return 0;
        }
    }
    if (walk.malformed()) return 0;
    if (f->state != OPENED) f->pcb->ipcp_gotoptions = tr;
    return 1;
}

// Judges the terminal's request option by option. Only an address option of allowed form and
// length can be acked; everything else is rejected. Naks and Rejects are collected separately. The
// reply is a Reject if anything was rejected, else a Nak if anything was naked, else an Ack.
// hisoptions is rebuilt for each request.
int ipcp_reqci(fsm *f, const uint8_t *p, int len, uint8_t *out, int outCap, int *outLength, int rejectIfDisagree) {
    Link *pcb = f->pcb;
    ipcp_options &wo = pcb->ipcp_wantoptions;
    ipcp_options &go = pcb->ipcp_gotoptions;
    const ipcp_options &ao = pcb->ipcp_allowoptions;
    ipcp_options &ho = pcb->ipcp_hisoptions;
    ho = ipcp_options{};
    uint8_t nakBuf[kMaxMtu + 16], rejBuf[kMaxMtu];
    OptionWriter nak(nakBuf, sizeof nakBuf), rej(rejBuf, sizeof rejBuf);
    OptionWalker walk(p, static_cast<size_t>(len));
    Option o;
    while (walk.next(o)) {
        enum { ACK, NAK, REJ } verdict = REJ;
        uint8_t suggest[CILEN_ADDRS];
        size_t suggestLen = 0;
        switch (o.type) {
            case CI_ADDR:
            case CI_ADDRS: {
                bool oldForm = o.type == CI_ADDRS;
                if (!ao.use_addr || o.length != (oldForm ? CILEN_ADDRS : CILEN_ADDR)) break;
                uint32_t his = rawAddr(o, 0);
                bool nakHis = false;
                // His address is naked back to the configured one when it differs and is either 0
                // or not ours to accept (accept_remote is false when an address is configured).
                if (his != wo.his_addr && (his == 0 || !wo.accept_remote)) {
                    nakHis = true;
                } else if (his == 0 && wo.his_addr == 0) {
                    // Neither side knows it: reject and stop insisting.
                    wo.req_addr = false;
                    break;
                }
                uint32_t ours = oldForm ? rawAddr(o, 4) : 0;
                bool nakOurs = false;
                // In the two-address form the second address is ours as the terminal proposes it.
                // A nonzero one goes straight into gotoptions when we accept a local choice;
                // otherwise it is naked back to our wanted address.
                if (oldForm && ours != wo.our_addr) {
                    if (ours != 0 && wo.accept_local)
                        go.our_addr = ours;
                    else
                        nakOurs = true;
                }
                // The suggestion keeps the option's type and length and the terminal's value on
                // whichever side was acceptable.
                if (nakHis || nakOurs) {
                    verdict = NAK;
                    suggest[0] = o.type;
                    suggest[1] = o.length;
                    uint32_t h = nakHis ? wo.his_addr : his;
                    memcpy(suggest + 2, &h, 4);
                    if (oldForm) {
                        uint32_t ou = nakOurs ? wo.our_addr : ours;
                        memcpy(suggest + 6, &ou, 4);
                    }
                    suggestLen = o.length;
                    break;
                }
                ho.use_addr = true;
                ho.old_addrs = oldForm;
                ho.his_addr = his;
                if (oldForm) ho.our_addr = ours;
                verdict = ACK;
                break;
            }
            default:
                break;  // VJ, name servers (none known here), anything else
        }
        // Once the automaton asks for rejection, a Nak becomes a Reject of the whole option.
        if (verdict == NAK && rejectIfDisagree) verdict = REJ;
        if (verdict == NAK) nak.put(suggest, suggestLen);
        if (verdict == REJ) rej.put(o);
    }
    // A truncated last option cannot be judged, so the raw remainder is appended to the Reject.
    if (walk.malformed()) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "IPCP: malformed option in Configure-Request: rest rejected");
        rej.put(walk.rest(), walk.restLength());
    }
    int code = rej.length() ? CONFREJ : nak.length() ? CONFNAK : CONFACK;
    // When the terminal named no acceptable address but we want to assign one, a CI_ADDR with the
    // configured peer address is added to the Nak. An otherwise acceptable request is turned into
    // a Nak only once, because req_addr is cleared. putLong writes a 0 that is overwritten with
    // the raw network-order address.
    if (code != CONFREJ && !ho.use_addr && wo.req_addr && !rejectIfDisagree) {
        // Ask the terminal to state its address, once.
        if (code == CONFACK) {
            code = CONFNAK;
            wo.req_addr = false;
        }
        nak.putLong(CI_ADDR, 0);
        uint32_t h = wo.his_addr;
        memcpy(nakBuf + nak.length() - 4, &h, 4);
    }
    // An Ack echoes the request body p unchanged. Every answer is cut to outCap.
    const uint8_t *answer = code == CONFREJ ? rejBuf : code == CONFNAK ? nakBuf : p;
    size_t answerLen = code == CONFREJ ? rej.length() : code == CONFNAK ? nak.length() : static_cast<size_t>(len);
    if (answerLen > static_cast<size_t>(outCap)) answerLen = static_cast<size_t>(outCap);
    if (answerLen) memcpy(out, answer, answerLen);
    *outLength = static_cast<int>(answerLen);
    return code;
}

// Without an address acked from the terminal, its address falls back to the configured one. If
// either address is 0, or auth_ip_addr refuses the terminal's, IPCP closes without setting up the
// interface, and ipcp_finished later arms the no-IP timer.
void ipcp_up(fsm *f) {
    Link *pcb = f->pcb;
    ipcp_options &go = pcb->ipcp_gotoptions;
    ipcp_options &ho = pcb->ipcp_hisoptions;
    const ipcp_options &wo = pcb->ipcp_wantoptions;
    go.default_route = go.proxy_arp = false;
    if (!ho.use_addr) ho.his_addr = wo.his_addr;
    if (ho.his_addr == 0 || go.our_addr == 0 || !auth_ip_addr(pcb, ho.his_addr)) {
        // LCP stays up: the terminal has to end the link (or the echo
        // keepalive does) before the supervisor starts over.
        RYN_LOG(OBJ_NETWORK, LOG_ERROR,
                "IPCP: unusable addresses (ours %s, terminal %s): IPCP closed, LCP stays up, no IP on this link",
                dotted(go.our_addr).c_str(), dotted(ho.his_addr).c_str());
        ipcp_close(pcb);
        return;
    }
    // The addresses are usable, so a pending no-IP timer is cancelled before the interface gets
    // the /30 netmask (converted to network order like the addresses), the name servers, and is
    // brought up.
    untimeout(pcb, noIpTimeout, f);
    sifaddr(pcb, go.our_addr, ho.his_addr, htonl(kLinkNetmask));
    sifdns(pcb, go.dns1, go.dns2);
    sifup(pcb);
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "IPCP up: local %s remote %s", dotted(go.our_addr).c_str(),
            dotted(ho.his_addr).c_str());
}

// Takes the interface down and clears the address pair that ipcp_up configured.
void ipcp_down(fsm *f) {
    sifdown(f->pcb);
    cifaddr(f->pcb, f->pcb->ipcp_gotoptions.our_addr, f->pcb->ipcp_hisoptions.his_addr);
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "IPCP down");
}

// Fields are positional, in fsm_callbacks order, so the nullptr entries are starting, protreject,
// retransmit and extcode.
const fsm_callbacks ipcp_callbacks = {
    ipcp_resetci, ipcp_cilen, ipcp_addci,    ipcp_ackci, ipcp_nakci, ipcp_rejci, ipcp_reqci, ipcp_up,
    ipcp_down,    nullptr,    ipcp_finished, nullptr,    nullptr,    nullptr,    "IPCP",
};

}  // namespace

namespace ryn::ppp {
const ControlProtocol kIpcpProtocol{
    kProtoIpcp, "IPCP", ipcp_init, ipcp_input, ipcp_protrej, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}

// Binds the record to the link and resets it, then sets the wanted options by mode. Without
// required authentication both addresses are left to negotiation. With it, the terminal is
// assigned CfgActive.peerAddress, converted to network order. Both modes leave our own address 0.
void ipcp_init(Link *pcb) {
    fsm *f = &pcb->ipcp_fsm;
    f->pcb = pcb;
    f->unit = 0;
    f->protocol = kProtoIpcp;
    f->callbacks = &ipcp_callbacks;
    fsm_init(f);
    ipcp_options &wo = pcb->ipcp_wantoptions;
    ipcp_options &ao = pcb->ipcp_allowoptions;
    wo = ipcp_options{};
    ao = ipcp_options{};
    wo.use_addr = true;
    if (pcb->auth_required == 0) {
        wo.our_addr = 0;
        wo.his_addr = 0;
        wo.dns1 = 0;  // the stack knows no name server at this point
    } else {
        // Server mode: the terminal gets the configured peer address. The
        // stack's own address is not known to the link (0: the terminal
        // must name it).
        wo.our_addr = 0;
        wo.his_addr = htonl(CfgActive.peerAddress);
    }
    wo.vj_protocol = ao.vj_protocol = 0x002D;
    wo.max_slot = ao.max_slot = 15;
    wo.compress_slot = ao.compress_slot = 0;
    ao.use_addr = true;
    pcb->ipcp_gotoptions = ipcp_options{};
    pcb->ipcp_hisoptions = ipcp_options{};
}

void ipcp_open(Link *pcb) { fsm_open(&pcb->ipcp_fsm); }
void ipcp_close(Link *pcb) { fsm_close(&pcb->ipcp_fsm); }
void ipcp_lowerup(Link *pcb) { fsm_lowerup(&pcb->ipcp_fsm); }
void ipcp_lowerdown(Link *pcb) {
    // Cancels a pending no-IP timer before the automaton goes down, so no callout is left behind
    // for the lower layer's loss.
    untimeout(pcb, noIpTimeout, &pcb->ipcp_fsm);
    fsm_lowerdown(&pcb->ipcp_fsm);
}
void ipcp_input(Link *pcb, uint8_t *packet, int length) { fsm_input(&pcb->ipcp_fsm, packet, length); }
// A Protocol-Reject of IPCP is handled as the lower layer going down, not through fsm_protreject.
void ipcp_protrej(Link *pcb) { fsm_lowerdown(&pcb->ipcp_fsm); }
