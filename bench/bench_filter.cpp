// Cost of one update, per path and interface. Updates of one filter form a chain (each needs
// the quaternion the last one stored), so these measure latency, not throughput.
//
// Counters: ns_per_update, and cycles_per_update from a calibration in the same run: a chain of
// dependent single-precision additions, whose latency (3 cycles on this machine's core) sets
// the length of a cycle, since the performance counters are not available here.
#include "QuarvelAHRS.h"
#include "sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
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
    const auto middle = cycles.begin() + static_cast<std::ptrdiff_t>(cycles.size() / 2);
    std::nth_element(cycles.begin(), middle, cycles.end());
    const double updates = static_cast<double>(state.iterations()) * tableSize;
    state.counters["ns_per_update"] = seconds / updates * 1e9;
    state.counters["cycles_per_update"] = cycles.empty() ? 0.0 : *middle;
}

// One update through each interface; NineAxis picks the operation at compile time, so the
// timed loop holds nothing but the call.
template <bool NineAxis> void stepC(const Sample& s) {
    if constexpr (NineAxis) {
        QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
    } else {
        QuarvelAHRSupdateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
    }
}

template <bool NineAxis> void stepCpp(quarvel::Filter& f, const Sample& s) {
    if constexpr (NineAxis) {
        f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
    } else {
        f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
    }
}

template <bool NineAxis>
void viaC(benchmark::State& state, const std::array<Sample, tableSize>& table) {
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
    beta = 0.1f;
    measure(state, table, [](const Sample& s) { stepC<NineAxis>(s); });
    benchmark::DoNotOptimize(q0);
}

template <bool NineAxis>
void viaCpp(benchmark::State& state, const std::array<Sample, tableSize>& table) {
    quarvel::Filter f;
    measure(state, table, [&f](const Sample& s) { stepCpp<NineAxis>(f, s); });
    benchmark::DoNotOptimize(f);
}

// The quaternion an update stores is loaded again by the next: the store-to-load forwarding
// latency is part of every update's chain. Measured as a chain of load, add, store on one float
// in memory, less the addition's 3 cycles.
void StoreForwarding(benchmark::State& state) {
    static volatile float cell = 1.0f;
    measure(state, moving, [](const Sample&) { cell = cell + 1e-7f; });
    state.counters["forwarding_cycles"] = state.counters["cycles_per_update"] - addLatencyCycles;
}

// This machine shares its cores: the least of several runs is the undisturbed figure.
void configure(benchmark::internal::Benchmark* b) {
    b->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

} // namespace

int main(int argc, char** argv) {
    struct Path {
        const char* name;
        void (*c)(benchmark::State&, const std::array<Sample, tableSize>&);
        void (*cpp)(benchmark::State&, const std::array<Sample, tableSize>&);
        const std::array<Sample, tableSize>* table;
    };
    const Path paths[] = {
        {"SixAxis", viaC<false>, viaCpp<false>, &moving},
        {"NineAxis", viaC<true>, viaCpp<true>, &moving},
        {"NoAccelerometer", viaC<false>, viaCpp<false>, &noAccelerometer},
    };
    for (const Path& p : paths) {
        benchmark::RegisterBenchmark((std::string("C_") + p.name).c_str(), p.c, *p.table)
            ->Apply(configure);
    }
    for (const Path& p : paths) {
        benchmark::RegisterBenchmark((std::string("Cpp_") + p.name).c_str(), p.cpp, *p.table)
            ->Apply(configure);
    }
    benchmark::RegisterBenchmark("StoreForwarding", StoreForwarding)->Apply(configure);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
