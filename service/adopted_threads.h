// Threads whose owner had to go before they ended, and who joins them.
//
// A stop must be prompt even while an application callback runs on the
// services receive thread, and a callback cannot be interrupted. So the
// owner (Com) waits for that thread only briefly and then hands it over
// here; from then on the thread touches only state it shares by reference
// count, and it ends by itself once the callback returns.
//
// Adopted threads are joined: those already finished at every adoptThread,
// reapAdoptedThreads (start and stop of the service call it) and
// joinAdoptedThreads; the rest by joinAdoptedThreads, which waits, when the
// library unloads (the thread still runs this library's code). Any thread
// may call these; one internal lock guards the list.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace ryn {

// Takes over the joining of `thread`. `finished` answers, from any thread
// and without blocking, whether it has returned from its body (or is about
// to: nothing it does after may wait).
void adoptThread(pthread_t thread, std::function<bool()> finished, const char *what);
// Joins the adopted threads that have finished; never waits for the others.
void reapAdoptedThreads();
// Joins every adopted thread, waiting for those still running. false when
// the caller is one of them: that one is detached and still runs.
bool joinAdoptedThreads();
// Adopted threads not joined yet.
size_t adoptedThreadCount();
// Frees the list when nothing is adopted (library unload); a later
// adoptThread makes a new one.
void releaseAdoptedThreadList();

}  // namespace ryn
