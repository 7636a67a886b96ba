// The process's DHCP client bound to the embedded stack: the state machine
// of dhcp_client.h talking through a UDP exchange on port 68, applying its
// lease to the stack (address and netmask, TTL, name server, domain name),
// and its renewal run by the stack's background pass.
//
// Locking: one mutex serialises everything here. The exported calls wait
// for it; the background pass only tries it and skips a turn when an
// exported call holds it, so the thread that drives the stack never waits
// for a discovery in progress.
#pragma once

#include "macos/dhcp_client.h"

#include <cstdint>

namespace ryn::macos {

// _dodhcp: a discovery on the calling thread; true when the stack got an
// address. Refused while PPP gives the stack its addresses.
bool dhcpDiscover();
// DHCP_release.
void dhcpRelease();
// The background pass (registered with addwattcpd while a lease is held).
void dhcpBackground();

// Tests: the exchange's timings, and who the client says it is.
void setDhcpTimingsForTesting(const DhcpTimings &timings);
void setDhcpIdentityForTesting(const dhcp::ClientIdentity &who);
// A copy of the lease held (address 0: none).
DhcpLease dhcpLease();
DhcpClient::State dhcpState();

}  // namespace ryn::macos
