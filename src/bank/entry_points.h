// The entry points of the bank's kernels, one per instruction set, each in its own source compiled
// for its set; the update they run is in update.h.
#ifndef QUARVEL_BANK_ENTRY_POINTS_H
#define QUARVEL_BANK_ENTRY_POINTS_H

#include <cstddef>

namespace quarvel::bank {

// Updates the first `count` filters of a bank, one sample (see runBank in update.h): channel c
// of filter i at readings[c * stride + i], read up to the end of the last group.
using Kernel = void (*)(float* state, std::size_t padded, std::size_t count, const float* readings,
                        std::size_t stride, float* work, unsigned char* special, bool nine);

// Rows of `width` floats (filter i's at rows + i * width) for filters 0..count-1 to one array
// per channel (channel c of filter i at soa[c * padded + i]). Null: the plain loop does it.
using Transpose = void (*)(const float* rows, std::size_t count, int width, std::size_t padded,
                           float* soa);

struct KernelInfo {
    Kernel run;
    int lanes; // a group's
    Transpose transpose = nullptr;
};

// The plain loop, for filters first..count-1.
inline void transposeRows(const float* rows, std::size_t first, std::size_t count, int width,
                          std::size_t padded, float* soa) {
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t i = first; i < count; ++i) {
        for (std::size_t c = 0; c < w; ++c) {
            soa[c * padded + i] = rows[i * w + c];
        }
    }
}

#if defined(QUARVEL_BANK_X86)
KernelInfo sse2Kernel();
KernelInfo avx2Kernel();
KernelInfo avx512Kernel();
#endif
#if defined(QUARVEL_BANK_NEON)
KernelInfo neonKernel();
#endif

// Lanes of the widest kernel: banks are padded to a multiple of it.
constexpr std::size_t maxLanes = 32;

} // namespace quarvel::bank

#endif // QUARVEL_BANK_ENTRY_POINTS_H
