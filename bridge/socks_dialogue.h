// One SOCKS 5 dialogue with the terminal (greeting, CONNECT request, reply
// on failure) over an abstract port, so the SOCKS servers (socks.cpp) run
// it over their connection context and the fuzz target over bytes it
// chooses. The port does the I/O and the outbound connect; everything
// decided from what the terminal sent is here, read through the checks of
// socks_wire.h. One thread per port; nothing shared.
#pragma once

#include "bridge/socks_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ryn::socks {

class DialoguePort {
public:
    virtual ~DialoguePort() = default;
    // Reads at least `minimum` bytes, at most `size`, into buf: the count
    // read, 0 when none counted (the terminal was idle too long, a stop).
    // `completing`: the rest of a request whose head has come (a shorter
    // patience).
    virtual size_t read(uint8_t *buf, size_t size, size_t minimum, bool completing) = 0;
    virtual bool send(const uint8_t *data, size_t length) = 0;
    virtual void trace(const char *text) = 0;
    // Connects to an IPv4 or named destination. The host socket, or -1
    // once the terminal has been answered with the failure (buf holds the
    // request, requestLength bytes, and is reused for the reply).
    virtual int connect(const Destination &d, uint8_t *buf, size_t requestLength) = 0;
};

// Greeting, request, connect: the host socket to relay, or -1 when the
// dialogue ended without one (each reason traced). REQUIRES: bufSize >=
// request::kMaxLength.
inline int serveDialogue(DialoguePort &port, uint8_t *buf, size_t bufSize) {
    char text[64];
    size_t n = port.read(buf, bufSize, greeting::kLength, false);
    switch (checkGreeting(ByteView(buf, n))) {
    case GreetingVerdict::Invalid: port.trace("Invalid data!!!"); return -1;
    case GreetingVerdict::Silent: return -1;
    case GreetingVerdict::Refuse: {
        port.trace("Invalid authentication parameter!!!");
        const uint8_t refuse[2] = {kVersion, kMethodNoneAcceptable};
        port.send(refuse, sizeof refuse);
        return -1;
    }
    case GreetingVerdict::Accept: break;
    }
    const uint8_t accept[2] = {kVersion, kMethodNoAuth};
    if (!port.send(accept, sizeof accept)) return -1;

    n = port.read(buf, bufSize, request::kHeadLength, false);
    ByteView view(buf, n);
    const RequestHead head = checkRequestHead(view);
    switch (head.verdict) {
    case HeadVerdict::WrongMessage:
        std::snprintf(text, sizeof text, "Wrong message (%02x)", view.u8(0));
        port.trace(text);
        return -1;
    case HeadVerdict::CommandNotSupported:
        std::snprintf(text, sizeof text, "Command not supported (%02x %02x)", view.u8(request::CMD),
                      view.u8(request::RSV));
        port.trace(text);
        return -1;
    case HeadVerdict::UnknownAddressType:
        std::snprintf(text, sizeof text, "Unknown address type (%02x)", view.u8(request::ATYP));
        port.trace(text);
        return -1;
    case HeadVerdict::Complete: break;
    }
    // Only the missing bytes are read: the request never grows past its
    // own length (at most 262 bytes, well inside the buffer). A read that
    // brought more than the request is not a request.
    if (n < head.length) n += port.read(buf + n, head.length - n, head.length - n, true);
    Destination dest;
    if (n != head.length || !parseRequest(ByteView(buf, n), &dest)) {
        port.trace("Uncomplete message");
        return -1;
    }
    if (dest.atyp != kAtypIpv4 && dest.atyp != kAtypDomain) {
        port.trace("Address type not supported");
        buf[request::REP] = kRepAddressTypeNotSupported;
        port.send(buf, n);
        return -1;
    }
    return port.connect(dest, buf, n);
}

}  // namespace ryn::socks
