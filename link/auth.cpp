// Link phases and the authentication table.
#include "link/auth.h"

#include "link/ipcp.h"
#include "link/lcp_link.h"
#include "link/link_config.h"
#include "link/ppp.h"
#include "link/upap.h"
#include "service/log.h"

#include <arpa/inet.h>

#include <cstring>

using namespace ryn::ppp;

// Both entries are rewritten from CfgActive on every pap_lookup, so a changed user or password
// counts from the next lookup: entry 0 is the configured user with its password, entry 1 the empty
// name with an empty secret.
PapEntry PapFile[2];

namespace {

// Keeps at most 30 bytes plus the NUL, so a 40-byte user name is cut to its first 30 bytes.
void copyField(char (&dst)[31], const char *src) {
    size_t n = strnlen(src, sizeof dst - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void enterNetwork(Link *pcb) {
    pcb->phase = PHASE_NETWORK;
    ipcp_open(pcb);
}
}  // namespace

int pap_lookup(const char *client, char *secret, const char **addrs) {
    copyField(PapFile[0].client, CfgActive.user);
    copyField(PapFile[0].server, "*");
    copyField(PapFile[0].secret, CfgActive.password);
    copyField(PapFile[1].client, "");
    copyField(PapFile[1].server, "*");
    copyField(PapFile[1].secret, "");
    PapFile[0].addresses = nullptr;  // no address lists in this system
    PapFile[1].addresses = nullptr;
    static const char kOurName[] = "";  // the host has no name of its own here
    int best = -1;
    const PapEntry *winner = nullptr;
    // Only an exact client name or "*" qualifies; the server must be "*" or kOurName. Since our
    // name is empty, a "*" server adds nothing. Example: client "alice" with user "alice" gives
    // entry 0 score 2, skips entry 1 and returns 2; client "bob" matches nothing and returns -1.
    for (const PapEntry &e : PapFile) {
        int score;
        if (strcmp(e.client, client) == 0)
            score = strcmp(e.client, "*") == 0 ? 0 : 2;
        else if (strcmp(e.client, "*") == 0)
            score = 0;
        else
            continue;
        if (strcmp(e.server, kOurName) == 0)
            score += strcmp(e.server, "*") == 0 ? 0 : 1;
        else if (strcmp(e.server, "*") != 0)
            continue;
        // Strict comparison keeps the earlier entry on a tie, so an empty configured user makes
        // entry 0, with its password, win over entry 1 for "".
        if (score > best) {
            best = score;
            winner = &e;
        }
    }
    if (winner) {
        // Copies all 31 bytes, so a given secret buffer must hold at least 31.
        if (secret) memcpy(secret, winner->secret, sizeof winner->secret);
        if (addrs) *addrs = winner->addresses;
    }
    return best;
}

void link_required(Link *) {}

void link_established(Link *pcb) {
    const lcp_options &go = pcb->lcp_gotoptions;
    const lcp_options &wo = pcb->lcp_wantoptions;
    const lcp_options &ho = pcb->lcp_hisoptions;
    // Neither PAP nor CHAP was agreed for the terminal, although the link requires it.
    if (pcb->auth_required && !(go.use_pap || go.use_chap)) {
        // The terminal refused to authenticate.
        if (!wo.use_pap) {
            RYN_LOG(OBJ_NETWORK, LOG_ERROR, "auth: the terminal must authenticate but was not asked to");
            lcp_close(pcb);
            pcb->phase = PHASE_TERMINATE;
            return;
        }
        // Only an entry for exactly the empty name, with an empty secret,
        // lets an unauthenticated terminal in.
        char secret[31] = {};
        const char *addrs = nullptr;
        // Needs score 2, an exact match for the empty name, and an empty winning secret. An empty
        // configured user with a non-empty password is therefore refused here.
        if (pap_lookup("", secret, &addrs) < 2 || secret[0] != '\0') {
            RYN_LOG(OBJ_NETWORK, LOG_ERROR, "auth: the terminal refused to authenticate");
            lcp_close(pcb);
            pcb->phase = PHASE_TERMINATE;
            return;
        }
        pcb->auth_addresses = addrs;
    }
    pcb->phase = PHASE_AUTHENTICATE;
    // Each bit is cleared by authDone as its PAP exchange succeeds. With no bit set, the link goes
    // straight to the network phase.
    int pending = 0;
    if (go.use_pap) {
        upap_authpeer(pcb);
        pending |= PAP_PEER;
    }
    if (ho.use_pap) {
        upap_authwithpeer(pcb, pcb->user, pcb->passwd);
        pending |= PAP_WITHPEER;
    }
    pcb->auth_pending = pending;
    if (!pending) enterNetwork(pcb);
}

static void authDone(Link *pcb, int protocol, int32_t bit) {
    // Completions of other protocols leave the pending bits unchanged.
    if (protocol != kProtoPap) return;
    pcb->auth_pending &= ~bit;
    if (pcb->auth_pending == 0) enterNetwork(pcb);
}

void auth_withpeer_success(Link *pcb, int protocol) {
    RYN_LOG(OBJ_NETWORK, LOG_INFO, "auth: the terminal accepted our credentials");
    authDone(pcb, protocol, PAP_WITHPEER);
}

void auth_peer_success(Link *pcb, int protocol) { authDone(pcb, protocol, PAP_PEER); }

void auth_peer_fail(Link *pcb, int) {
    RYN_LOG(OBJ_NETWORK, LOG_ERROR, "auth: the terminal failed to authenticate: closing the link");
    lcp_close(pcb);
    pcb->phase = PHASE_TERMINATE;
}

void auth_withpeer_fail(Link *, int) {
    // LCP stays up: the terminal ends the link or the echo keepalive does;
    // until then the link carries no IP and the supervisor keeps waiting.
    RYN_LOG(OBJ_NETWORK, LOG_ERROR,
            "auth: PAP authentication with the terminal failed; LCP stays up until the terminal ends the link");
}

void link_down(Link *pcb) {
    ipcp_close(pcb);
    pcb->phase = PHASE_TERMINATE;
}

void link_terminated(Link *pcb) {
    if (pcb->phase.load() != PHASE_DEAD) pcb->phase = PHASE_DEAD;
}

int check_passwd(Link *pcb, const char *name, int nameLength, const char *password, int passwordLength,
                 const char **message, int *messageLength) {
    char u[80], p[80];
    // Clamped to 79 so the NUL fits in the 80-byte buffers; a negative length becomes 0, and an
    // empty name is refused below.
    int ul = nameLength < 0 ? 0 : nameLength > 79 ? 79 : nameLength;
    int pl = passwordLength < 0 ? 0 : passwordLength > 79 ? 79 : passwordLength;
    memcpy(u, name, static_cast<size_t>(ul));
    u[ul] = '\0';
    memcpy(p, password, static_cast<size_t>(pl));
    p[pl] = '\0';
    char secret[31] = {};
    const char *addrs = nullptr;
    // The empty name's entry stands for a terminal that does not
    // authenticate at all; it must not let a PAP login in with any password.
    if (ul == 0 || pap_lookup(u, secret, &addrs) < 0 || (secret[0] != '\0' && strcmp(secret, p) != 0)) {
        static const char kRefused[] = "Login incorrect";
        *message = kRefused;
        *messageLength = sizeof kRefused - 1;
        return 3;
    }
    static const char kAccepted[] = "Login ok";
    *message = kAccepted;
    *messageLength = sizeof kAccepted - 1;
    // Kept for auth_ip_addr. With a null pcb the check still answers, but nothing is stored.
    if (pcb) pcb->auth_addresses = addrs;
    return 2;
}

int auth_ip_addr(Link *pcb, uint32_t address) {
    uint32_t first = ntohl(address) >> 24;
    if (first == 127 || first >= 224) return 0;
    if (pcb == nullptr || pcb->auth_addresses == nullptr) return 1;  // no list: any usable address
    // With a list present, any non-empty text allows every usable address; an empty text refuses
    // them all.
    return pcb->auth_addresses[0] != '\0' ? 1 : 0;
}
