// The resolver of the embedded stack: one A lookup through the name server
// the stack knows (ryn::inet::nameServer), over a UDP socket of the stack
// from a random port, with a random query identifier; only an answer from
// the server's port 53 that carries that identifier and echoes the
// question counts, anything else is ignored while the wait goes on.
//
// The calling thread runs the whole lookup (it ticks the stack while it
// waits), so it must not be the thread that drives the stack. Lookups on
// several threads are independent of each other.
#pragma once

#include <array>
#include <cstdint>

namespace ryn::macos {

struct ResolverTimings {
    // One query per try, each waiting this long for its answer.
    std::array<uint32_t, 4> tryMs{2000, 4000, 8000, 16000};
};

// Overall seconds a lookup may take (_domaintimeout). 0 stands for the
// default, 120 s, which is then stored.
uint32_t domainTimeout();
void setDomainTimeout(uint32_t seconds);

// The address of name in host byte order, 0 when it cannot be resolved:
// null or empty, no name server, a name that cannot be encoded, no answer,
// NXDOMAIN or no A record, the server's port closed (ICMP). The name is cut
// at its first LF and CR; a dotted address converts without a datagram.
uint32_t resolveName(const char *name, const ResolverTimings &timings = {});

}  // namespace ryn::macos
