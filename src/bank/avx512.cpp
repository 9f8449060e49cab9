// The bank's kernel for AVX-512F: 16 lanes a vector, groups of one.
// -mavx512f makes fused multiply-add available; contraction is off, so none is used (a test
// disassembles the object).
#include "entry_points.h"
#include "update.h"

#include <immintrin.h>

namespace quarvel::bank {

namespace {

struct Avx512 {
    using F = __m512;
    using M = __mmask16;
    static constexpr int width = 16;
    static F set1(float x) { return _mm512_set1_ps(x); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F neg(F a) {
        return _mm512_castsi512_ps(_mm512_xor_si512(
            _mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    }
    // The zero-masked forms, all lanes on: the plain ones trip g++ 12's uninitialised warning.
    static F sqrt(F a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }
    static F magic(F x) {
        const __m512i i = _mm512_castps_si512(x);
        return _mm512_castsi512_ps(
            _mm512_sub_epi32(_mm512_set1_epi32(0x5f3759df), _mm512_maskz_srli_epi32(0xFFFF, i, 1)));
    }
    static M equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    static M lessEqual(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static M allTrue() { return 0xFFFF; }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static M either(M a, M b) { return static_cast<M>(a | b); }
    static M butNot(M a, M b) { return static_cast<M>(a & ~b); }
    static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
    static bool any(M m) { return m != 0; }
};

// Sixteen rows of three: per channel, a masked blend brings the places it takes from the
// second vector beside those from the first (splitMask), and a two-source permutation takes
// those and the third vector's into order.
template <int c> __m512 channelOf(__m512 a, __m512 b, __m512 d) {
    auto at = [](int k) {
        const int f = 3 * k + c;
        return f % 16 + (f >= 32 ? 16 : 0);
    };
    const __m512i order =
        _mm512_set_epi32(at(15), at(14), at(13), at(12), at(11), at(10), at(9), at(8), at(7), at(6),
                         at(5), at(4), at(3), at(2), at(1), at(0));
    constexpr auto fromB = static_cast<__mmask16>(splitMask(16, c, 1));
    return _mm512_permutex2var_ps(_mm512_mask_blend_ps(fromB, a, b), order, d);
}

void split3Avx512(const float* rows, std::size_t count, float* x, float* y, float* z) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const float* r = rows + 3 * i;
        const __m512 a = _mm512_loadu_ps(r), b = _mm512_loadu_ps(r + 16),
                     d = _mm512_loadu_ps(r + 32);
        _mm512_storeu_ps(x + i, channelOf<0>(a, b, d));
        _mm512_storeu_ps(y + i, channelOf<1>(a, b, d));
        _mm512_storeu_ps(z + i, channelOf<2>(a, b, d));
    }
    split3Rows(rows, i, count, x, y, z);
}

// Sixteen lanes of four channels to sixteen rows of four: q0 and q1 interleaved, q2 and q3
// interleaved, then pairs of those, two-source permutations all. Streamed past the caches
// when asked (rows on a 64-byte boundary; the caller fences when done).
void join4Avx512(const float* soa, std::size_t padded, std::size_t count, float* rows,
                 bool stream) {
    const __m512i low = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i high =
        _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    const __m512i pairsLow =
        _mm512_set_epi32(23, 22, 7, 6, 21, 20, 5, 4, 19, 18, 3, 2, 17, 16, 1, 0);
    const __m512i pairsHigh =
        _mm512_set_epi32(31, 30, 15, 14, 29, 28, 13, 12, 27, 26, 11, 10, 25, 24, 9, 8);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 q0 = _mm512_loadu_ps(soa + i), q1 = _mm512_loadu_ps(soa + padded + i),
                     q2 = _mm512_loadu_ps(soa + 2 * padded + i),
                     q3 = _mm512_loadu_ps(soa + 3 * padded + i);
        const __m512 t0 = _mm512_permutex2var_ps(q0, low, q1);
        const __m512 t1 = _mm512_permutex2var_ps(q0, high, q1);
        const __m512 t2 = _mm512_permutex2var_ps(q2, low, q3);
        const __m512 t3 = _mm512_permutex2var_ps(q2, high, q3);
        const __m512 r[4] = {
            _mm512_permutex2var_ps(t0, pairsLow, t2), _mm512_permutex2var_ps(t0, pairsHigh, t2),
            _mm512_permutex2var_ps(t1, pairsLow, t3), _mm512_permutex2var_ps(t1, pairsHigh, t3)};
        float* o = rows + 4 * i;
        for (int k = 0; k < 4; ++k) {
            if (stream) {
                _mm512_stream_ps(o + 16 * k, r[k]);
            } else {
                _mm512_storeu_ps(o + 16 * k, r[k]);
            }
        }
    }
    join4Rows(soa, padded, i, count, rows);
}

void narrowAvx512(const double* in, std::size_t count, float* out) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(out + i, _mm512_maskz_cvtpd_ps(0xFF, _mm512_loadu_pd(in + i)));
    }
    narrowRows(in, i, count, out);
}

void fillAvx512(float v, std::size_t count, float* out) {
    const __m512 all = _mm512_set1_ps(v);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_ps(out + i, all);
    }
    for (; i < count; ++i) {
        out[i] = v;
    }
}

} // namespace

KernelInfo avx512Kernel() {
    return {runBank<Avx512, 1>,
            16,
            nullptr,
            {split3Avx512, join4Avx512, narrowAvx512, fillAvx512},
            runShared<Avx512, 1>};
}

} // namespace quarvel::bank
