// What the file sharing callbacks deliver, collected for tests: each
// callback pushes into its inbox (callbacks run on the library's workers),
// the test waits for the next item with a deadline. Lists are copied and
// the library's allocations freed as an application must.
#pragma once

#include "ryn_filesharing.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace sharingtest {

using namespace std::chrono_literals;

template <typename T>
class Inbox {
public:
    void push(T v) {
        std::lock_guard<std::mutex> l(m_);
        q_.push_back(std::move(v));
        cv_.notify_all();
    }
    std::optional<T> next(std::chrono::milliseconds limit = 60s) {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, limit, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        q_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

inline Inbox<int> g_start, g_stop, g_upload, g_download, g_delete;
struct Listing {
    std::vector<RYNFileSharingEntry> entries;
    int error;
};
inline Inbox<Listing> g_list;
inline Inbox<std::tuple<int, int, int>> g_progress;

inline void clearInboxes() {
    for (auto *inbox : {&g_start, &g_stop, &g_upload, &g_download, &g_delete}) inbox->clear();
    g_list.clear();
    g_progress.clear();
}

inline void onStart(int r) { g_start.push(r); }
inline void onStop(int r) { g_stop.push(r); }
inline void onUpload(int r) { g_upload.push(r); }
inline void onDownload(int r) { g_download.push(r); }
inline void onDelete(int r) { g_delete.push(r); }
inline void onList(RYNFileSharingEntry **entries, int count, int error) {
    Listing l{{}, error};
    for (int i = 0; i < count; ++i) {
        l.entries.push_back(*entries[i]);
        std::free(entries[i]);
    }
    std::free(entries);
    g_list.push(std::move(l));
}
inline void onProgress(int sent, int total, int error) { g_progress.push({sent, total, error}); }

inline std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

}  // namespace sharingtest
