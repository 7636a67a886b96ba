/*
 * Keeps a fixed table of background callbacks under one mutex. addwattcpd fills the lowest empty
 * slot and points wattcpd at dowattcpd. delwattcpd empties a slot. dowattcpd runs a snapshot of
 * the table. lastd, one past the highest slot in use, bounds every scan.
 */
#include "stack/background.h"

#include "service/primitives.h"

#include <array>

// Set to dowattcpd by any non-null addwattcpd, even one that finds the table full.
void (*volatile wattcpd)() = nullptr;

namespace {
Mutex g_mutex;
std::array<BackgroundFn, kBackgroundSlots> backd RYN_GUARDED_BY(g_mutex){};
int lastd RYN_GUARDED_BY(g_mutex) = 0;
}  // namespace

// Returns -1 for a null function or a full table; adding the same function twice fills two slots,
// and one delwattcpd empties only the lower one.
int addwattcpd(BackgroundFn fn) {
    if (fn == nullptr) return -1;
    AutoLock lock(g_mutex);
    wattcpd = dowattcpd;
    for (int i = 0; i < kBackgroundSlots; ++i) {
        if (backd[i] == nullptr) {
            backd[i] = fn;
            if (i + 1 > lastd) lastd = i + 1;
            return 0;
        }
    }
    return -1;
}

void delwattcpd(BackgroundFn fn) {
    if (fn == nullptr) return;
    AutoLock lock(g_mutex);
    for (int i = 0; i < lastd; ++i) {
        if (backd[i] != fn) continue;
        backd[i] = nullptr;
        // One past the highest filled slot above the emptied one, or one past
        // the emptied slot when none above it is filled.
        int newLast = i + 1;
        for (int j = lastd - 1; j > i; --j) {
            if (backd[j] != nullptr) {
                newLast = j + 1;
                break;
            }
        }
        lastd = newLast;
        return;
    }
}

void dowattcpd() {
    // Copying under the lock and calling outside it lets a callback call addwattcpd or delwattcpd,
    // which take g_mutex; a callback just removed may still run once from the snapshot.
    std::array<BackgroundFn, kBackgroundSlots> copy;
    int last;
    {
        AutoLock lock(g_mutex);
        copy = backd;
        last = lastd;
    }
    for (int i = 0; i < last; ++i)
        if (copy[i] != nullptr) copy[i]();
}

void backgroundon() {}
void backgroundoff() {}
void backgroundfn(BackgroundFn) {}

namespace ryn::stack {
int backgroundLastSlot() {
    AutoLock lock(g_mutex);
    return lastd;
}
void resetBackgroundForTesting() {
    AutoLock lock(g_mutex);
    backd.fill(nullptr);
    lastd = 0;
}
}  // namespace ryn::stack
