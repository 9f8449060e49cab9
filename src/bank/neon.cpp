// The bank's kernel for AArch64 NEON: 4 lanes a vector, groups of two. vmulq and vaddq
// only: no vfmaq or vmlaq, which fuse or may.
#include "entry_points.h"
#include "update.h"

#include <arm_neon.h>

namespace quarvel::bank {

namespace {

// Supplies the NEON operations that the shared update is built from, and hands out that update's
// two entry points for this set. Each mask lane is all ones or all zeros, which select relies on
// because it chooses bit by bit.
struct Neon {
    using F = float32x4_t;
    using M = uint32x4_t;
    static constexpr int width = 4;
    static F set1(float x) { return vdupq_n_f32(x); }
    static F load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F v) { vst1q_f32(p, v); }
    static F add(F a, F b) { return vaddq_f32(a, b); }
    static F sub(F a, F b) { return vsubq_f32(a, b); }
    static F mul(F a, F b) { return vmulq_f32(a, b); }
    static F neg(F a) { return vnegq_f32(a); }
    static F sqrt(F a) { return vsqrtq_f32(a); }
    static F magic(F x) {
        const uint32x4_t i = vreinterpretq_u32_f32(x);
        // For x = 1 the bits 0x3f800000 shift to 0x1fc00000 and leave 0x3f7759df, about 0.966,
        // which invSqrt then refines by one step.
        return vreinterpretq_f32_u32(vsubq_u32(vdupq_n_u32(0x5f3759dfu), vshrq_n_u32(i, 1)));
    }
    static M equal(F a, F b) { return vceqq_f32(a, b); }
    static M lessEqual(F a, F b) { return vcleq_f32(a, b); }
    static M allTrue() { return vdupq_n_u32(0xFFFFFFFFu); }
    static M both(M a, M b) { return vandq_u32(a, b); }
    static M either(M a, M b) { return vorrq_u32(a, b); }
    static M butNot(M a, M b) { return vbicq_u32(a, b); }
    static F select(M m, F a, F b) { return vbslq_f32(m, a, b); }
    static bool any(M m) { return vmaxvq_u32(m) != 0; }
};

} // namespace

KernelInfo neonKernel() {
    // The 8 must stay the vector width times the template's 2. The null transpose and empty moves
    // leave that work to the plain loops.
    return {runBank<Neon, 2>, 8, nullptr, {}, runShared<Neon, 2>};
}

} // namespace quarvel::bank
