// The bank's kernel for SSE2, the x86-64 baseline: 4 lanes a vector, groups of two vectors.
#include "entry_points.h"
#include "update.h"

#include <emmintrin.h>

namespace quarvel::bank {

namespace {

// Gives the shared update its SSE2 operations and hands out the entry points built on them. Masks
// are float vectors with lanes all ones or all zeros; all ones is a NaN pattern, so they are
// combined bitwise, never by arithmetic.
struct Sse2 {
    using F = __m128;
    using M = __m128;
    static constexpr int width = 4;
    static F set1(float x) { return _mm_set1_ps(x); }
    static F load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    // Flipping the sign bit turns +0 into -0, where subtracting from zero would give +0.
    static F neg(F a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    static F sqrt(F a) { return _mm_sqrt_ps(a); }
    static F magic(F x) {
        const __m128i i = _mm_castps_si128(x);
        return _mm_castsi128_ps(_mm_sub_epi32(_mm_set1_epi32(0x5f3759df), _mm_srli_epi32(i, 1)));
    }
    static M equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
    // False when either side is NaN, so finite() turns down a NaN sum as well as an infinite one.
    static M lessEqual(F a, F b) { return _mm_cmple_ps(a, b); }
    static M allTrue() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    static M both(M a, M b) { return _mm_and_ps(a, b); }
    static M either(M a, M b) { return _mm_or_ps(a, b); }
    // The intrinsic inverts its first operand, hence b before a.
    static M butNot(M a, M b) { return _mm_andnot_ps(b, a); }
    static F select(M m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static bool any(M m) { return _mm_movemask_ps(m) != 0; }
};

} // namespace

KernelInfo sse2Kernel() {
    return {runBank<Sse2, 2>, 8, nullptr, {}, runShared<Sse2, 2>};
}

} // namespace quarvel::bank
