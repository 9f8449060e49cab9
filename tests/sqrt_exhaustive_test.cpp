// The field magnitude takes the single-precision square root. Rounding the double square root
// of a float to float gives the same bits (53 >= 2*24 + 2 makes the double rounding harmless);
// this checks it on every non-negative float, all 2^31 bit patterns, NaNs included.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

int main() {
    std::uint64_t mismatches = 0;
    std::uint32_t first = 0;
    for (std::uint64_t i = 0; i <= 0x7fffffffu; ++i) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(i));
        const float single = std::sqrt(x);
        // Through a volatile, or the compiler rewrites (float)sqrt((double)x) as sqrtf(x) by
        // the very identity under test.
        volatile double wide = static_cast<double>(x);
        const float viaDouble = static_cast<float>(std::sqrt(wide));
        if (std::bit_cast<std::uint32_t>(single) != std::bit_cast<std::uint32_t>(viaDouble)) {
            if (mismatches++ == 0) {
                first = static_cast<std::uint32_t>(i);
            }
        }
    }
    if (mismatches != 0) {
        std::printf("%llu inputs differ, the first 0x%08x\n",
                    static_cast<unsigned long long>(mismatches), static_cast<unsigned>(first));
        return 1;
    }
    std::printf("sqrtf equals the rounded double sqrt on all 2147483648 non-negative floats\n");
    return 0;
}
