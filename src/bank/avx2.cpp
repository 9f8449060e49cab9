// The bank's kernel for AVX2: 8 lanes a vector, groups of one (two spill more than they gain).
// Compiled with -mavx2 alone: no fused multiply-add instructions are enabled.
#include "kernel.h"
#include "kernels.h"

#include <immintrin.h>

namespace quarvel::bank {

namespace {

struct Avx2 {
    using F = __m256;
    using M = __m256;
    static constexpr int width = 8;
    static F set1(float x) { return _mm256_set1_ps(x); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F neg(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F magic(F x) {
        const __m256i i = _mm256_castps_si256(x);
        return _mm256_castsi256_ps(
            _mm256_sub_epi32(_mm256_set1_epi32(0x5f3759df), _mm256_srli_epi32(i, 1)));
    }
    static M equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static M lessEqual(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static M allTrue() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static M both(M a, M b) { return _mm256_and_ps(a, b); }
    static M either(M a, M b) { return _mm256_or_ps(a, b); }
    static M butNot(M a, M b) { return _mm256_andnot_ps(b, a); }
    static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
};

} // namespace

KernelInfo avx2Kernel() {
    return {runBank<Avx2, 1>, 8};
}

} // namespace quarvel::bank
