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

} // namespace

KernelInfo avx512Kernel() {
    return {runBank<Avx512, 1>, 16, nullptr};
}

} // namespace quarvel::bank
