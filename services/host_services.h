// The host services the terminal asks for besides receipts: signature
// capture, messages, power, PDA and add-on information, communication
// state and channel, and name look-ups both ways. registerHostServiceHandlers
// puts their handlers into the default service table (the container calls
// it when it creates the services); answerTree is their common last step.
#pragma once

#include "ryn_tlv.h"
#include "services/transport.h"

#include <cstdint>

namespace ryn::services {

// Resolves a host name for the terminal: a malloc'ed dotted IPv4 text
// (freed with free()), empty when the name does not resolve; null on
// failure. The container passes the bridges' resolver (GetHostByName).
using NameResolver = char *(*)(const char *name);

void registerHostServiceHandlers(NameResolver resolver);

// Writes the envelope of `tree` on the connection in one write: the bytes
// written, or -1 when it cannot be encoded or written.
int answerTree(ServiceConnection &connection, const sTLV_TREE_NODE *tree);

// The first two bytes of a child's value as a little-endian number, fewer
// when the value is shorter (zero-extended); 0 for an absent child.
uint16_t childLe16(const sTLV_TREE_NODE *parent, uint32_t tag);

}  // namespace ryn::services
