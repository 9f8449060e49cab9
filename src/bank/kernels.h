// The bank's per-instruction-set kernels, each in its own source compiled for its set.
#ifndef QUARVEL_BANK_KERNELS_H
#define QUARVEL_BANK_KERNELS_H

#include <cstddef>

namespace quarvel::bank {

// Updates the first `count` filters of a bank, one sample (see runBank in kernel.h).
using Kernel = void (*)(float* state, std::size_t padded, std::size_t count, const float* readings,
                        float* work, unsigned char* special, bool nine);

struct KernelInfo {
    Kernel run;
    int lanes; // a group's
};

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

#endif // QUARVEL_BANK_KERNELS_H
