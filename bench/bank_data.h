// The bank benchmarks' readings: each lane its own stretch of the benchmark table, in rows or
// one array per channel, on cache-line boundaries as the bank's own arrays are.
#pragma once

#include "QuarvelAHRSBank.h"
#include "measure.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

using Floats = std::vector<float, quarvel::CacheLineAllocator<float>>;

// Each lane reads its own stretch of the table.
Floats bankRows(std::size_t n, std::size_t steps, bool nine) {
    const std::size_t width = nine ? 9 : 6;
    Floats rows(steps * n * width);
    for (std::size_t t = 0; t < steps; ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            const Sample& s = moving[(t + 37 * i) % tableSize];
            float* r = &rows[(t * n + i) * width];
            const float v[9] = {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1],
                                s.a[2], s.m[0], s.m[1], s.m[2]};
            std::copy(v, v + width, r);
        }
    }
    return rows;
}

// The same readings one array per channel and sample: [t][channel][filter].
Floats bankChannels(const Floats& rows, std::size_t n, std::size_t steps, bool nine) {
    const std::size_t width = nine ? 9 : 6;
    Floats soa(rows.size());
    for (std::size_t t = 0; t < steps; ++t)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < width; ++c)
                soa[(t * width + c) * n + i] = rows[(t * n + i) * width + c];
    return soa;
}

} // namespace
