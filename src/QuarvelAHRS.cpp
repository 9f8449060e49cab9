// QuarvelAHRS: gradient-descent orientation filter.
//
// Each update integrates the quaternion rate given by the gyroscope and, in the same step,
// subtracts beta times the normalised gradient of the mismatch between the measured directions
// (gravity, and the magnetic field when given) and the directions the estimate predicts.
//
// Every expression is written in the order it is evaluated: single precision, left to right,
// (a*b)*c for three factors. The file (below) and the build turn off contraction into fused
// multiply-add, so the results are the same bits on every compiler and target.

// Same bits in any build, with or without the project's flags: no fused multiply-add (for g++
// also no fast-math, and no SLP vectoriser, which fuses add-subtract even so).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off", "no-tree-slp-vectorize")
#endif

// -ffast-math can still change the bits (clang's reassociation, the maths library's calls): say
// so where the filter is built that way, not in the header, so that callers build quietly. The
// project's flags end with -fno-fast-math.
#if defined(__FAST_MATH__)
#pragma GCC warning "built with -ffast-math: the filter's bits may differ from the reference"
#endif

#include "QuarvelAHRS.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#if defined(__AVR__)
#include <avr/pgmspace.h>
#endif

// Older compilers' <float.h> gives FLT_EVAL_METHOD to C99 only; their own macro says the same.
#if defined(FLT_EVAL_METHOD)
static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in float, not wider");
#elif defined(__FLT_EVAL_METHOD__)
static_assert(__FLT_EVAL_METHOD__ == 0, "float expressions must be evaluated in float, not wider");
#endif
static_assert(sizeof(float) == 4 && FLT_RADIX == 2 && FLT_MANT_DIG == 24 && FLT_MAX_EXP == 128,
              "float must be IEEE 754 single precision");

// Every step of an update is inlined into the update, whatever the optimisation level chosen:
// a call in the middle would pass the quaternion through memory or shuffles on the critical path.
// Optimised for size (-Os), the compiler decides: on soft-float cores that halves the code.
// The six-axis entry points stay out of line: the nine-axis ones jump to them for an absent
// field, so each path is compiled once per interface.
#if defined(__GNUC__) && !defined(__OPTIMIZE_SIZE__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#define NOINLINE __attribute__((noinline))
#else
#define ALWAYS_INLINE inline
#define NOINLINE
#endif
// On 8-bit targets every float operation is a library call: the steps the updates share stay
// calls there, so that no optimisation level copies them into every update, and those that
// repeat one operation over the components are loops (the same operations in the same order).
// The two gradients are calls there too: inline, their dozens of temporaries pushed the
// update's stack frame past the reach of its short addressing (a kilobyte on the Uno).
#if defined(__AVR__) && defined(__GNUC__)
#define AVR_CALL __attribute__((noinline))
#else
#define AVR_CALL ALWAYS_INLINE
#endif

namespace {

// 0x5f3759df - (bits of x) / 2, read back as a float: a first guess of 1/sqrt(x) within 3.5 %.
// On x86-64 and AArch64 the integer step runs in the vector registers the float lives in (the
// same two integer instructions), which saves two moves between register files on the update's
// critical path; elsewhere through a general register.
ALWAYS_INLINE float magicGuess(float x) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    typedef float Floats __attribute__((vector_size(16)));
    typedef uint32_t Words __attribute__((vector_size(16)));
    const Floats v = {x, x, x, x};
    Words i;
    memcpy(&i, &v, sizeof i);
    i = 0x5f3759dfu - (i >> 1u);
    Floats y;
    memcpy(&y, &i, sizeof y);
    return y[0];
#else
    uint32_t i;
    memcpy(&i, &x, sizeof i);
    i = 0x5f3759dfu - (i >> 1);
    float y;
    memcpy(&y, &i, sizeof y);
    return y;
#endif
}

// The fast inverse square root itself; invSqrt below is its exported name.
AVR_CALL float fastInvSqrt(float x) noexcept {
    // Halve the exponent and negate it through the integer view, then refine once by Newton.
    const float half = 0.5f * x;
    float y = magicGuess(x);
    y = y * (1.5f - half * y * y);
    return y;
}

} // namespace

extern "C" {

float q0 = 1.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
float beta = quarvel::defaultBeta;

float invSqrt(float x) {
    return fastInvSqrt(x);
}

} // extern "C"

namespace {

using quarvel::Quaternion;
using quarvel::UpdateResult;

// A reading whose three components all compare equal to zero (either sign) is absent.
ALWAYS_INLINE bool allZero(float x, float y, float z) noexcept {
    return x == 0.0f && y == 0.0f && z == 0.0f;
}

ALWAYS_INLINE float squaredNorm(float x, float y, float z) noexcept {
    return x * x + y * y + z * z;
}

// A sum of squares is never negative: it fails this test exactly when it is NaN or +infinity,
// that is when a term was NaN or infinite or a square overflowed.
ALWAYS_INLINE bool finite(float sumOfSquares) noexcept {
    return sumOfSquares <= FLT_MAX;
}

// Scales a reading to unit length; returns its sum of squares.
ALWAYS_INLINE float normalise(float& x, float& y, float& z) noexcept {
    const float s = squaredNorm(x, y, z);
    const float n = fastInvSqrt(s);
    x *= n;
    y *= n;
    z *= n;
    return s;
}

#if defined(__AVR__)
// (the loops read a quaternion as an array of its floats)
static_assert(sizeof(Quaternion) == 4 * sizeof(float), "no padding");

// On 8-bit targets the two gradients, the rate, the feedback and the step are one small
// interpreter's programs (in flash), every operation the one written out below on the same
// operands, each rounded on its own: the same bits in a quarter of the code. A step is three
// bytes: the operation and the slot it writes, then the slots of its two operands; (-a) * b
// stands for a negated factor.
namespace steps {

// clang-format off
enum Slot : unsigned char {
    Q0, Q1, Q2, Q3, AX, AY, AZ, HALF, ONE, FOUR, EIGHT, MX, MY, MZ, // given
    E0, E1, E2, E3,                                                 // the result
    P, R, S,                                                        // scratch
    T2Q0, T2Q1, T2Q2, T2Q3, Q0Q0, Q1Q1, Q2Q2, Q3Q3,                 // both gradients
    T4Q0, T4Q1, T4Q2, T8Q1, T8Q2, T4Q0Q0, gravitySlots,             // gravity's
    // the field's, over gravity's
    T2Q0MX = T4Q0, T2Q0MY, T2Q0MZ, T2Q1MX, HX, HY, BX, BZ, T2BX, T2BZ, T2Q0Q2, T2Q2Q3, Q0Q1,
    Q0Q2, Q0Q3, Q1Q2, Q1Q3, Q2Q3, F1, F2, F3, F4, F5, F6, fieldSlots,
    GX = AX, GY = AY, GZ = AZ,                                      // the rate's
    D0 = T2Q0, D1, D2, D3, BETA, DT, N, stepSlots                   // the step's
};
// clang-format on
static_assert(fieldSlots <= 64, "a slot fits six bits");

constexpr unsigned char add(Slot d) {
    return d;
}
constexpr unsigned char sub(Slot d) {
    return static_cast<unsigned char>(64 | d);
}
constexpr unsigned char mul(Slot d) {
    return static_cast<unsigned char>(128 | d);
}
constexpr unsigned char negMul(Slot d) {
    return static_cast<unsigned char>(192 | d);
}

// Runs n steps of a program on the slots.
AVR_CALL void run(float* v, const unsigned char* program, int n) noexcept {
    for (int i = 0; i < n; ++i, program += 3) {
        const unsigned char o = pgm_read_byte(program);
        const float a = v[pgm_read_byte(program + 1)], b = v[pgm_read_byte(program + 2)];
        const unsigned char op = o & 192u;
        v[o & 63u] = op == 0 ? a + b : op == 64 ? a - b : op == 128 ? a * b : -a * b;
    }
}

// The rate of change from the body rate (gyroRate), into d.
// clang-format off
const unsigned char rate[] PROGMEM = {
    negMul(R), Q1, GX,  mul(P), Q2, GY,  sub(R), R, P,  mul(P), Q3, GZ,  sub(R), R, P,
    mul(D0), HALF, R,
    mul(R), Q0, GX,  mul(P), Q2, GZ,  add(R), R, P,  mul(P), Q3, GY,  sub(R), R, P,
    mul(D1), HALF, R,
    mul(R), Q0, GY,  mul(P), Q1, GZ,  sub(R), R, P,  mul(P), Q3, GX,  add(R), R, P,
    mul(D2), HALF, R,
    mul(R), Q0, GZ,  mul(P), Q1, GY,  add(R), R, P,  mul(P), Q2, GX,  sub(R), R, P,
    mul(D3), HALF, R,
};

// The sum of the squares of e, into s.
const unsigned char squares[] PROGMEM = {
    mul(S), E0, E0,  mul(P), E1, E1,  add(S), S, P,  mul(P), E2, E2,  add(S), S, P,
    mul(P), E3, E3,  add(S), S, P,
};

// The feedback of the unit gradient e n (feedback), from d.
const unsigned char feedback[] PROGMEM = {
    mul(P), E0, N,  mul(P), BETA, P,  sub(D0), D0, P,  mul(P), E1, N,  mul(P), BETA, P,
    sub(D1), D1, P,  mul(P), E2, N,  mul(P), BETA, P,  sub(D2), D2, P,  mul(P), E3, N,
    mul(P), BETA, P,  sub(D3), D3, P,
};

// The step along d (integrate), into e, and the stepped quaternion scaled by n into q.
const unsigned char stepped[] PROGMEM = {
    mul(R), DT, D0,  add(E0), Q0, R,  mul(R), DT, D1,  add(E1), Q1, R,  mul(R), DT, D2,
    add(E2), Q2, R,  mul(R), DT, D3,  add(E3), Q3, R,
};
const unsigned char scaled[] PROGMEM = {
    mul(Q0), E0, N,  mul(Q1), E1, N,  mul(Q2), E2, N,  mul(Q3), E3, N,
};
// clang-format on

// The products and sums of both gradients' first lines.
// clang-format off
const unsigned char common[] PROGMEM = {
    add(T2Q0), Q0, Q0,  add(T2Q1), Q1, Q1,  add(T2Q2), Q2, Q2,  add(T2Q3), Q3, Q3,
    mul(Q0Q0), Q0, Q0,  mul(Q1Q1), Q1, Q1,  mul(Q2Q2), Q2, Q2,  mul(Q3Q3), Q3, Q3,
};

const unsigned char gravity[] PROGMEM = {
    mul(T4Q0), FOUR, Q0,  mul(T4Q1), FOUR, Q1,  mul(T4Q2), FOUR, Q2,
    mul(T8Q1), EIGHT, Q1,  mul(T8Q2), EIGHT, Q2,  mul(T4Q0Q0), FOUR, Q0Q0,
    // e1
    mul(E1), T4Q1, Q3Q3,  mul(P), T2Q3, AX,  sub(E1), E1, P,  mul(P), T4Q0Q0, Q1,  add(E1), E1, P,
    mul(P), T2Q0, AY,  sub(E1), E1, P,  sub(E1), E1, T4Q1,  mul(P), T8Q1, Q1Q1,  add(E1), E1, P,
    mul(P), T8Q1, Q2Q2,  add(E1), E1, P,  mul(P), T4Q1, AZ,  add(E1), E1, P,
    // e2
    mul(E2), T4Q0Q0, Q2,  mul(P), T2Q0, AX,  add(E2), E2, P,  mul(P), T4Q2, Q3Q3,  add(E2), E2, P,
    mul(P), T2Q3, AY,  sub(E2), E2, P,  sub(E2), E2, T4Q2,  mul(P), T8Q2, Q1Q1,  add(E2), E2, P,
    mul(P), T8Q2, Q2Q2,  add(E2), E2, P,  mul(P), T4Q2, AZ,  add(E2), E2, P,
    // e0
    mul(E0), T4Q0, Q2Q2,  mul(P), T2Q2, AX,  add(E0), E0, P,  mul(P), T4Q0, Q1Q1,  add(E0), E0, P,
    mul(P), T2Q1, AY,  sub(E0), E0, P,
    // e3
    mul(R), FOUR, Q1Q1,  mul(E3), R, Q3,  mul(P), T2Q1, AX,  sub(E3), E3, P,  mul(R), FOUR, Q2Q2,
    mul(P), R, Q3,  add(E3), E3, P,  mul(P), T2Q2, AY,  sub(E3), E3, P,
};

// The field's, up to the square root's argument (in S) ...
const unsigned char horizontal[] PROGMEM = {
    mul(T2Q0MX), T2Q0, MX,  mul(T2Q0MY), T2Q0, MY,  mul(T2Q0MZ), T2Q0, MZ,  mul(T2Q1MX), T2Q1, MX,
    // hx
    mul(HX), MX, Q0Q0,  mul(P), T2Q0MY, Q3,  sub(HX), HX, P,  mul(P), T2Q0MZ, Q2,  add(HX), HX, P,
    mul(P), MX, Q1Q1,  add(HX), HX, P,  mul(R), T2Q1, MY,  mul(P), R, Q2,  add(HX), HX, P,
    mul(R), T2Q1, MZ,  mul(P), R, Q3,  add(HX), HX, P,  mul(P), MX, Q2Q2,  sub(HX), HX, P,
    mul(P), MX, Q3Q3,  sub(HX), HX, P,
    // hy
    mul(HY), T2Q0MX, Q3,  mul(P), MY, Q0Q0,  add(HY), HY, P,  mul(P), T2Q0MZ, Q1,  sub(HY), HY, P,
    mul(P), T2Q1MX, Q2,  add(HY), HY, P,  mul(P), MY, Q1Q1,  sub(HY), HY, P,
    mul(P), MY, Q2Q2,  add(HY), HY, P,  mul(R), T2Q2, MZ,  mul(P), R, Q3,  add(HY), HY, P,
    mul(P), MY, Q3Q3,  sub(HY), HY, P,
    // hx^2 + hy^2
    mul(S), HX, HX,  mul(P), HY, HY,  add(S), S, P,
};

// ... and after it, bx given.
const unsigned char field[] PROGMEM = {
    // bz
    negMul(BZ), T2Q0MX, Q2,  mul(P), T2Q0MY, Q1,  add(BZ), BZ, P,  mul(P), MZ, Q0Q0,
    add(BZ), BZ, P,  mul(P), T2Q1MX, Q3,  add(BZ), BZ, P,  mul(P), MZ, Q1Q1,  sub(BZ), BZ, P,
    mul(R), T2Q2, MY,  mul(P), R, Q3,  add(BZ), BZ, P,  mul(P), MZ, Q2Q2,  sub(BZ), BZ, P,
    mul(P), MZ, Q3Q3,  add(BZ), BZ, P,
    add(T2BX), BX, BX,  add(T2BZ), BZ, BZ,
    mul(T2Q0Q2), T2Q0, Q2,  mul(T2Q2Q3), T2Q2, Q3,  mul(Q0Q1), Q0, Q1,  mul(Q0Q2), Q0, Q2,
    mul(Q0Q3), Q0, Q3,  mul(Q1Q2), Q1, Q2,  mul(Q1Q3), Q1, Q3,  mul(Q2Q3), Q2, Q3,
    // f1, f2, f3
    add(F1), Q1Q3, Q1Q3,  sub(F1), F1, T2Q0Q2,  sub(F1), F1, AX,
    add(F2), Q0Q1, Q0Q1,  add(F2), F2, T2Q2Q3,  sub(F2), F2, AY,
    add(P), Q1Q1, Q1Q1,  sub(F3), ONE, P,  add(P), Q2Q2, Q2Q2,  sub(F3), F3, P,  sub(F3), F3, AZ,
    // g0 .. g3 (in e0 .. e3)
    negMul(E0), T2Q2, F1,  mul(P), T2Q1, F2,  add(E0), E0, P,
    mul(E1), T2Q3, F1,  mul(P), T2Q0, F2,  add(E1), E1, P,  mul(R), FOUR, Q1,  mul(P), R, F3,
    sub(E1), E1, P,
    negMul(E2), T2Q0, F1,  mul(P), T2Q3, F2,  add(E2), E2, P,  mul(R), FOUR, Q2,  mul(P), R, F3,
    sub(E2), E2, P,
    mul(E3), T2Q1, F1,  mul(P), T2Q2, F2,  add(E3), E3, P,
    // f6, f4
    add(R), Q0Q2, Q1Q3,  mul(F6), BX, R,  sub(R), HALF, Q1Q1,  sub(R), R, Q2Q2,  mul(P), BZ, R,
    add(F6), F6, P,  sub(F6), F6, MZ,
    sub(R), HALF, Q2Q2,  sub(R), R, Q3Q3,  mul(F4), BX, R,  sub(R), Q1Q3, Q0Q2,  mul(P), BZ, R,
    add(F4), F4, P,  sub(F4), F4, MX,
    // the terms in f4
    mul(R), BZ, Q2,  mul(P), R, F4,  sub(E0), E0, P,
    mul(R), BZ, Q3,  mul(P), R, F4,  add(E1), E1, P,
    negMul(R), T2BX, Q2,  mul(P), BZ, Q0,  sub(R), R, P,  mul(P), R, F4,  add(E2), E2, P,
    negMul(R), T2BX, Q3,  mul(P), BZ, Q1,  add(R), R, P,  mul(P), R, F4,  add(E3), E3, P,
    // f5 and its terms
    sub(R), Q1Q2, Q0Q3,  mul(F5), BX, R,  add(R), Q0Q1, Q2Q3,  mul(P), BZ, R,  add(F5), F5, P,
    sub(F5), F5, MY,
    negMul(R), BX, Q3,  mul(P), BZ, Q1,  add(R), R, P,  mul(P), R, F5,  add(E0), E0, P,
    mul(R), BX, Q2,  mul(P), BZ, Q0,  add(R), R, P,  mul(P), R, F5,  add(E1), E1, P,
    mul(R), BX, Q1,  mul(P), BZ, Q3,  add(R), R, P,  mul(P), R, F5,  add(E2), E2, P,
    negMul(R), BX, Q0,  mul(P), BZ, Q2,  add(R), R, P,  mul(P), R, F5,  add(E3), E3, P,
    // the terms in f6
    mul(R), BX, Q2,  mul(P), R, F6,  add(E0), E0, P,
    mul(R), BX, Q3,  mul(P), T2BZ, Q1,  sub(R), R, P,  mul(P), R, F6,  add(E1), E1, P,
    mul(R), BX, Q0,  mul(P), T2BZ, Q2,  sub(R), R, P,  mul(P), R, F6,  add(E2), E2, P,
    mul(R), BX, Q1,  mul(P), R, F6,  add(E3), E3, P,
};
// clang-format on

// The slots with the quaternion, gravity's direction and the constants.
AVR_CALL void load(float* v, const Quaternion& q, float ax, float ay, float az) noexcept {
    memcpy(v, &q.q0, 4 * sizeof(float));
    v[AX] = ax;
    v[AY] = ay;
    v[AZ] = az;
    v[HALF] = 0.5f;
    v[ONE] = 1.0f;
    v[FOUR] = 4.0f;
    v[EIGHT] = 8.0f;
    run(v, common, sizeof common / 3);
}

ALWAYS_INLINE Quaternion result(const float* v) noexcept {
    return {v[E0], v[E1], v[E2], v[E3]};
}

} // namespace steps
#endif

#if !defined(__AVR__)
// Rate of change of the orientation from the body rate: q' = 1/2 q (x) (0, gx, gy, gz).
ALWAYS_INLINE Quaternion gyroRate(const Quaternion& q, float gx, float gy, float gz) noexcept {
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    return {0.5f * (-q1 * gx - q2 * gy - q3 * gz), 0.5f * (q0 * gx + q2 * gz - q3 * gy),
            0.5f * (q0 * gy - q1 * gz + q3 * gx), 0.5f * (q0 * gz + q1 * gy - q2 * gx)};
}
#endif

// J^T f for f = (predicted gravity in the sensor frame) - (measured gravity direction),
// expanded into polynomials of the quaternion at the start of the update.
AVR_CALL Quaternion gravityGradient(const Quaternion& q, float ax, float ay, float az) noexcept {
#if defined(__AVR__)
    float v[steps::gravitySlots];
    steps::load(v, q, ax, ay, az);
    steps::run(v, steps::gravity, sizeof steps::gravity / 3);
    return steps::result(v);
#else
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    const float _2q0 = q0 + q0, _2q1 = q1 + q1, _2q2 = q2 + q2, _2q3 = q3 + q3;
    const float _4q0 = 4.0f * q0, _4q1 = 4.0f * q1, _4q2 = 4.0f * q2;
    const float _8q1 = 8.0f * q1, _8q2 = 8.0f * q2;
    const float q0q0 = q0 * q0, q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;

    // The two long sums first: they decide when the gradient is done.
    const float e1 = _4q1 * q3q3 - _2q3 * ax + 4.0f * q0q0 * q1 - _2q0 * ay - _4q1 + _8q1 * q1q1
                     + _8q1 * q2q2 + _4q1 * az;
    const float e2 = 4.0f * q0q0 * q2 + _2q0 * ax + _4q2 * q3q3 - _2q3 * ay - _4q2 + _8q2 * q1q1
                     + _8q2 * q2q2 + _4q2 * az;
    const float e0 = _4q0 * q2q2 + _2q2 * ax + _4q0 * q1q1 - _2q1 * ay;
    const float e3 = 4.0f * q1q1 * q3 - _2q1 * ax + 4.0f * q2q2 * q3 - _2q2 * ay;
    return {e0, e1, e2, e3};
#endif
}

// J^T f for the six mismatches of gravity and magnetic field. The reference field (bx, 0, bz)
// is the measured field turned into the Earth frame by the estimate, its horizontal part laid
// along x, so only the field's direction in the horizontal plane corrects heading.
AVR_CALL Quaternion fieldGradient(const Quaternion& q, float ax, float ay, float az, float mx,
                                  float my, float mz) noexcept {
#if defined(__AVR__)
    float v[steps::fieldSlots];
    steps::load(v, q, ax, ay, az);
    v[steps::MX] = mx;
    v[steps::MY] = my;
    v[steps::MZ] = mz;
    steps::run(v, steps::horizontal, sizeof steps::horizontal / 3);
    v[steps::BX] = sqrtf(v[steps::S]);
    steps::run(v, steps::field, sizeof steps::field / 3);
    return steps::result(v);
#else
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    const float _2q0mx = (q0 + q0) * mx, _2q0my = (q0 + q0) * my, _2q0mz = (q0 + q0) * mz;
    const float _2q1mx = (q1 + q1) * mx;
    const float _2q0 = q0 + q0, _2q1 = q1 + q1, _2q2 = q2 + q2, _2q3 = q3 + q3;
    const float q0q0 = q0 * q0, q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;

    // Measured field in the Earth frame, horizontal components. These lead to the one square
    // root, the longest way through the update, so they come first.
    const float hx = mx * q0q0 - _2q0my * q3 + _2q0mz * q2 + mx * q1q1 + _2q1 * my * q2
                     + _2q1 * mz * q3 - mx * q2q2 - mx * q3q3;
    const float hy = _2q0mx * q3 + my * q0q0 - _2q0mz * q1 + _2q1mx * q2 - my * q1q1 + my * q2q2
                     + _2q2 * mz * q3 - my * q3q3;

    // Reference field: horizontal magnitude along x, vertical component along z. The float
    // square root is the correctly rounded one, the same bits as rounding the double root.
    const float bx = sqrtf(hx * hx + hy * hy);
    const float bz = -_2q0mx * q2 + _2q0my * q1 + mz * q0q0 + _2q1mx * q3 - mz * q1q1
                     + _2q2 * my * q3 - mz * q2q2 + mz * q3q3;
    const float _2bx = bx + bx, _2bz = bz + bz;

    const float _2q0q2 = (q0 + q0) * q2, _2q2q3 = (q2 + q2) * q3;
    const float q0q1 = q0 * q1, q0q2 = q0 * q2, q0q3 = q0 * q3;
    const float q1q2 = q1 * q2, q1q3 = q1 * q3, q2q3 = q2 * q3;

    // Gravity mismatch (predicted minus measured) and its part of the gradient; none of it
    // waits for the square root.
    const float f1 = q1q3 + q1q3 - _2q0q2 - ax;
    const float f2 = q0q1 + q0q1 + _2q2q3 - ay;
    const float f3 = 1.0f - (q1q1 + q1q1) - (q2q2 + q2q2) - az;
    const float g0 = -_2q2 * f1 + _2q1 * f2;
    const float g1 = _2q3 * f1 + _2q0 * f2 - 4.0f * q1 * f3;
    const float g2 = -_2q0 * f1 + _2q3 * f2 - 4.0f * q2 * f3;
    const float g3 = _2q1 * f1 + _2q2 * f2;

    // Field mismatch, added into the gradient one component at a time (the sums are still
    // the rows of J^T f, left to right). The statement order is the one with the shortest
    // measured update from both g++ and clang (bench/): it decides which values stay in registers.
    const float f6 = bx * (q0q2 + q1q3) + bz * (0.5f - q1q1 - q2q2) - mz;
    const float f4 = bx * (0.5f - q2q2 - q3q3) + bz * (q1q3 - q0q2) - mx;
    float e0 = g0 - bz * q2 * f4;
    float e1 = g1 + bz * q3 * f4;
    float e2 = g2 + (-_2bx * q2 - bz * q0) * f4;
    float e3 = g3 + (-_2bx * q3 + bz * q1) * f4;
    const float f5 = bx * (q1q2 - q0q3) + bz * (q0q1 + q2q3) - my;
    e0 = e0 + (-bx * q3 + bz * q1) * f5;
    e1 = e1 + (bx * q2 + bz * q0) * f5;
    e2 = e2 + (bx * q1 + bz * q3) * f5;
    e3 = e3 + (-bx * q0 + bz * q2) * f5;
    e0 = e0 + bx * q2 * f6;
    e1 = e1 + (bx * q3 - _2bz * q1) * f6;
    e2 = e2 + (bx * q0 - _2bz * q2) * f6;
    e3 = e3 + bx * q1 * f6;
    return {e0, e1, e2, e3};
#endif
}

#if !defined(__AVR__)
// Subtracts beta times the unit gradient from the rate. A zero gradient stays zero
// (invSqrt(0) is finite), so the rate is then left as it is.
ALWAYS_INLINE Quaternion feedback(const Quaternion& d, Quaternion e, float beta) noexcept {
    const float n = fastInvSqrt(e.q0 * e.q0 + e.q1 * e.q1 + e.q2 * e.q2 + e.q3 * e.q3);
    e.q0 *= n;
    e.q1 *= n;
    e.q2 *= n;
    e.q3 *= n;
    return {d.q0 - beta * e.q0, d.q1 - beta * e.q1, d.q2 - beta * e.q2, d.q3 - beta * e.q3};
}

// One Euler step of length dt along the rate, then back onto the unit sphere. A step whose
// result is not finite is not taken: q keeps its value and the result is false. The test sits
// beside the chain from one quaternion to the next; predicted, its branch costs nothing there.
ALWAYS_INLINE bool integrate(Quaternion& q, const Quaternion& d, float dt) noexcept {
    const float p0 = q.q0 + dt * d.q0;
    const float p1 = q.q1 + dt * d.q1;
    const float p2 = q.q2 + dt * d.q2;
    const float p3 = q.q3 + dt * d.q3;
    const float s = p0 * p0 + p1 * p1 + p2 * p2 + p3 * p3;
    if (!finite(s)) {
        return false;
    }
    const float n = fastInvSqrt(s);
    q = Quaternion{p0 * n, p1 * n, p2 * n, p3 * n};
    return true;
}

// The step along the rate less the feedback of the gradient e (none: the gyroscope's alone).
ALWAYS_INLINE bool integrateRate(Quaternion& q, const Quaternion* e, float beta, float dt, float gx,
                                 float gy, float gz) noexcept {
    if (e == nullptr)
        return integrate(q, gyroRate(q, gx, gy, gz), dt);
    return integrate(q, feedback(gyroRate(q, gx, gy, gz), *e, beta), dt);
}
#else
// The same on 8-bit targets on one set of slots, so that no quaternion passes between calls.
AVR_CALL bool integrateRate(Quaternion& q, const Quaternion* e, float beta, float dt, float gx,
                            float gy, float gz) noexcept {
    using namespace steps;
    float v[stepSlots];
    memcpy(v, &q.q0, sizeof q);
    v[GX] = gx;
    v[GY] = gy;
    v[GZ] = gz;
    v[HALF] = 0.5f;
    run(v, rate, sizeof rate / 3);
    if (e != nullptr) {
        memcpy(v + E0, &e->q0, sizeof *e);
        run(v, squares, sizeof squares / 3);
        v[N] = fastInvSqrt(v[S]);
        v[BETA] = beta;
        run(v, steps::feedback, sizeof steps::feedback / 3);
    }
    v[DT] = dt;
    run(v, stepped, sizeof stepped / 3);
    run(v, squares, sizeof squares / 3);
    if (!finite(v[S])) {
        return false;
    }
    v[N] = fastInvSqrt(v[S]);
    run(v, scaled, sizeof scaled / 3);
    memcpy(&q.q0, v, sizeof q);
    return true;
}
#endif

// The sums of squares of the readings an update normalised: after an update that was not taken,
// they tell whether a reading was the cause (keeping them is cheaper than keeping the readings).
struct SquaredNorms {
    float accelerometer, field;
};

// The corrected updates. A reading that is NaN or infinite, or whose squares overflow, makes
// their result NaN or infinite: such values survive every +, - and * that follow, and each
// reading reaches every rate component through the gradient's normalisation. So the readings
// are examined only when the result is not finite, and a good sample pays for no test but the
// final one. The rate is formed where it is used, after the gradient, so that nothing holds it
// across the gradient.
ALWAYS_INLINE bool updateIMU(Quaternion& q, float beta, float dt, float gx, float gy, float gz,
                             float ax, float ay, float az, SquaredNorms& s) noexcept {
    s.accelerometer = normalise(ax, ay, az);
    const Quaternion e = gravityGradient(q, ax, ay, az);
    return integrateRate(q, &e, beta, dt, gx, gy, gz);
}

ALWAYS_INLINE bool update(Quaternion& q, float beta, float dt, float gx, float gy, float gz,
                          float ax, float ay, float az, float mx, float my, float mz,
                          SquaredNorms& s) noexcept {
    s.accelerometer = normalise(ax, ay, az);
    s.field = normalise(mx, my, mz);
    const Quaternion e = fieldGradient(q, ax, ay, az, mx, my, mz);
    return integrateRate(q, &e, beta, dt, gx, gy, gz);
}

// The C interface runs the same code on the globals: read once, store once.
ALWAYS_INLINE Quaternion loadGlobals() noexcept {
    return Quaternion{q0, q1, q2, q3};
}

ALWAYS_INLINE void storeGlobals(const Quaternion& q) noexcept {
    q0 = q.q0;
    q1 = q.q1;
    q2 = q.q2;
    q3 = q.q3;
}

// Without an accelerometer reading (the magnetometer's is then unused too) an update is the
// gyroscope's integration alone. It stays out of line: inlined beside the corrected update,
// the compiler hoists the rate both compute above the test, and there it competes with the
// gradient for the multipliers at the start of every corrected update.
NOINLINE UpdateResult integrateGyroscope(Quaternion& q, float dt, float gx, float gy,
                                         float gz) noexcept {
    return integrateRate(q, nullptr, 0.0f, dt, gx, gy, gz) ? UpdateResult::gyroscopeOnly
                                                           : UpdateResult::rejected;
}

NOINLINE void integrateGyroscopeGlobals(float gx, float gy, float gz) noexcept {
    Quaternion q = loadGlobals();
    integrateRate(q, nullptr, 0.0f, quarvel::updatePeriod, gx, gy, gz);
    storeGlobals(q);
}

} // namespace

// After a corrected update that was not taken: a reading that cannot be normalised is absent,
// and the update runs again without it; otherwise the sample is rejected (the gyroscope's rate
// was not finite, or the step overflowed).

extern "C" NOINLINE void QuarvelAHRSupdateIMU(float gx, float gy, float gz, float ax, float ay,
                                              float az) {
    if (allZero(ax, ay, az)) {
        integrateGyroscopeGlobals(gx, gy, gz);
        return;
    }
    Quaternion q = loadGlobals();
    SquaredNorms s;
    const bool taken = updateIMU(q, beta, quarvel::updatePeriod, gx, gy, gz, ax, ay, az, s);
    storeGlobals(q);
    if (!taken && !finite(s.accelerometer)) {
        integrateGyroscopeGlobals(gx, gy, gz);
    }
}

extern "C" void QuarvelAHRSupdate(float gx, float gy, float gz, float ax, float ay, float az,
                                  float mx, float my, float mz) {
    if (allZero(ax, ay, az)) {
        integrateGyroscopeGlobals(gx, gy, gz);
        return;
    }
    if (allZero(mx, my, mz)) {
        QuarvelAHRSupdateIMU(gx, gy, gz, ax, ay, az);
        return;
    }
    Quaternion q = loadGlobals();
    SquaredNorms s;
    const bool taken =
        update(q, beta, quarvel::updatePeriod, gx, gy, gz, ax, ay, az, mx, my, mz, s);
    storeGlobals(q);
    if (taken) {
        return;
    }
    if (!finite(s.accelerometer)) {
        integrateGyroscopeGlobals(gx, gy, gz);
    } else if (!finite(s.field)) {
        QuarvelAHRSupdateIMU(gx, gy, gz, ax, ay, az);
    }
}

namespace quarvel {

NOINLINE UpdateResult Filter::updateIMU(float gx, float gy, float gz, float ax, float ay,
                                        float az) noexcept {
    if (allZero(ax, ay, az)) {
        return integrateGyroscope(q, period, gx, gy, gz);
    }
    // On a copy, stored back whether taken or not: a store only when taken costs clang 7
    // cycles an update (measured in bench/).
    SquaredNorms s;
    Quaternion next = q;
    const bool taken = ::updateIMU(next, beta, period, gx, gy, gz, ax, ay, az, s);
    q = next;
    if (taken) {
        return UpdateResult::sixAxis;
    }
    if (!finite(s.accelerometer)) {
        return integrateGyroscope(q, period, gx, gy, gz);
    }
    return UpdateResult::rejected;
}

UpdateResult Filter::update(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                            float my, float mz) noexcept {
    if (allZero(ax, ay, az)) {
        return integrateGyroscope(q, period, gx, gy, gz);
    }
    if (allZero(mx, my, mz)) {
        return updateIMU(gx, gy, gz, ax, ay, az);
    }
    SquaredNorms s;
    Quaternion next = q;
    const bool taken = ::update(next, beta, period, gx, gy, gz, ax, ay, az, mx, my, mz, s);
    q = next;
    if (taken) {
        return UpdateResult::nineAxis;
    }
    if (!finite(s.accelerometer)) {
        return integrateGyroscope(q, period, gx, gy, gz);
    }
    if (!finite(s.field)) {
        return updateIMU(gx, gy, gz, ax, ay, az);
    }
    return UpdateResult::rejected;
}

} // namespace quarvel
