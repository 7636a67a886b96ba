// HandlerGate: runs the terminal's requests one at a time, process-wide,
// and keeps the services they use alive until they return.
//
// The receive thread holds the gate (enter ... leave) around each handler,
// and the handler's application callbacks run inside it. The container
// deletes a service through retire(): at once when no handler runs, else
// when the running one leaves (on the receive thread). A handler loads its
// service pointer from the container once, inside the gate and before any
// callback, and uses only that pointer: either it loads null (the service
// is being stopped) or the object outlives the handler.
//
// One at a time, process-wide: a handler left running by a stop (see
// service/adopted_threads.h) keeps the next start's handlers waiting, so
// the application's callbacks are never called on two threads at once.
//
// Any thread may call retire(); enter/leave belong to the receive thread.
#pragma once

#include "service/primitives.h"

#include <functional>
#include <vector>

namespace ryn::services {

class HandlerGate {
public:
    void enter() RYN_ACQUIRE(run_);
    void leave() RYN_RELEASE(run_);
    // Runs `release` now when no handler runs, else after the running one.
    void retire(std::function<void()> release);
    bool handlerRunning();
    // No handler runs and no release waits for one.
    bool idle();

    // RAII form of enter/leave.
    class RYN_SCOPED_CAPABILITY Scope {
    public:
        explicit Scope(HandlerGate &gate) RYN_ACQUIRE(gate.run_) : gate_(gate) { gate_.enter(); }
        ~Scope() RYN_RELEASE() { gate_.leave(); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        HandlerGate &gate_;
    };

private:
    Mutex run_;    // held for a handler's whole run
    Mutex state_;  // never held while waiting for run_
    bool running_ RYN_GUARDED_BY(state_) = false;
    std::vector<std::function<void()>> deferred_ RYN_GUARDED_BY(state_);
};

// The gate of the service handlers, made on first use.
HandlerGate &handlerGate();
// Frees the gate unless a handler runs in it (library unload, once no
// thread that could enter it is left); a later use makes a new one.
void releaseHandlerGate();

// Deletes `service` through the handler gate.
template <typename T>
void retireService(T *service) {
    if (service) handlerGate().retire([service] { delete service; });
}

}  // namespace ryn::services
