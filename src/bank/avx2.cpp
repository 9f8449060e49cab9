// The bank's kernel for AVX2: 8 lanes a vector, groups of one (two spill more than they gain).
// Compiled with -mavx2 alone: no fused multiply-add instructions are enabled.
#include "entry_points.h"
#include "update.h"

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

// Eight rows at a time: their first eight channels as an 8 x 8 transpose in registers, the
// ninth (rows of nine) gathered. The eighth row of each group is loaded through a mask, which
// keeps to its own channels where its eight floats would reach past the end of the rows (the
// last row of six); fewer than eight rows go through the plain loop.
void transposeAvx2(const float* rows, std::size_t count, int width, std::size_t padded,
                   float* soa) {
    const auto w = static_cast<std::size_t>(width);
    const __m256i all = _mm256_set1_epi32(-1);
    const __m256i own =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(width), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const float* r = rows + i * w;
        __m256 v[8];
        for (std::size_t k = 0; k < 7; ++k) {
            v[k] = _mm256_loadu_ps(r + k * w);
        }
        v[7] = _mm256_maskload_ps(r + 7 * w, (i + 7) * w + 8 <= count * w ? all : own);
        __m256 t[8], u[8];
        for (int k = 0; k < 4; ++k) {
            t[2 * k] = _mm256_unpacklo_ps(v[2 * k], v[2 * k + 1]);
            t[2 * k + 1] = _mm256_unpackhi_ps(v[2 * k], v[2 * k + 1]);
        }
        for (int k = 0; k < 2; ++k) {
            u[4 * k] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
            u[4 * k + 1] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
            u[4 * k + 2] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
            u[4 * k + 3] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
        }
        for (std::size_t c = 0; c < 4; ++c) {
            _mm256_storeu_ps(soa + c * padded + i, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
            if (c + 4 < w) {
                _mm256_storeu_ps(soa + (c + 4) * padded + i,
                                 _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
            }
        }
        if (w > 8) {
            const __m256i at = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                  _mm256_set1_epi32(width));
            _mm256_storeu_ps(soa + 8 * padded + i, _mm256_i32gather_ps(r + 8, at, 4));
        }
    }
    transposeRows(rows, i, count, width, padded, soa);
}

// Eight rows of three: two blends and a permutation per channel (splitMask).
template <int c> __m256 channelOf(__m256 a, __m256 b, __m256 d) {
    const __m256i at = _mm256_setr_epi32(c, (3 + c) % 8, (6 + c) % 8, (9 + c) % 8, (12 + c) % 8,
                                         (15 + c) % 8, (18 + c) % 8, (21 + c) % 8);
    constexpr int fromB = static_cast<int>(splitMask(8, c, 1));
    constexpr int fromD = static_cast<int>(splitMask(8, c, 2));
    const __m256 t = _mm256_blend_ps(_mm256_blend_ps(a, b, fromB), d, fromD);
    return _mm256_permutevar8x32_ps(t, at);
}

void split3Avx2(const float* rows, std::size_t count, float* x, float* y, float* z) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const float* r = rows + 3 * i;
        const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + 8),
                     d = _mm256_loadu_ps(r + 16);
        _mm256_storeu_ps(x + i, channelOf<0>(a, b, d));
        _mm256_storeu_ps(y + i, channelOf<1>(a, b, d));
        _mm256_storeu_ps(z + i, channelOf<2>(a, b, d));
    }
    split3Rows(rows, i, count, x, y, z);
}

// Eight lanes of four channels to eight rows of four: 4 x 4 transposes in each half, then
// the halves. Streamed when asked, as join4Avx512.
void join4Avx2(const float* soa, std::size_t padded, std::size_t count, float* rows, bool stream) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 q0 = _mm256_loadu_ps(soa + i), q1 = _mm256_loadu_ps(soa + padded + i),
                     q2 = _mm256_loadu_ps(soa + 2 * padded + i),
                     q3 = _mm256_loadu_ps(soa + 3 * padded + i);
        const __m256 t0 = _mm256_unpacklo_ps(q0, q1), t1 = _mm256_unpackhi_ps(q0, q1);
        const __m256 t2 = _mm256_unpacklo_ps(q2, q3), t3 = _mm256_unpackhi_ps(q2, q3);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 r[4] = {
            _mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u2, u3, 0x20),
            _mm256_permute2f128_ps(u0, u1, 0x31), _mm256_permute2f128_ps(u2, u3, 0x31)};
        float* o = rows + 4 * i;
        for (int k = 0; k < 4; ++k) {
            if (stream) {
                _mm256_stream_ps(o + 8 * k, r[k]);
            } else {
                _mm256_storeu_ps(o + 8 * k, r[k]);
            }
        }
    }
    join4Rows(soa, padded, i, count, rows);
}

void narrowAvx2(const double* in, std::size_t count, float* out) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(_mm256_loadu_pd(in + i)));
    }
    narrowRows(in, i, count, out);
}

void fillAvx2(float v, std::size_t count, float* out) {
    const __m256 all = _mm256_set1_ps(v);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(out + i, all);
    }
    for (; i < count; ++i) {
        out[i] = v;
    }
}

} // namespace

KernelInfo avx2Kernel() {
    return {runBank<Avx2, 1>,
            8,
            transposeAvx2,
            {split3Avx2, join4Avx2, narrowAvx2, fillAvx2},
            runShared<Avx2, 1>};
}

} // namespace quarvel::bank
