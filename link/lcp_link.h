// LCP on the negotiation automaton (fsm.h): the options the host asks for
// and accepts, its answers to the terminal's requests, Naks and Rejects,
// the extra codes and the echo keepalive that detects a dead link.
//
// The host opens the link actively: at PPP start LCP sends a Configure-
// Request (MRU 1500, an async control character map of 0, a random magic
// number, protocol-field and address/control-field compression). The line
// runs without software flow control, so the map asks the terminal to
// escape nothing but 0x7D and 0x7E; a terminal that needs characters
// escaped Naks them in. setLinkAccmRequest(0) leaves the map out (the
// request as the host sent it before, for a terminal that misbehaves). It
// never asks the terminal to authenticate and accepts the terminal's demand
// that the host authenticate with PAP.
// Everything here runs under the PPP lock, except LcpEchoActivate (atomic).
#pragma once

#include "link/fsm.h"
#include "link/ppp_protocols.h"

#include <cstddef>
#include <cstdint>

// One LCP option record (want, got, allow, his).
struct lcp_options {
    bool passive = false, silent = false, restart = false;
    bool use_mru = false, use_accm = false, use_pap = false, use_chap = false, use_magic = false;
    bool use_pfc = false, use_acfc = false, use_quality = false;
    uint16_t mru = 0;
    uint8_t chap_digest = 0;
    uint32_t accm = 0;
    uint32_t magic = 0;
    int32_t loops = 0;
    uint32_t quality_period = 0;
};

// The records live in the link (ppp.h): lcp_fsm, lcp_wantoptions,
// lcp_gotoptions, lcp_allowoptions, lcp_hisoptions and the echo state.
void lcp_init(ryn::ppp::Link *pcb);
void lcp_lowerup(ryn::ppp::Link *pcb);
void lcp_lowerdown(ryn::ppp::Link *pcb);
void lcp_open(ryn::ppp::Link *pcb);
void lcp_close(ryn::ppp::Link *pcb);
void lcp_input(ryn::ppp::Link *pcb, uint8_t *packet, int length);
void lcp_protrej(ryn::ppp::Link *pcb);
void lcp_sprotrej(ryn::ppp::Link *pcb, uint8_t *frame, int length);
// The same on the process's link (unit 0).
void lcp_close(int unit);
void lcp_sprotrej(int unit, uint8_t *frame, int length);
// The keepalive's settings (every link reads them as it runs).
void LcpEchoActivate(bool on);

// Whether LCP asks the terminal for an async control character map of 0
// (the default); read when each link starts. Any thread.
void setRequestAccm(bool on);
bool requestAccm();

namespace ryn::ppp {
extern const ControlProtocol kLcpProtocol;
// Echo keepalive settings as the line opener left them.
int lcpEchoInterval();
int lcpEchoFails();
// Of the process's link: unanswered Echo-Requests so far, the identifier
// and magic number of the current Configure-Request (tests).
int lcpEchoPending();
uint8_t lcpLastRequestId();
uint32_t lcpRequestMagic();
}  // namespace ryn::ppp
