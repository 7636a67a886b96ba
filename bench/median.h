// Medians of a benchmark's rounds: a single run on a shared machine says
// little, the middle of a few says more.
#pragma once

#include <algorithm>
#include <vector>

namespace benchfig {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The round of median goodput (`rate()`). A failed round (`ok` false)
// stands for all: a figure is not made of the rounds that happened to work.
template <class Figure>
Figure medianByRate(std::vector<Figure> v) {
    for (const Figure &f : v)
        if (!f.ok) return f;
    std::sort(v.begin(), v.end(), [](const Figure &a, const Figure &b) { return a.rate() < b.rate(); });
    return v[v.size() / 2];
}

}  // namespace benchfig
