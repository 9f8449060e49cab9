// Two builds of the bank's AVX2 kernel timed alternately in one process: `a`, the kernel as it
// stands, and `b`, the source named at configure time (-DQUARVEL_BANK_AB_SOURCE=path/avx2.cpp,
// whose update.h beside it is the one it includes; by default the same file, which gives the
// baseline of the method). On a machine whose cores are shared, two timings taken apart differ
// by a third; a ratio of runs taken next to each other does not.
//
// Each run: 64 steps of 256 filters (or as many as the first argument says, a multiple of
// eight), readings read in place from the benchmark table, as bench_bank's channel case.
// Printed per path: whether b gives a's bits, the medians of each in cycles (median time over
// median calibration), and the median and quartiles of 400 ratios b / a of adjacent runs'
// times, the order swapped every pair.
#include "bank/entry_points.h"
#include "bank_data.h"
#include "measure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Both sides keep the kernel's signature; each is its own namespace (see bench/CMakeLists.txt).
namespace quarvel_a::bank {
quarvel::bank::KernelInfo avx2Kernel();
}
namespace quarvel_b::bank {
quarvel::bank::KernelInfo avx2Kernel();
}

namespace {

constexpr std::size_t steps = 64;

struct Bench {
    std::size_t filters;
    bool nine;
    Floats readings = bankChannels(bankRows(filters, steps, nine), filters, steps, nine);
    Floats start = Floats(6 * filters), state = Floats(6 * filters), work = Floats(8 * filters);
    std::vector<unsigned char> special = std::vector<unsigned char>(filters);

    Bench(std::size_t n, bool withField) : filters(n), nine(withField) {
        quarvel::FilterBank bank(filters);
        for (std::size_t i = 0; i < filters; ++i) {
            const quarvel::Quaternion q = bank.q(i);
            const float s[6] = {q.q0, q.q1, q.q2, q.q3, bank.beta(i), bank.period(i)};
            for (std::size_t c = 0; c < 6; ++c) {
                start[c * filters + i] = s[c];
            }
        }
    }

    // Seconds a filter update.
    double run(quarvel::bank::Kernel kernel) {
        std::copy(start.begin(), start.end(), state.begin());
        const std::size_t width = nine ? 9 : 6;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t t = 0; t < steps; ++t) {
            kernel(state.data(), filters, filters, &readings[t * width * filters], filters,
                   work.data(), special.data(), nine);
        }
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        return d.count() / static_cast<double>(steps * filters);
    }
};

double quantile(std::vector<double> v, double q) {
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[static_cast<std::size_t>(k)];
}

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    if (n <= 0 || n % 8 != 0) {
        std::fprintf(stderr, "bank_ab: the bank's size must be a positive multiple of 8\n");
        return 2;
    }
    if (!quarvel::setBankIsa(quarvel::BankIsa::avx2)) {
        std::fprintf(stderr, "bank_ab: this machine does not run AVX2\n");
        return 1;
    }
    const quarvel::bank::Kernel a = quarvel_a::bank::avx2Kernel().run;
    const quarvel::bank::Kernel b = quarvel_b::bank::avx2Kernel().run;
    for (bool nine : {false, true}) {
        Bench bench(static_cast<std::size_t>(n), nine);
        bench.run(a);
        const Floats afterA = bench.state;
        bench.run(b);
        const bool same =
            std::memcmp(afterA.data(), bench.state.data(), afterA.size() * sizeof(float)) == 0;
        // The ratios from the times alone: a calibration of its own beside each run would add
        // its noise to them.
        std::vector<double> ta, tb, ratio, perCycle;
        for (int i = 0; i < 400; ++i) {
            perCycle.push_back(secondsPerCycle());
            double x = 0.0, y = 0.0;
            if (i % 2 == 0) {
                x = bench.run(a);
                y = bench.run(b);
            } else {
                y = bench.run(b);
                x = bench.run(a);
            }
            ta.push_back(x);
            tb.push_back(y);
            ratio.push_back(y / x);
        }
        std::printf("%s: bits %s; a %.2f, b %.2f cycles a filter; b / a %.3f [%.3f, %.3f]\n",
                    nine ? "nine-axis" : "six-axis", same ? "the same" : "DIFFER",
                    quantile(ta, 0.5) / quantile(perCycle, 0.5),
                    quantile(tb, 0.5) / quantile(perCycle, 0.5), quantile(ratio, 0.5),
                    quantile(ratio, 0.25), quantile(ratio, 0.75));
    }
    return 0;
}
