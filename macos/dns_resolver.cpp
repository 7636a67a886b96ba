/*
 * Resolves a host name to an IPv4 address through the stack's name server. A dotted address
 * converts directly; otherwise one A query is built with a random identifier and sent through a
 * UdpExchange, once per entry of timings.tryMs. Every datagram is judged by dns::readAnswer until
 * an address, a negative answer, an unreachable server or the overall domainTimeout ends the
 * lookup.
 */
#include "macos/dns_resolver.h"

#include "macos/dns_wire.h"
#include "macos/udp_exchange.h"
#include "service/log.h"
#include "stack/socket.h"
#include "stack/timers.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace ryn::macos {

namespace {
// sock_delay (30 s) times four.
constexpr uint32_t kDefaultDomainTimeout = 120;
// 0 means not yet set; domainTimeout replaces it with 120 on first read.
std::atomic<uint32_t> g_domainTimeout{0};

std::string_view cutLine(std::string_view s) {
    s = s.substr(0, s.find('\n'));
    return s.substr(0, s.find('\r'));
}
}  // namespace

uint32_t domainTimeout() {
    uint32_t t = g_domainTimeout.load();
    if (t == 0) {
        t = kDefaultDomainTimeout;
        g_domainTimeout = t;
    }
    return t;
}

void setDomainTimeout(uint32_t seconds) { g_domainTimeout = seconds; }

uint32_t resolveName(const char *name, const ResolverTimings &timings) {
    if (!name) return 0;
    std::string text(cutLine(name));
    // A dotted address returns before the name server is consulted, so it resolves even with none
    // configured.
    if (isaddr(text.c_str())) return aton(text.c_str());
    const uint32_t server = ryn::inet::nameServer();
    if (server == 0) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "resolve: no name server");
        return 0;
    }
    std::string_view host(text);
    // Leading spaces are dropped; for a name of only spaces find_first_not_of gives npos, the min
    // clamps it to size and the empty host returns 0.
    host.remove_prefix(std::min(host.find_first_not_of(' '), host.size()));
    if (host.empty()) return 0;

    const auto id = static_cast<uint16_t>(unpredictable(0, 0xFFFF));
    uint8_t query[dns::kMaxMessage];
    const size_t queryLen = dns::buildQuery(host, id, query, sizeof query);
    if (queryLen == 0) {
        RYN_LOG(OBJ_NETWORK, LOG_ERROR, "resolve: name refused: %.*s", int(std::min<size_t>(host.size(), 300)),
                host.data());
        return 0;
    }
    UdpExchange x;
    if (!x.open(0, server, dns::kServerPort)) return 0;

    const uint64_t start = GetTickCount64();
    // The overall deadline caps every try: with the default 120 s, tries of 2, 4, 8 and 16 s all
    // fit, while a 5 s timeout cuts the second try to 3 s and skips the rest.
    const uint64_t overall = start + uint64_t{domainTimeout()} * 1000u;
    for (uint32_t tryMs : timings.tryMs) {
        uint64_t now = GetTickCount64();
        if (now >= overall) break;
        x.send(query, queryLen);
        const uint64_t tryEnd = std::min(overall, now + tryMs);
        while (now < tryEnd) {
            while (auto d = x.take()) {
                // Datagrams from another address or port are dropped unread; NotOurs and Malformed
                // answers fall through, and the wait goes on.
                if (d->source != server || d->sourcePort != dns::kServerPort) continue;
                const dns::Answer a = dns::readAnswer(d->data.data(), d->data.size(), id, host);
                if (a.verdict == dns::Verdict::Address) return a.address;
                if (a.verdict == dns::Verdict::NoAddress) {
                    RYN_LOG(OBJ_NETWORK, LOG_INFO, "resolve: no address (rcode %d)", int(a.rcode));
                    return 0;
                }
            }
            if (x.gone()) {
                RYN_LOG(OBJ_NETWORK, LOG_ERROR, "resolve: name server unreachable (error %d)", int(x.error()));
                return 0;
            }
            // Waits only until this try's end; the inner loop then re-reads the clock and drains
            // again.
            x.wait(static_cast<uint32_t>(tryEnd - now));
            now = GetTickCount64();
        }
    }
    RYN_LOG(OBJ_NETWORK, LOG_ERROR, "resolve: no answer");
    return 0;
}

}  // namespace ryn::macos
