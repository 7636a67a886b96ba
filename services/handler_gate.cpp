#include "services/handler_gate.h"

#include <utility>

namespace ryn::services {

void HandlerGate::enter() {
    run_.lock();
    AutoLock l(state_);
    running_ = true;
}

void HandlerGate::leave() {
    std::vector<std::function<void()>> due;
    {
        AutoLock l(state_);
        running_ = false;
        due.swap(deferred_);
    }
    run_.unlock();
    // Retired while the handler ran; nobody can reach them any more.
    for (auto &release : due) release();
}

void HandlerGate::retire(std::function<void()> release) {
    {
        AutoLock l(state_);
        if (running_) {
            deferred_.push_back(std::move(release));
            return;
        }
    }
    release();
}

bool HandlerGate::handlerRunning() {
    AutoLock l(state_);
    return running_;
}

bool HandlerGate::idle() {
    AutoLock l(state_);
    return !running_ && deferred_.empty();
}

namespace {

// Constant-initialised, without a static destructor: an adopted receive
// thread may leave the gate while the process exits, and the unload hook
// frees the gate only once every such thread has been joined.
constinit ImmortalMutex g_gateLock;
HandlerGate *g_gate RYN_GUARDED_BY(g_gateLock.m) = nullptr;

}  // namespace

HandlerGate &handlerGate() {
    AutoLock l(g_gateLock.m);
    if (!g_gate) g_gate = new HandlerGate;
    return *g_gate;
}

void releaseHandlerGate() {
    AutoLock l(g_gateLock.m);
    if (g_gate && g_gate->idle()) {
        delete g_gate;
        g_gate = nullptr;
    }
}

}  // namespace ryn::services
