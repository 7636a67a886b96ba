// One line of figures for the test log: what moved and how long it took.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace stacke2e {

inline void report(const char *what, size_t bytes, std::chrono::steady_clock::time_point begin) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("[ info ] %s: %zu bytes in %.2f s\n", what, bytes, s);
}

}  // namespace stacke2e
