#include "service/adopted_threads.h"

#include "service/log.h"
#include "service/primitives.h"

#include <utility>
#include <vector>

namespace ryn {

namespace {

struct Adopted {
    pthread_t thread;
    std::function<bool()> finished;
};

// Constant-initialised, without static destructors: the unload hook joins
// through them, possibly after this library's static destructors have run.
// The list is made on first use and freed by releaseAdoptedThreadList.
constinit ImmortalMutex g_listLock;
std::vector<Adopted> *g_list RYN_GUARDED_BY(g_listLock.m) = nullptr;
Mutex &listLock() RYN_RETURN_CAPABILITY(g_listLock.m) { return g_listLock.m; }

std::vector<Adopted> &list() RYN_REQUIRES(g_listLock.m) {
    if (!g_list) g_list = new std::vector<Adopted>;
    return *g_list;
}

// Detaches the entries to join (all, or the finished ones) from the list;
// they are joined outside the lock.
std::vector<Adopted> take(bool all) {
    AutoLock l(listLock());
    std::vector<Adopted> out;
    if (!g_list) return out;
    auto &v = *g_list;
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

// false when one of them is the calling thread (an unload from inside a
// callback): it cannot wait for itself, so it is detached and ends by itself.
bool joinAll(std::vector<Adopted> &threads) {
    bool all = true;
    for (Adopted &a : threads) {
        if (pthread_equal(a.thread, pthread_self())) {
            pthread_detach(a.thread);
            all = false;
        } else {
            pthread_join(a.thread, nullptr);
        }
    }
    return all;
}

}  // namespace

void adoptThread(pthread_t thread, std::function<bool()> finished, const char *what) {
    RYN_LOG(OBJ_MANAGER, LOG_WARNING, "%s still busy: it finishes on its own and is joined later", what);
    {
        AutoLock l(listLock());
        list().push_back({thread, std::move(finished)});
    }
    reapAdoptedThreads();
}

void reapAdoptedThreads() {
    std::vector<Adopted> done = take(false);
    joinAll(done);
}

bool joinAdoptedThreads() {
    std::vector<Adopted> all = take(true);
    if (!all.empty()) RYN_LOG(OBJ_MANAGER, LOG_INFO, "Waiting for %zu adopted thread(s)", all.size());
    return joinAll(all);
}

size_t adoptedThreadCount() {
    AutoLock l(listLock());
    return g_list ? g_list->size() : 0;
}

void releaseAdoptedThreadList() {
    AutoLock l(listLock());
    if (g_list && g_list->empty()) {
        delete g_list;
        g_list = nullptr;
    }
}

}  // namespace ryn
