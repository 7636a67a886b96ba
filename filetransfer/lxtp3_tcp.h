// The TCP transport of the LXTP3 server: a non-blocking listener and the
// one accepted connection, with waits that another thread can interrupt.
//
// Threads: the session's thread (the one holding the server) calls every
// function except LXTP3ServerInterrupt, which any thread may call to end
// the waits of one operation at once. `mutex` guards the descriptors; the
// listening socket is closed, and the interrupt pipe written, only under
// it. Every send uses MSG_NOSIGNAL.
#pragma once

#include "service/primitives.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

namespace ryn::lxtp3 {

struct T_LXTP3_TRANSPORT_CONTEXT {
    T_LXTP3_TRANSPORT_CONTEXT() = default;
    // Closes whatever is still open, the wake pipe included.
    ~T_LXTP3_TRANSPORT_CONTEXT();
    T_LXTP3_TRANSPORT_CONTEXT(const T_LXTP3_TRANSPORT_CONTEXT &) = delete;
    T_LXTP3_TRANSPORT_CONTEXT &operator=(const T_LXTP3_TRANSPORT_CONTEXT &) = delete;

    int listenSocket = -1;      // guarded by mutex
    int connectionSocket = -1;  // guarded by mutex
    uint32_t acceptPollMs = 1000;
    uint16_t port = 0;
    Mutex mutex;
    // Where to listen and whom to accept: loopback only (a serial
    // terminal's bridge dials loopback), or every interface accepting only
    // allowedPeer (network order; INADDR_ANY accepts anyone).
    bool loopbackOnly = true;
    in_addr_t allowedPeer = INADDR_ANY;
    std::atomic<uint16_t> boundPort{0};  // the port listened on (port 0: the kernel's choice)
    // Interrupts: the operation running now, and the one asked to stop. A
    // byte in the pipe wakes every wait; only the named operation fails.
    int wake[2] = {-1, -1};  // guarded by mutex
    std::atomic<uint64_t> activeOperation{0};
    std::atomic<uint64_t> interruptedOperation{0};
};

// Closes everything and sets the address, port and accept rule for the
// next session.
void LXTP3ServerResetTransport(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint16_t port, bool loopbackOnly,
                               in_addr_t allowedPeer);
// Listens (non-blocking, address reuse, backlog 1): 0, or a negated system
// error (LXTP3_ERR_SERVER when none is set).
int LXTP3ServerListenTCP(T_LXTP3_TRANSPORT_CONTEXT *ctx);
// Waits for the terminal: 0 connected; LXTP3_ERR_INTERRUPTED when the
// operation was interrupted or the listener closed meanwhile.
int LXTP3ServerAcceptTCP(T_LXTP3_TRANSPORT_CONTEXT *ctx);

// The transport layer's functions; user is a T_LXTP3_TRANSPORT_CONTEXT.
int LXTP3ServerConnect(void *user);
int LXTP3ServerSend(void *user, const uint8_t *data, uint32_t length, uint32_t timeoutMs);
int LXTP3ServerReceive(void *user, uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs);
void LXTP3ServerDisconnect(void *user);
void LXTP3ServerStatus(void *user, int *code, char *text, size_t size);

// Names the operation whose waits an interrupt may end (0: none).
void LXTP3ServerSetActiveOperation(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint64_t operation);
// Ends the waits of `operation` if it is the active one (any thread).
void LXTP3ServerInterrupt(T_LXTP3_TRANSPORT_CONTEXT *ctx, uint64_t operation);

}  // namespace ryn::lxtp3
