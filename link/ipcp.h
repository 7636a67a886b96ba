// IPCP on the negotiation automaton: agrees on the two IP addresses and
// hands them, with the fixed 30-bit netmask, to the stack (sifaddr/sifup).
//
// In client mode (the only one the supervisor uses) the host asks for
// address 0.0.0.0 so the terminal names it, and accepts the terminal's own
// address. VJ compression and name server options are rejected. When IPCP
// is down while LCP stays up (it gave up, or the addresses were unusable),
// the link ends after a bounded time unless IPCP comes up meanwhile.
// Everything here runs under the PPP lock.
#pragma once

#include "link/fsm.h"
#include "link/ppp_protocols.h"

#include <cstdint>

struct ipcp_options {
    bool use_addr = false, old_addrs = false, req_addr = false, default_route = false, proxy_arp = false;
    bool use_vj = false, old_vj = false, accept_local = false, accept_remote = false, req_dns1 = false,
         req_dns2 = false;
    uint16_t vj_protocol = 0;
    uint8_t max_slot = 0;
    uint8_t compress_slot = 0;
    uint32_t our_addr = 0;  // network byte order
    uint32_t his_addr = 0;  // network byte order
    uint32_t dns1 = 0, dns2 = 0;
};

// The records live in the link (ppp.h): ipcp_fsm and the four option records.
void ipcp_init(ryn::ppp::Link *pcb);
void ipcp_open(ryn::ppp::Link *pcb);
void ipcp_close(ryn::ppp::Link *pcb);
void ipcp_lowerup(ryn::ppp::Link *pcb);
void ipcp_lowerdown(ryn::ppp::Link *pcb);
void ipcp_input(ryn::ppp::Link *pcb, uint8_t *packet, int length);
void ipcp_protrej(ryn::ppp::Link *pcb);

namespace ryn::ppp {
extern const ControlProtocol kIpcpProtocol;
}
