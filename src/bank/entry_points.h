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

// The same with one reading shared by every filter: channel c at reading[c] (9 floats, or 6
// six-axis). Nothing is copied for the lanes; each is broadcast where the update reads it.
using SharedKernel = void (*)(float* state, std::size_t padded, std::size_t count,
                              const float* reading, float* work, unsigned char* special, bool nine);

// Rows of `width` floats (filter i's at rows + i * width) for filters 0..count-1 to one array
// per channel (channel c of filter i at soa[c * padded + i]). Null: the plain loop does it.
using Transpose = void (*)(const float* rows, std::size_t count, int width, std::size_t padded,
                           float* soa);

// Moving a time series in and out, lanes 0..count-1 (null: the plain loops below do it).
// Split3: rows of three floats (lane i's at rows + 3 * i) to three channel arrays. Join4: four
// channel arrays, `padded` apart (a bank's quaternions), to rows of four, streamed past the
// caches when asked (rows on a 64-byte boundary; the caller's output too large to stay in
// them; the caller then fences the stores, bank::fence). Narrow: doubles to
// floats, each rounded to nearest as a conversion to float is.
using Split3 = void (*)(const float* rows, std::size_t count, float* x, float* y, float* z);
using Join4 = void (*)(const float* soa, std::size_t padded, std::size_t count, float* rows,
                       bool stream);
using Narrow = void (*)(const double* in, std::size_t count, float* out);
// Fill: count copies of v, whole vectors stored (the kernel's loads of them then forward).
using Fill = void (*)(float v, std::size_t count, float* out);

struct Moves {
    Split3 split3 = nullptr;
    Join4 join4 = nullptr;
    Narrow narrow = nullptr;
    Fill fill = nullptr;
};

struct KernelInfo {
    Kernel run;
    int lanes; // a group's
    Transpose transpose = nullptr;
    Moves moves = {};
    SharedKernel shared = nullptr; // null: the readings are filled into channel arrays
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

// Split3 in registers: three vectors of `width` floats loaded from the rows hold channel c of
// lane k at flat position 3 k + c, that is vector (3 k + c) / width, place (3 k + c) % width;
// with width a power of two those places are distinct, so two blends and one permutation give
// each channel. The blend mask of the vector's places one channel takes.
constexpr unsigned splitMask(int width, int channel, int vector) {
    unsigned m = 0;
    for (int k = 0; k < width; ++k) {
        const int f = 3 * k + channel;
        m |= f / width == vector ? 1u << (f % width) : 0u;
    }
    return m;
}

inline void split3Rows(const float* rows, std::size_t first, std::size_t count, float* x, float* y,
                       float* z) {
    for (std::size_t i = first; i < count; ++i) {
        x[i] = rows[3 * i], y[i] = rows[3 * i + 1], z[i] = rows[3 * i + 2];
    }
}

inline void join4Rows(const float* soa, std::size_t padded, std::size_t first, std::size_t count,
                      float* rows) {
    for (std::size_t i = first; i < count; ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            rows[4 * i + c] = soa[c * padded + i];
        }
    }
}

inline void narrowRows(const double* in, std::size_t first, std::size_t count, float* out) {
    for (std::size_t i = first; i < count; ++i) {
        out[i] = static_cast<float>(in[i]);
    }
}

// Orders streamed stores before whatever follows (any thread's reads).
inline void fence() {
#if defined(QUARVEL_BANK_X86)
    __builtin_ia32_sfence();
#endif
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
