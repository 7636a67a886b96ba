#include "service/adopted_threads.h"

#include "service/log.h"

#include <mutex>
#include <utility>
#include <vector>

namespace ryn {

namespace {

struct Adopted {
    pthread_t thread;
    std::function<bool()> finished;
};

// Constant-initialised and never destroyed: the unload hook joins through
// them, possibly after this library's static destructors have run.
std::mutex g_listLock;
std::mutex &listLock() { return g_listLock; }

std::vector<Adopted> &list() {
    static auto *v = new std::vector<Adopted>;
    return *v;
}

// Detaches the entries to join (all, or the finished ones) from the list;
// they are joined outside the lock.
std::vector<Adopted> take(bool all) {
    std::lock_guard<std::mutex> l(listLock());
    std::vector<Adopted> out;
    auto &v = list();
    for (auto it = v.begin(); it != v.end();) {
        if (all || it->finished()) {
            out.push_back(std::move(*it));
            it = v.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void joinAll(std::vector<Adopted> &threads) {
    for (Adopted &a : threads) pthread_join(a.thread, nullptr);
}

}  // namespace

void adoptThread(pthread_t thread, std::function<bool()> finished, const char *what) {
    RYN_LOG(OBJ_MANAGER, LOG_WARNING, "%s still busy: it finishes on its own and is joined later", what);
    {
        std::lock_guard<std::mutex> l(listLock());
        list().push_back({thread, std::move(finished)});
    }
    reapAdoptedThreads();
}

void reapAdoptedThreads() {
    std::vector<Adopted> done = take(false);
    joinAll(done);
}

void joinAdoptedThreads() {
    std::vector<Adopted> all = take(true);
    if (!all.empty()) RYN_LOG(OBJ_MANAGER, LOG_INFO, "Waiting for %zu adopted thread(s)", all.size());
    joinAll(all);
}

size_t adoptedThreadCount() {
    std::lock_guard<std::mutex> l(listLock());
    return list().size();
}

}  // namespace ryn
