#include "services/handler_gate.h"

#include <utility>

namespace ryn::services {

void HandlerGate::enter() {
    run_.lock();
    std::lock_guard<std::mutex> l(state_);
    running_ = true;
}

void HandlerGate::leave() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> l(state_);
        running_ = false;
        due.swap(deferred_);
    }
    run_.unlock();
    // Retired while the handler ran; nobody can reach them any more.
    for (auto &release : due) release();
}

void HandlerGate::retire(std::function<void()> release) {
    {
        std::lock_guard<std::mutex> l(state_);
        if (running_) {
            deferred_.push_back(std::move(release));
            return;
        }
    }
    release();
}

bool HandlerGate::handlerRunning() {
    std::lock_guard<std::mutex> l(state_);
    return running_;
}

bool HandlerGate::idle() {
    std::lock_guard<std::mutex> l(state_);
    return !running_ && deferred_.empty();
}

namespace {

// Constant-initialised, without a static destructor: an adopted receive
// thread may leave the gate while the process exits, and the unload hook
// frees the gate only once every such thread has been joined.
std::mutex g_gateLock;
HandlerGate *g_gate = nullptr;  // guarded by g_gateLock

}  // namespace

HandlerGate &handlerGate() {
    std::lock_guard<std::mutex> l(g_gateLock);
    if (!g_gate) g_gate = new HandlerGate;
    return *g_gate;
}

void releaseHandlerGate() {
    std::lock_guard<std::mutex> l(g_gateLock);
    if (g_gate && g_gate->idle()) {
        delete g_gate;
        g_gate = nullptr;
    }
}

}  // namespace ryn::services
