// What the trace of one run of the service says about the connection: the
// addresses the serial link negotiated, and, when the terminal did not
// connect, the likely reason in words a technician can act on
// (docs/troubleshooting.md explains each).
#pragma once

#include "tools/ryn/activation.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace ryncli {

struct LinkAddresses {
    std::string host, terminal, netmask;  // empty when not (yet) negotiated
};

// From the link's "Mainfsm: IP ADDR/NETWORK MASK/REMOTE ADDR" records; the
// last negotiation counts.
LinkAddresses linkAddresses(const std::vector<std::string> &traceLines);

// Why the terminal did not connect, from this run's trace lines and what
// can be seen of the device without opening it.
std::string diagnose(const std::vector<std::string> &traceLines, const Activation &a, bool linkUp);

// This computer's address on the route to `address` (no packet is sent), or
// "" when there is no route.
std::string localAddressToward(const std::string &address);

// Before a start: why this process must not run the service now, or "".
// A terminal serves one host program at a time, and the library does not
// lock its serial line: a second program on the same line would take the
// first one's bytes. A running service holds the service port 5186.
std::string serviceInUse(const Activation &a);

// The first other process that has `path` open ("PID (name)"), or "". Only
// the processes this user may look into are seen.
std::string processHolding(const std::string &path, pid_t self);

}  // namespace ryncli
