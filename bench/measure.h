// What the benchmarks share: a table of varied samples, and time measured in cycles from a
// calibration taken beside every pass.
#pragma once

#include "sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

struct Sample {
    float g[3], a[3], m[3];
};

constexpr std::size_t tableSize = 1024; // a power of two

// A body tumbling about a slowly wandering axis, with sensor noise; varied enough that no
// branch or value is predictable from the last.
std::array<Sample, tableSize> makeTable(bool withAccelerometer) {
    std::array<Sample, tableSize> t{};
    sim::Quat q = sim::fromYawPitchRoll(0.3, -0.2, 0.1);
    unsigned seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xffff) / 65536.0 - 0.5;
    };
    for (std::size_t i = 0; i < tableSize; ++i) {
        const double k = static_cast<double>(i);
        const sim::Vec w{2.0 * std::sin(k * 0.011), 1.5 * std::cos(k * 0.007), 0.8};
        q = sim::mul(q, sim::axisAngle(w, std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z) / 512.0));
        const sim::Reading r = sim::readingAt(q);
        Sample& s = t[i];
        s.g[0] = static_cast<float>(w.x + 0.01 * noise());
        s.g[1] = static_cast<float>(w.y + 0.01 * noise());
        s.g[2] = static_cast<float>(w.z + 0.01 * noise());
        const float acc[3] = {r.ax, r.ay, r.az}, mag[3] = {r.mx, r.my, r.mz};
        for (int j = 0; j < 3; ++j) {
            s.a[j] = withAccelerometer ? acc[j] + static_cast<float>(0.05 * noise()) : 0.0f;
            s.m[j] = mag[j] + static_cast<float>(0.5 * noise());
        }
    }
    return t;
}

const std::array<Sample, tableSize> moving = makeTable(true);
const std::array<Sample, tableSize> noAccelerometer = makeTable(false);

// Seconds per cycle, now: the time of a chain of dependent additions of known latency. The
// clock of a shared core moves with its neighbours' load, so every pass over the table is timed
// right after a calibration of its own (some 8 us long, against a pass of 25 to 75 us).
constexpr double addLatencyCycles = 3.0;

double secondsPerCycle() {
    float x = 1.0f;
    const float y = 1e-7f;
    constexpr int n = 1 << 13;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        x = x + y;
        // Keeps each addition in a register and in order: no unrolling into parallel sums.
        asm volatile("" : "+x"(x));
    }
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(x);
    return s.count() / n / addLatencyCycles;
}

inline double median(std::vector<double>& v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

// One benchmark iteration is one pass over the table; the counters are per update. Cycles are
// the median over the passes of (pass time / its calibration), so that a pass interrupted or
// clocked differently from its calibration does not move the figure.
template <class Step>
void measure(benchmark::State& state, const std::array<Sample, tableSize>& table, Step step) {
    std::vector<double> cycles;
    cycles.reserve(1 << 16);
    double seconds = 0.0;
    for (auto _ : state) {
        const double perCycle = secondsPerCycle();
        const auto start = std::chrono::steady_clock::now();
        for (const Sample& s : table) {
            step(s);
        }
        const std::chrono::duration<double> pass = std::chrono::steady_clock::now() - start;
        seconds += pass.count();
        if (cycles.size() < cycles.capacity()) {
            cycles.push_back(pass.count() / perCycle / tableSize);
        }
    }
    const double middle = cycles.empty() ? 0.0 : median(cycles);
    const double updates = static_cast<double>(state.iterations()) * tableSize;
    state.counters["ns_per_update"] = seconds / updates * 1e9;
    state.counters["cycles_per_update"] = middle;
}

// This machine shares its cores: the least of several runs is the undisturbed figure.
inline void configure(benchmark::internal::Benchmark* b) {
    b->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Runs what main registered, with Google Benchmark's own command line.
inline int runRegistered(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace
