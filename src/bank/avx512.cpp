// The bank's kernel for AVX-512F: 16 lanes a vector, groups of one.
// -mavx512f makes fused multiply-add available; contraction is off, so none is used (a test
// disassembles the object).
#include "kernel.h"
#include "kernels.h"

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

// Sixteen rows of three: two masked blends and a permutation per channel (splitMask).
template <int c> __m512 channelOf(__m512 a, __m512 b, __m512 d) {
    const __m512i at =
        _mm512_set_epi32((45 + c) % 16, (42 + c) % 16, (39 + c) % 16, (36 + c) % 16, (33 + c) % 16,
                         (30 + c) % 16, (27 + c) % 16, (24 + c) % 16, (21 + c) % 16, (18 + c) % 16,
                         (15 + c) % 16, (12 + c) % 16, (9 + c) % 16, (6 + c) % 16, (3 + c) % 16, c);
    constexpr auto fromB = static_cast<__mmask16>(splitMask(16, c, 1));
    constexpr auto fromD = static_cast<__mmask16>(splitMask(16, c, 2));
    const __m512 t = _mm512_mask_blend_ps(fromD, _mm512_mask_blend_ps(fromB, a, b), d);
    return _mm512_maskz_permutexvar_ps(0xFFFF, at, t);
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

// Sixteen lanes of four channels to sixteen rows of four: 4 x 4 transposes within each
// 128-bit block, then the blocks. (Zero-masked forms throughout, all lanes on, as above.)
void join4Avx512(const float* soa, std::size_t padded, std::size_t count, float* rows) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 q0 = _mm512_loadu_ps(soa + i), q1 = _mm512_loadu_ps(soa + padded + i),
                     q2 = _mm512_loadu_ps(soa + 2 * padded + i),
                     q3 = _mm512_loadu_ps(soa + 3 * padded + i);
        const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, q0, q1),
                     t1 = _mm512_maskz_unpackhi_ps(0xFFFF, q0, q1);
        const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, q2, q3),
                     t3 = _mm512_maskz_unpackhi_ps(0xFFFF, q2, q3);
        const __m512 u0 = _mm512_shuffle_ps(t0, t2, 0x44), u1 = _mm512_shuffle_ps(t0, t2, 0xEE);
        const __m512 u2 = _mm512_shuffle_ps(t1, t3, 0x44), u3 = _mm512_shuffle_ps(t1, t3, 0xEE);
        const __m512 v0 = _mm512_maskz_shuffle_f32x4(0xFFFF, u0, u1, 0x44),
                     v1 = _mm512_maskz_shuffle_f32x4(0xFFFF, u2, u3, 0x44);
        const __m512 v2 = _mm512_maskz_shuffle_f32x4(0xFFFF, u0, u1, 0xEE),
                     v3 = _mm512_maskz_shuffle_f32x4(0xFFFF, u2, u3, 0xEE);
        float* o = rows + 4 * i;
        _mm512_storeu_ps(o, _mm512_maskz_shuffle_f32x4(0xFFFF, v0, v1, 0x88));
        _mm512_storeu_ps(o + 16, _mm512_maskz_shuffle_f32x4(0xFFFF, v0, v1, 0xDD));
        _mm512_storeu_ps(o + 32, _mm512_maskz_shuffle_f32x4(0xFFFF, v2, v3, 0x88));
        _mm512_storeu_ps(o + 48, _mm512_maskz_shuffle_f32x4(0xFFFF, v2, v3, 0xDD));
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

} // namespace

KernelInfo avx512Kernel() {
    return {runBank<Avx512, 1>, 16, nullptr, {split3Avx512, join4Avx512, narrowAvx512}};
}

} // namespace quarvel::bank
