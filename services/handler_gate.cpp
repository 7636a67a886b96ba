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

HandlerGate &handlerGate() {
    // Never destroyed: an adopted receive thread may leave the gate while
    // the process exits.
    static auto *gate = new HandlerGate;
    return *gate;
}

}  // namespace ryn::services
