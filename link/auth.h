// Link phases (RFC 1661 section 3) and the authentication table: what LCP
// and PAP call when the link is established, authenticated, down or
// finished, and the server side's password check.
//
// Phase and pending bits are written under the PPP lock only (the phase is
// an atomic so the supervisor may read it).
#pragma once

#include <cstdint>

namespace ryn::ppp {
struct Link;
}

// The phase and the pending bits live in the link (ppp.h).
void link_required(ryn::ppp::Link *pcb);
void link_established(ryn::ppp::Link *pcb);
void link_down(ryn::ppp::Link *pcb);
void link_terminated(ryn::ppp::Link *pcb);
void auth_peer_success(ryn::ppp::Link *pcb, int protocol);
void auth_peer_fail(ryn::ppp::Link *pcb, int protocol);
void auth_withpeer_success(ryn::ppp::Link *pcb, int protocol);
void auth_withpeer_fail(ryn::ppp::Link *pcb, int protocol);
// 2 accepted, 3 refused; *message points at a static text.
int check_passwd(ryn::ppp::Link *pcb, const char *user, int userLength, const char *password, int passwordLength,
                 const char **message, int *messageLength);
// 1 when the peer may use address (network byte order).
int auth_ip_addr(ryn::ppp::Link *pcb, uint32_t address);

// Authentication still pending: 0x1 the host authenticating itself, 0x2 the
// terminal authenticating itself.
inline constexpr int32_t PAP_WITHPEER = 0x1;
inline constexpr int32_t PAP_PEER = 0x2;

struct PapEntry {
    char client[31];
    char server[31];
    char secret[31];
    const char *addresses;  // address list text; empty here
};
extern PapEntry PapFile[2];
// Looks client up; copies the winning secret (NUL-terminated, at most 31
// bytes with the NUL) to secret when given. The score, or -1 when nothing
// matched.
int pap_lookup(const char *client, char *secret, const char **addresses);
