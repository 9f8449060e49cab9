// Cost of one update, per path and interface. Updates of one filter form a chain (each needs
// the quaternion the last one stored), so these measure latency, not throughput.
//
// Counters: ns_per_update, and cycles_per_update from a calibration in the same run: a chain of
// dependent single-precision additions, whose latency (3 cycles on this machine's core) sets
// the length of a cycle, since the performance counters are not available here.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"
#include "measure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace {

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

// The robust layer at its defaults, every feature on (the table's readings: no rest, so the
// motion paths run: strapdown, low-pass, bias measurements, the field's tests), or on its
// plain path (inertial off: the plain filter on the rest-corrected gyroscope).
// At the default 512 Hz, or at 100 Hz (a period of 0.01 s), where every update makes the whole
// correction (at 512 Hz every other one does).
template <bool NineAxis, bool Inertial = true, bool Slow = false>
void viaRobust(benchmark::State& state, const std::array<Sample, tableSize>& table) {
    quarvel::RobustFilter f;
    f.settings.inertial = Inertial;
    if constexpr (Slow) {
        f.filter.period = 0.01f;
    }
    measure(state, table, [&f](const Sample& s) {
        if constexpr (NineAxis) {
            f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
        } else {
            f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
        }
    });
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
    benchmark::RegisterBenchmark("Robust_SixAxis", viaRobust<false>, moving)->Apply(configure);
    benchmark::RegisterBenchmark("Robust_NineAxis", viaRobust<true>, moving)->Apply(configure);
    benchmark::RegisterBenchmark("Robust_SixAxis_100Hz", viaRobust<false, true, true>, moving)
        ->Apply(configure);
    benchmark::RegisterBenchmark("Robust_NineAxis_100Hz", viaRobust<true, true, true>, moving)
        ->Apply(configure);
    benchmark::RegisterBenchmark("Robust_NoAccelerometer", viaRobust<false>, noAccelerometer)
        ->Apply(configure);
    benchmark::RegisterBenchmark("RobustPlainPath_SixAxis", viaRobust<false, false>, moving)
        ->Apply(configure);
    benchmark::RegisterBenchmark("StoreForwarding", StoreForwarding)->Apply(configure);
    return runRegistered(argc, argv);
}
