// Throughput of a FilterBank against one quarvel::Filter in the same run, with the same
// calibration (measure.h), under each instruction set this machine runs.
//
// Counters, per filter update: cycles (the bank's), single_cycles (one Filter's, same table),
// speedup (single_cycles / cycles), and bound: the multiplies of one update (counted by running
// the kernel on a counting type) divided by the lanes of multiplies the machine retires per
// cycle with that instruction set (measured here on independent chains); vs_bound is
// cycles / bound.
#include "QuarvelAHRSBank.h"
#include "bank/kernel.h"
#include "measure.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    quarvel::bank::generalGroup<quarvel::bank::Lanes<CountingIsa, 1>>(state, 1, 0, readings, nine);
    return CountingIsa::multiplies;
}

// Lanes of multiplies retired per second: twelve independent chains of vector multiplies.
template <class Step> double multiplyRate(Step step, int lanes) {
    constexpr long rounds = 1 << 16;
    const auto start = std::chrono::steady_clock::now();
    step(rounds);
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    return 12.0 * static_cast<double>(rounds) * lanes / t.count();
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void multiplies512(long rounds) {
    __m512 x[12];
    for (auto& v : x)
        v = _mm512_set1_ps(1.0f);
    const __m512 c = _mm512_set1_ps(0.9999999f);
    for (long r = 0; r < rounds; ++r)
        for (auto& v : x)
            v = _mm512_mul_ps(v, c);
    for (auto& v : x)
        benchmark::DoNotOptimize(v);
}
__attribute__((target("avx2"))) void multiplies256(long rounds) {
    __m256 x[12];
    for (auto& v : x)
        v = _mm256_set1_ps(1.0f);
    const __m256 c = _mm256_set1_ps(0.9999999f);
    for (long r = 0; r < rounds; ++r)
        for (auto& v : x)
            v = _mm256_mul_ps(v, c);
    for (auto& v : x)
        benchmark::DoNotOptimize(v);
}
void multiplies128(long rounds) {
    __m128 x[12];
    for (auto& v : x)
        v = _mm_set1_ps(1.0f);
    const __m128 c = _mm_set1_ps(0.9999999f);
    for (long r = 0; r < rounds; ++r)
        for (auto& v : x)
            v = _mm_mul_ps(v, c);
    for (auto& v : x)
        benchmark::DoNotOptimize(v);
}
#endif

// Multiply lanes per cycle with an instruction set (0 where not measured), one probe against
// its own calibration. It moves with the machine's load (the other thread of the core takes
// the same pipes): from 9.8 to 15.8 lanes a cycle for AVX2 on this machine, 16 the core's own.
// So the bank measures it in each of its iterations, beside itself.
double multiplyLanesPerCycle(quarvel::BankIsa isa) {
    const double perCycle = secondsPerCycle();
    double rate = 0.0;
#if defined(__x86_64__)
    if (isa == quarvel::BankIsa::sse2)
        rate = multiplyRate(multiplies128, 4);
    if (isa == quarvel::BankIsa::avx2)
        rate = multiplyRate(multiplies256, 8);
    if (isa == quarvel::BankIsa::avx512)
        rate = multiplyRate(multiplies512, 16);
#endif
    return rate * perCycle;
}

// Each lane reads its own stretch of the table.
std::vector<float> bankRows(std::size_t n, std::size_t steps, bool nine) {
    const std::size_t width = nine ? 9 : 6;
    std::vector<float> rows(steps * n * width);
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
std::vector<float> bankChannels(const std::vector<float>& rows, std::size_t n, std::size_t steps,
                                bool nine) {
    const std::size_t width = nine ? 9 : 6;
    std::vector<float> soa(rows.size());
    for (std::size_t t = 0; t < steps; ++t)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < width; ++c)
                soa[(t * width + c) * n + i] = rows[(t * n + i) * width + c];
    return soa;
}

// Rows of nine (or six) per filter, transposed by the bank; or, with channels, the readings
// copied as one array per channel into the bank's input (no transpose).
void Bank(benchmark::State& state, quarvel::BankIsa isa, bool nine, bool channels) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t steps = 64;
    const std::size_t width = nine ? 9 : 6;
    const std::vector<float> rows = bankRows(n, steps, nine);
    const std::vector<float> soa = bankChannels(rows, n, steps, nine);
    quarvel::setBankIsa(isa);
    quarvel::FilterBank bank(n);
    quarvel::Filter single;
    std::vector<double> cycles, singleCycles, bounds, ratios;
    const auto multiplies = static_cast<double>(multipliesPerUpdate(nine));
    for (auto _ : state) {
        const double lanes = multiplyLanesPerCycle(isa);
        double perCycle = secondsPerCycle();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t t = 0; t < steps; ++t) {
            if (channels) {
                for (std::size_t c = 0; c < width; ++c) {
                    const float* from = &soa[(t * width + c) * n];
                    std::copy(from, from + n, bank.input(static_cast<int>(c)));
                }
                bank.updateInput(static_cast<int>(width));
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
    }
}

// The cost of turning rows of nine into one array per channel, alone: a bank step's share.
void Transpose(benchmark::State& state) {
    constexpr std::size_t n = 32, lanes = 32;
    const std::vector<float> rows = bankRows(n, 1, true);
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
        std::vector<double> probes;
        for (int i = 0; i < 9; ++i)
            probes.push_back(multiplyLanesPerCycle(isa));
        if (const double lanes = median(probes); lanes > 0.0) {
            std::printf("%s: %.1f multiply lanes per cycle (median of 9 probes)\n",
                        quarvel::bankIsaName(isa), lanes);
        }
        for (bool nine : {false, true}) {
            for (bool channels : {false, true}) {
                const std::string name = std::string("Bank_") + quarvel::bankIsaName(isa)
                                         + (nine ? "_NineAxis" : "_SixAxis")
                                         + (channels ? "_Channels" : "_Rows");
                benchmark::RegisterBenchmark(name.c_str(), Bank, isa, nine, channels)
                    ->Arg(32)
                    ->Arg(256)
                    ->Apply(configure);
            }
        }
    }
    benchmark::RegisterBenchmark("Transpose", Transpose)->Apply(configure);
    return runRegistered(argc, argv);
}
