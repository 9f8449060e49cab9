// Throughput of a FilterBank against one quarvel::Filter in the same run, with the same
// calibration (measure.h), under each instruction set this machine runs.
//
// Counters, per filter update: cycles (the bank's), single_cycles (one Filter's, same table),
// speedup (single_cycles / cycles), and bound: the multiplies of one update (counted by running
// the kernel on a counting type) divided by the lanes of multiplies the machine retires per
// cycle with that instruction set (measured here on independent chains); vs_bound is
// cycles / bound. fp_lanes: lanes of multiplies and additions together a cycle, 32 with AVX2
// on a core to itself, fewer while the core's other thread is busy (see lanesPerCycle).
#include "QuarvelAHRSBank.h"
#include "bank/update.h"
#include "bank_data.h"
#include "measure.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One lane, every multiply counted.
struct CountingIsa {
    using F = float;
    using M = bool;
    static constexpr int width = 1;
    static inline long multiplies = 0;
    static F set1(float x) { return x; }
    static F load(const float* p) { return *p; }
    static void store(float* p, F v) { *p = v; }
    static F add(F a, F b) { return a + b; }
    static F sub(F a, F b) { return a - b; }
    static F mul(F a, F b) {
        ++multiplies;
        return a * b;
    }
    static F neg(F a) { return -a; }
    static F sqrt(F a) { return std::sqrt(a); }
    static F magic(F x) {
        std::uint32_t i;
        std::memcpy(&i, &x, sizeof i);
        i = 0x5f3759dfu - (i >> 1);
        std::memcpy(&x, &i, sizeof i);
        return x;
    }
    static M equal(F a, F b) { return a == b; }
    static M lessEqual(F a, F b) { return a <= b; }
    static M allTrue() { return true; }
    static M both(M a, M b) { return a && b; }
    static M either(M a, M b) { return a || b; }
    static M butNot(M a, M b) { return a && !b; }
    static F select(M m, F a, F b) { return m ? a : b; }
    static bool any(M m) { return m; }
};

long multipliesPerUpdate(bool nine) {
    const Sample& s = moving[0];
    float state[6] = {1.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.002f};
    const float readings[9] = {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1],
                               s.a[2], s.m[0], s.m[1], s.m[2]};
    CountingIsa::multiplies = 0;
    quarvel::bank::generalGroup<quarvel::bank::Lanes<CountingIsa, 1>>(state, 1, 0, readings, 1,
                                                                      nine);
    return CountingIsa::multiplies;
}

// Twelve independent chains of vector operations, `rounds` long: all multiplies, or (mixed)
// six of multiplies and six of additions. Inlined into a function compiled for the target.
typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

template <class V> [[gnu::always_inline]] inline void chains(long rounds, bool mixed) {
    float start = 1.0f; // unknown to the compiler, which would otherwise fold the additions
    benchmark::DoNotOptimize(start);
    V x[12];
    for (int k = 0; k < 12; ++k)
        x[k] = V{} + (start + static_cast<float>(k));
    for (long r = 0; r < rounds; ++r)
        for (int k = 0; k < 12; ++k)
            x[k] = mixed && k >= 6 ? x[k] + 1e-20f : x[k] * 0.9999999f;
    for (int k = 0; k < 12; ++k)
        benchmark::DoNotOptimize(x[k]);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void chains512(long rounds, bool mixed) {
    chains<Floats16>(rounds, mixed);
}
__attribute__((target("avx2"))) void chains256(long rounds, bool mixed) {
    chains<Floats8>(rounds, mixed);
}
void chains128(long rounds, bool mixed) {
    chains<Floats4>(rounds, mixed);
}
#endif

// Lanes a cycle of multiplies (mixed: of multiplies and additions together) with an
// instruction set, 0 where not measured, against its own calibration. While the core's other
// thread is busy the multiply rate barely moves (14 to 16 AVX2 lanes here) but the mixed rate,
// 32 on a core to itself, drops to some 19 to 21: the two threads share the issue of
// floating-point operations, which the bank needs and the single filter's chain does not. So
// the bank measures both in each of its iterations, beside itself.
double lanesPerCycle(quarvel::BankIsa isa, bool mixed) {
    constexpr long rounds = 1 << 16;
    void (*step)(long, bool) = nullptr;
    int lanes = 0;
#if defined(__x86_64__)
    if (isa == quarvel::BankIsa::sse2)
        step = chains128, lanes = 4;
    if (isa == quarvel::BankIsa::avx2)
        step = chains256, lanes = 8;
    if (isa == quarvel::BankIsa::avx512)
        step = chains512, lanes = 16;
#endif
    if (step == nullptr)
        return 0.0;
    const double perCycle = secondsPerCycle();
    const auto start = std::chrono::steady_clock::now();
    step(rounds, mixed);
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    return 12.0 * static_cast<double>(rounds) * lanes / t.count() * perCycle;
}

// Rows of nine (or six) per filter, transposed by the bank; with channels, one array per
// channel read where it is (updateChannels), as the single filter reads its table; shared, one
// reading for every filter a sample, the single filter's table itself, in one processSeries
// call that writes the quaternions after each sample (as Python's FilterBank.process on (T, 3)
// arrays).
enum class Input { rows, channels, shared };

void Bank(benchmark::State& state, quarvel::BankIsa isa, bool nine, Input input) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t steps = 64;
    const std::size_t width = nine ? 9 : 6;
    const Floats rows = bankRows(n, steps, nine);
    const Floats soa = bankChannels(rows, n, steps, nine);
    quarvel::setBankIsa(isa);
    quarvel::FilterBank bank(n);
    const auto sensor = [](const float* first) {
        return quarvel::SeriesInput{first, static_cast<std::ptrdiff_t>(sizeof(Sample)), 0,
                                    sizeof(float), false};
    };
    const quarvel::SeriesInput gyr = sensor(moving[0].g), acc = sensor(moving[0].a),
                               mag = sensor(moving[0].m);
    Floats out(input == Input::shared ? steps * n * 4 : 0);
    quarvel::Filter single;
    std::vector<double> cycles, singleCycles, bounds, ratios, fpLanes;
    const auto multiplies = static_cast<double>(multipliesPerUpdate(nine));
    for (auto _ : state) {
        const double lanes = lanesPerCycle(isa, false), mixed = lanesPerCycle(isa, true);
        double perCycle = secondsPerCycle();
        auto start = std::chrono::steady_clock::now();
        if (input == Input::shared) {
            bank.processSeries(gyr, acc, nine ? &mag : nullptr, steps, out.data());
        }
        for (std::size_t t = 0; input != Input::shared && t < steps; ++t) {
            if (input == Input::channels) {
                bank.updateChannels(&soa[t * width * n], n, static_cast<int>(width));
            } else {
                nine ? bank.update(&rows[t * n * 9]) : bank.updateIMU(&rows[t * n * 6]);
            }
        }
        std::chrono::duration<double> pass = std::chrono::steady_clock::now() - start;
        cycles.push_back(pass.count() / perCycle / static_cast<double>(steps * n));
        perCycle = secondsPerCycle();
        start = std::chrono::steady_clock::now();
        for (const Sample& s : moving) {
            nine ? single.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                                 s.m[2])
                 : single.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
        }
        pass = std::chrono::steady_clock::now() - start;
        singleCycles.push_back(pass.count() / perCycle / tableSize);
        if (lanes > 0.0) {
            bounds.push_back(multiplies / lanes);
            ratios.push_back(cycles.back() / bounds.back());
            fpLanes.push_back(mixed);
        }
    }
    benchmark::DoNotOptimize(bank);
    benchmark::DoNotOptimize(single);
    const double c = median(cycles), sc = median(singleCycles);
    state.counters["cycles"] = c;
    state.counters["single_cycles"] = sc;
    state.counters["speedup"] = sc / c;
    if (!bounds.empty()) {
        state.counters["bound"] = median(bounds);
        state.counters["vs_bound"] = median(ratios);
        state.counters["fp_lanes"] = median(fpLanes);
    }
}

// The cost of turning rows of nine into one array per channel, alone: a bank step's share.
void Transpose(benchmark::State& state) {
    constexpr std::size_t n = 32, lanes = 32;
    const Floats rows = bankRows(n, 1, true);
    std::vector<float> soa(9 * lanes);
    std::vector<double> cycles;
    for (auto _ : state) {
        const double perCycle = secondsPerCycle();
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 256; ++k) {
            for (std::size_t l = 0; l < n; ++l) {
                for (std::size_t ch = 0; ch < 9; ++ch) {
                    soa[ch * lanes + l] = rows[l * 9 + ch];
                }
            }
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> pass = std::chrono::steady_clock::now() - start;
        cycles.push_back(pass.count() / perCycle / (256.0 * n));
    }
    state.counters["cycles_per_filter"] = median(cycles);
}

} // namespace

int main(int argc, char** argv) {
    std::printf("multiplies per update: six-axis %ld, nine-axis %ld\n", multipliesPerUpdate(false),
                multipliesPerUpdate(true));
    for (quarvel::BankIsa isa : quarvel::supportedBankIsas()) {
        std::vector<double> multiplies, mixed;
        for (int i = 0; i < 9; ++i) {
            multiplies.push_back(lanesPerCycle(isa, false));
            mixed.push_back(lanesPerCycle(isa, true));
        }
        if (const double lanes = median(multiplies); lanes > 0.0) {
            std::printf("%s: %.1f multiply lanes, %.1f of multiplies and additions a cycle "
                        "(medians of 9 probes)\n",
                        quarvel::bankIsaName(isa), lanes, median(mixed));
        }
        for (bool nine : {false, true}) {
            for (Input input : {Input::rows, Input::channels, Input::shared}) {
                const char* kind = input == Input::rows       ? "_Rows"
                                   : input == Input::channels ? "_Channels"
                                                              : "_Shared";
                const std::string name = std::string("Bank_") + quarvel::bankIsaName(isa)
                                         + (nine ? "_NineAxis" : "_SixAxis") + kind;
                benchmark::RegisterBenchmark(name.c_str(), Bank, isa, nine, input)
                    ->Arg(16)
                    ->Arg(32)
                    ->Arg(256)
                    ->Apply(configure);
            }
        }
    }
    benchmark::RegisterBenchmark("Transpose", Transpose)->Apply(configure);
    return runRegistered(argc, argv);
}
