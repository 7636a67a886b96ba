// PAP client and server.
#include "link/upap.h"

#include "link/auth.h"
#include "link/ppp.h"
#include "link/ppp_packet.h"
#include "service/log.h"

#include <cstring>

using namespace ryn::ppp;

namespace {

// Authenticate-Ack/Nak body: message length (1), message.
constexpr size_t kMsgLenAt = 0;

// Builds the whole frame in the link's output buffer: address and control bytes, the PAP protocol
// number, then code, id and a length that counts the control header plus the body. A body longer
// than the buffer's room is cut first, so the length field always matches the bytes handed to
// output.
void sendPap(Link *pcb, uint8_t code, uint8_t id, const uint8_t *data, size_t len) {
    size_t room = sizeof pcb->outpacket_buf - kHeaderLen - kCpHeaderLen;
    if (len > room) len = room;
    uint8_t *p = pcb->outpacket_buf;
    p[0] = kAllStations;
    p[1] = kUi;
    putShort(p + 2, kProtoPap);
    p[kHeaderLen + kCpCode] = code;
    p[kHeaderLen + kCpId] = id;
    putShort(p + kHeaderLen + kCpLength, static_cast<uint16_t>(len + kCpHeaderLen));
    if (len) memcpy(p + kHeaderLen + kCpHeaderLen, data, len);
    output(pcb, p, static_cast<int>(kHeaderLen + kCpHeaderLen + len));
}

void upap_timeout(void *arg);
void upap_reqtimeout(void *arg);

void upap_sauthreq(upap_state *u) {
    // Room for the longest request: two length bytes and up to 255 bytes each of user and
    // password, the caps upap_authwithpeer applies with strnlen.
    uint8_t body[2 + 255 + 255];
    size_t n = 0;
    body[n++] = static_cast<uint8_t>(u->user_length);
    memcpy(body + n, u->user, u->user_length);
    n += u->user_length;
    body[n++] = static_cast<uint8_t>(u->password_length);
    memcpy(body + n, u->password, u->password_length);
    n += u->password_length;
    // Every transmission, retries included, takes a new id, so the first request carries 1 and the
    // id wraps from 255 to 0; the retry timer is rearmed each time.
    sendPap(u->pcb, UPAP_AUTHREQ, ++u->last_id, body, n);
    timeout(u->pcb, upap_timeout, u, u->timeout_seconds);
    ++u->transmissions;
    u->client_state = UPAPCS_AUTHREQ;
}

void upap_sresp(upap_state *u, uint8_t code, uint8_t id, const char *msg, int msgLen) {
    uint8_t body[1 + 255];
    // The length travels in one byte, so longer messages are cut to 255.
    if (msgLen > 255) msgLen = 255;
    body[kMsgLenAt] = static_cast<uint8_t>(msgLen);
    if (msgLen) memcpy(body + 1, msg, static_cast<size_t>(msgLen));
    sendPap(u->pcb, code, id, body, 1 + static_cast<size_t>(msgLen));
}

void upap_timeout(void *arg) {
    upap_state *u = static_cast<upap_state *>(arg);
    // A timer left over after an Ack, a Nak or a lower-down finds another state and does nothing.
    if (u->client_state != UPAPCS_AUTHREQ) return;
    // With the defaults (3 s, 10 transmissions), each timeout resends until the counter reaches
    // 10; the tenth timeout then fails the client about 30 s after the first request.
    if (u->transmissions >= u->max_transmissions) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "PAP: no answer to %d Authenticate-Requests", u->transmissions);
        u->client_state = UPAPCS_BADAUTH;
        auth_withpeer_fail(u->pcb, kProtoPap);
        return;
    }
    upap_sauthreq(u);
}

void upap_reqtimeout(void *arg) {
    upap_state *u = static_cast<upap_state *>(arg);
    // Only a server still listening fails; an answered request has already moved it to OPEN or
    // BADAUTH.
    if (u->server_state != UPAPCS_AUTHREQ) return;
    RYN_LOG(OBJ_NETWORK, LOG_ERROR, "PAP: the terminal did not authenticate in time");
    auth_peer_fail(u->pcb, kProtoPap);
    u->server_state = UPAPCS_BADAUTH;
}

void startListening(upap_state *u) {
    u->server_state = UPAPCS_AUTHREQ;
    // A request_timeout of zero or less lets the server listen without a limit.
    if (u->request_timeout > 0) timeout(u->pcb, upap_reqtimeout, u, u->request_timeout);
}

// Ack or Nak body: a message length that fits the packet.
bool validResponse(const uint8_t *body, size_t len) { return len >= 1 && body[kMsgLenAt] <= len - 1; }

void rauthreq(upap_state *u, uint8_t id, const uint8_t *body, size_t len) {
    // Requests that come before the server listens (INITIAL, CLOSED, PENDING) get no answer; after
    // a verdict, repeats get the same verdict with an empty message and no new password check.
    if (u->server_state < UPAPCS_AUTHREQ) return;
    if (u->server_state == UPAPCS_OPEN) {
        upap_sresp(u, UPAP_AUTHACK, id, "", 0);
        return;
    }
    if (u->server_state == UPAPCS_BADAUTH) {
        upap_sresp(u, UPAP_AUTHNAK, id, "", 0);
        return;
    }
    // The body is user length, user, password length, password; each test keeps the next read
    // inside len. Example: {2,'a','b',1,'x'} needs len >= 4 to read the password length 1, then
    // len >= 5.
    if (len < 1) return;
    size_t ulen = body[0];
    if (len < 1 + ulen + 1) return;
    size_t plen = body[1 + ulen];
    if (len < 2 + ulen + plen) return;
    const char *msg = nullptr;
    int msgLen = 0;
    // Only a return of 2 is answered with an Ack; any other value naks and fails the peer.
    int ret = check_passwd(u->pcb, reinterpret_cast<const char *>(body + 1), static_cast<int>(ulen),
                           reinterpret_cast<const char *>(body + 2 + ulen), static_cast<int>(plen), &msg, &msgLen);
    upap_sresp(u, ret == 2 ? UPAP_AUTHACK : UPAP_AUTHNAK, id, msg, msgLen);
    untimeout(u->pcb, upap_reqtimeout, u);
    if (ret == 2) {
        u->server_state = UPAPCS_OPEN;
        auth_peer_success(u->pcb, kProtoPap);
    } else {
        u->server_state = UPAPCS_BADAUTH;
        auth_peer_fail(u->pcb, kProtoPap);
    }
}

void rauthresp(upap_state *u, bool ack, const uint8_t *body, size_t len) {
    // Duplicate or late answers, with no request outstanding, are ignored.
    if (u->client_state != UPAPCS_AUTHREQ) return;
    // A malformed answer leaves the state at AUTHREQ, so the retry timer still resends.
    if (!validResponse(body, len)) {
        RYN_LOG(OBJ_NETWORK, LOG_INFO, "PAP: malformed Authenticate-%s dropped", ack ? "Ack" : "Nak");
        return;
    }
    if (ack) {
        untimeout(u->pcb, upap_timeout, u);
        u->client_state = UPAPCS_OPEN;
        auth_withpeer_success(u->pcb, kProtoPap);
    } else {
        // The timer stays set and finds nothing to do.
        u->client_state = UPAPCS_BADAUTH;
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "PAP: the terminal refused our credentials");
        auth_withpeer_fail(u->pcb, kProtoPap);
    }
}

}  // namespace

namespace ryn::ppp {
// PAP's entry for the PPP dispatcher: init, input and protocol-reject handlers, every other slot
// empty.
const ControlProtocol kPapProtocol{
    kProtoPap, "PAP", upap_init, upap_input, upap_protrej, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}

void upap_init(Link *pcb) {
    upap_state &u = pcb->upap;
    // A fresh record, so no state, pointer or timer count of an earlier link survives.
    u = upap_state{};
    u.pcb = pcb;
    u.unit = 0;
    u.timeout_seconds = 3;
    u.max_transmissions = 10;
    u.request_timeout = 30;
}

// The pointers are kept, not copied: they must stay valid while retries resend from them. Before
// lower-up (INITIAL or PENDING) the request only becomes pending and upap_lowerup sends it.
void upap_authwithpeer(Link *pcb, const char *user, const char *password) {
    if (user == nullptr || password == nullptr) return;
    upap_state &u = pcb->upap;
    u.user = user;
    size_t ul = strnlen(user, 255), pl = strnlen(password, 255);
    u.user_length = static_cast<uint16_t>(ul);
    u.password = password;
    u.password_length = static_cast<uint16_t>(pl);
    u.transmissions = 0;
    if (u.client_state == UPAPCS_INITIAL || u.client_state == UPAPCS_PENDING) {
        u.client_state = UPAPCS_PENDING;
        return;
    }
    upap_sauthreq(&u);
}

void upap_authpeer(Link *pcb) {
    upap_state &u = pcb->upap;
    if (u.server_state == UPAPCS_INITIAL || u.server_state == UPAPCS_PENDING) {
        u.server_state = UPAPCS_PENDING;
        return;
    }
    startListening(&u);
}

void upap_authpeer(int unit) {
    // Only unit 0 names a link; other units, or no active link, are ignored.
    if (Link *pcb = unit == 0 ? activeLink() : nullptr) upap_authpeer(pcb);
}

// Each role leaves INITIAL for CLOSED, or starts at once when a request for it was made while the
// link was down.
void upap_lowerup(Link *pcb) {
    upap_state &u = pcb->upap;
    if (u.client_state == UPAPCS_INITIAL)
        u.client_state = UPAPCS_CLOSED;
    else if (u.client_state == UPAPCS_PENDING)
        upap_sauthreq(&u);
    if (u.server_state == UPAPCS_INITIAL)
        u.server_state = UPAPCS_CLOSED;
    else if (u.server_state == UPAPCS_PENDING)
        startListening(&u);
}

void upap_lowerdown(Link *pcb) {
    upap_state &u = pcb->upap;
    // Both timers go, whatever the state: none may fire on the next link phase.
    untimeout(pcb, upap_timeout, &u);
    untimeout(pcb, upap_reqtimeout, &u);
    // Back to INITIAL, so authentication asked for before the next lower-up waits as pending.
    u.client_state = UPAPCS_INITIAL;
    u.server_state = UPAPCS_INITIAL;
}

void upap_input(Link *pcb, uint8_t *packet, int length) {
    ControlPacket pkt(packet, length);
    if (!pkt.valid()) return;  // malformed: dropped silently
    upap_state &u = pcb->upap;
    switch (pkt.code()) {
        case UPAP_AUTHREQ: rauthreq(&u, pkt.id(), pkt.body(), pkt.bodyLength()); break;
        case UPAP_AUTHACK: rauthresp(&u, true, pkt.body(), pkt.bodyLength()); break;
        case UPAP_AUTHNAK: rauthresp(&u, false, pkt.body(), pkt.bodyLength()); break;
        // Codes other than the three PAP codes are dropped.
        default: break;
    }
}

void upap_protrej(Link *pcb) {
    upap_state &u = pcb->upap;
    // A role still waiting fails before lowerdown resets both states and timers.
    if (u.client_state == UPAPCS_AUTHREQ) auth_withpeer_fail(pcb, kProtoPap);
    if (u.server_state == UPAPCS_AUTHREQ) auth_peer_fail(pcb, kProtoPap);
    upap_lowerdown(pcb);
}
