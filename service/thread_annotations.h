// Thread-safety annotations that clang checks at compile time
// (-Wthread-safety, on in every clang build of our code: the "clang" preset
// and the fuzz build). Other compilers see nothing.
//
// A lock is a capability (RYN_CAPABILITY); data it protects says
// RYN_GUARDED_BY(lock); a function that needs a lock held says
// RYN_REQUIRES(lock), one that takes it itself RYN_EXCLUDES(lock). The lock
// order of docs/architecture.md is stated with RYN_ACQUIRED_BEFORE where
// both locks are visible in one place.
#pragma once

#if defined(__clang__)
#define RYN_TSA(x) __attribute__((x))
#else
#define RYN_TSA(x)
#endif

#define RYN_CAPABILITY(x) RYN_TSA(capability(x))
#define RYN_SCOPED_CAPABILITY RYN_TSA(scoped_lockable)
#define RYN_GUARDED_BY(x) RYN_TSA(guarded_by(x))
#define RYN_PT_GUARDED_BY(x) RYN_TSA(pt_guarded_by(x))
#define RYN_ACQUIRED_BEFORE(...) RYN_TSA(acquired_before(__VA_ARGS__))
#define RYN_ACQUIRED_AFTER(...) RYN_TSA(acquired_after(__VA_ARGS__))
#define RYN_REQUIRES(...) RYN_TSA(requires_capability(__VA_ARGS__))
#define RYN_ACQUIRE(...) RYN_TSA(acquire_capability(__VA_ARGS__))
#define RYN_RELEASE(...) RYN_TSA(release_capability(__VA_ARGS__))
#define RYN_TRY_ACQUIRE(...) RYN_TSA(try_acquire_capability(__VA_ARGS__))
#define RYN_EXCLUDES(...) RYN_TSA(locks_excluded(__VA_ARGS__))
#define RYN_ASSERT_CAPABILITY(x) RYN_TSA(assert_capability(x))
#define RYN_RETURN_CAPABILITY(x) RYN_TSA(lock_returned(x))
#define RYN_NO_THREAD_SAFETY_ANALYSIS RYN_TSA(no_thread_safety_analysis)
