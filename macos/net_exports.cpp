// The macOS framework's exported DHCP client and DNS resolver, and the
// server-list helpers. Each call catches everything at the boundary and
// refuses to run on the library's own threads: it would block the thread
// that drives the stack it waits for (or an application callback's).
#include "RynMacOS.h"
#include "macos/dhcp_service.h"
#include "macos/dns_resolver.h"
#include "service/log.h"
#include "service/service_thread.h"

namespace {
bool refusedHere(const char *call) {
    if (!ryn::onServiceThread()) return false;
    RYN_LOG(OBJ_NETWORK, LOG_ERROR, "%s refused on a thread of the library", call);
    return true;
}
}  // namespace

extern "C" {

int _dodhcp(void) {
    try {
        if (refusedHere("_dodhcp")) return 1;
        return ryn::macos::dhcpDiscover() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void _dodhcp_inform(void) {}

void DHCP_release(void) {
    try {
        if (refusedHere("DHCP_release")) return;
        ryn::macos::dhcpRelease();
    } catch (...) {
    }
}

uint32_t resolve(const char *name) {
    try {
        if (refusedHere("resolve")) return 0;
        return ryn::macos::resolveName(name);
    } catch (...) {
        return 0;
    }
}

int _add_server(int *count, int capacity, uint32_t *list, uint32_t address) {
    if (!count || !list || address == 0 || *count < 0 || *count >= capacity) return 0;
    for (int i = 0; i < *count; ++i)
        if (list[i] == address) return 0;
    list[(*count)++] = address;
    return 1;
}

int _del_server(int *count, int capacity, uint32_t *list, uint32_t address) {
    if (!count || !list || *count < 0 || *count > capacity) return 0;
    for (int i = 0; i < *count; ++i) {
        if (list[i] != address) continue;
        for (int j = i; j + 1 < *count; ++j) list[j] = list[j + 1];
        list[--*count] = 0;
        return 1;
    }
    return 0;
}

}  // extern "C"
