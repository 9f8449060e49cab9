// RobustFilter: a strapdown quaternion corrected from the low-passed accelerometer and the
// field's horizontal part, with a gyroscope bias filter that carries its own covariance.
//
// Single precision, left to right, no fused multiply-add (as the filter itself), so the layer's
// results are the same bits on every compiler and target too.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off", "no-tree-slp-vectorize")
#endif

#include "QuarvelAHRSRobust.h"

#include <float.h>
#include <math.h>

namespace {

// On 8-bit targets every float operation is a library call: small helpers stay calls there
// rather than being copied into every place that uses them (the update's parts stay apart too,
// see the header). Elsewhere the update is one function: its parts and helpers inlined.
// Start-up alone (cold) stays a call on every target.
#if defined(__GNUC__)
#define QUARVEL_COLD __attribute__((noinline))
#else
#define QUARVEL_COLD
#endif
#if defined(__AVR__)
#define QUARVEL_SMALL __attribute__((noinline))
#define QUARVEL_WHOLE
#elif defined(__GNUC__)
#define QUARVEL_SMALL inline
#define QUARVEL_WHOLE __attribute__((flatten))
#else
#define QUARVEL_SMALL inline
#define QUARVEL_WHOLE
#endif

using quarvel::Quaternion;
using quarvel::Vector3;

#if defined(__AVR__)
// On 8-bit targets the products below are one loop over a table of their terms, in the order
// they are written out elsewhere: a term is u[i] v[j] (i the low three bits, j the next two),
// added to or (bit 5) subtracted from the sum so far; the first stands alone.
__attribute__((noinline)) float products(const float* u, const float* v, const unsigned char* terms,
                                         int n) noexcept {
    float s = u[terms[0] & 7] * v[(terms[0] >> 3) & 3];
    for (int k = 1; k < n; ++k) {
        const float p = u[terms[k] & 7] * v[(terms[k] >> 3) & 3];
        s = (terms[k] & 32) != 0 ? s - p : s + p;
    }
    return s;
}

// Rows of n terms each into out.
__attribute__((noinline)) void products(float* out, const float* u, const float* v,
                                        const unsigned char* terms, int rows, int n) noexcept {
    for (int r = 0; r < rows; ++r)
        out[r] = products(u, v, terms + r * n, n);
}

// (the vectors, quaternions and covariances are read as arrays of their floats)
static_assert(sizeof(Vector3) == 3 * sizeof(float) && sizeof(Quaternion) == 4 * sizeof(float)
                  && sizeof(quarvel::RobustFilter::Covariance) == 6 * sizeof(float),
              "no padding");

constexpr unsigned char term(int i, int j, bool minus = false) {
    return static_cast<unsigned char>(i | j << 3 | (minus ? 32 : 0));
}

constexpr unsigned char diagonal[4] = {term(0, 0), term(1, 1), term(2, 2), term(3, 3)};

QUARVEL_SMALL float dot(const Vector3& a, const Vector3& b) noexcept {
    return products(&a.x, &b.x, diagonal, 3);
}

QUARVEL_SMALL Vector3 cross(const Vector3& a, const Vector3& b) noexcept {
    static const unsigned char t[6] = {term(1, 2),       term(2, 1, true), term(2, 0),
                                       term(0, 2, true), term(0, 1),       term(1, 0, true)};
    Vector3 r;
    products(&r.x, &a.x, &b.x, t, 3, 2);
    return r;
}
#else
QUARVEL_SMALL float dot(const Vector3& a, const Vector3& b) noexcept {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

QUARVEL_SMALL Vector3 cross(const Vector3& a, const Vector3& b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
#endif

#if defined(__AVR__)
// On 8-bit targets the component-wise helpers are loops over the components: smaller, the
// same operations.
QUARVEL_SMALL Vector3 scaled(const Vector3& a, float s) noexcept {
    Vector3 r;
    for (int i = 0; i < 3; ++i)
        (&r.x)[i] = (&a.x)[i] * s;
    return r;
}

QUARVEL_SMALL Vector3 plus(const Vector3& a, const Vector3& b) noexcept {
    Vector3 r;
    for (int i = 0; i < 3; ++i)
        (&r.x)[i] = (&a.x)[i] + (&b.x)[i];
    return r;
}

QUARVEL_SMALL Vector3 minus(const Vector3& a, const Vector3& b) noexcept {
    Vector3 r;
    for (int i = 0; i < 3; ++i)
        (&r.x)[i] = (&a.x)[i] - (&b.x)[i];
    return r;
}

// x += (target - x) * k, per component: a first-order low-pass step.
QUARVEL_SMALL void follow(Vector3& x, const Vector3& target, float k) noexcept {
    float* v = &x.x;
    for (int i = 0; i < 3; ++i)
        v[i] = v[i] + ((&target.x)[i] - v[i]) * k;
}
#else
QUARVEL_SMALL Vector3 scaled(const Vector3& a, float s) noexcept {
    return {a.x * s, a.y * s, a.z * s};
}

QUARVEL_SMALL Vector3 plus(const Vector3& a, const Vector3& b) noexcept {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

QUARVEL_SMALL Vector3 minus(const Vector3& a, const Vector3& b) noexcept {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// x += (target - x) * k, per component: a first-order low-pass step.
QUARVEL_SMALL void follow(Vector3& x, const Vector3& target, float k) noexcept {
    x.x = x.x + (target.x - x.x) * k;
    x.y = x.y + (target.y - x.y) * k;
    x.z = x.z + (target.z - x.z) * k;
}
#endif

QUARVEL_SMALL void follow(float& x, float target, float k) noexcept {
    x = x + (target - x) * k;
}

// The low-pass coefficient of one step of dt for time constant tau: dt / (tau + dt), which
// stays within (0, 1] at any rate and is a whole step for tau zero.
QUARVEL_SMALL float coefficient(float dt, float tau) noexcept {
    return dt > 0.0f ? dt / (tau + dt) : 0.0f;
}

// |x| without fabsf, which some C libraries (AVR's) declare in double.
QUARVEL_SMALL float magnitude(float x) noexcept {
    return x < 0.0f ? -x : x;
}

// Readings the layer learns from: finite, not zero, and far enough from overflow that every
// sum of squares of differences it forms stays finite (1e15 units, or 1e5 rad/s).
QUARVEL_SMALL bool learnable(float sumOfSquares) noexcept {
    return sumOfSquares >= 1e-30f && sumOfSquares <= 1e30f;
}

QUARVEL_SMALL float smaller(float a, float b) noexcept {
    return a < b ? a : b;
}

// a (x) b, the rotation b followed by a.
QUARVEL_SMALL Quaternion multiply(const Quaternion& a, const Quaternion& b) noexcept {
#if defined(__AVR__)
    // clang-format off
    static const unsigned char t[16] = {
        term(0, 0), term(1, 1, true), term(2, 2, true), term(3, 3, true),
        term(0, 1), term(1, 0),       term(2, 3),       term(3, 2, true),
        term(0, 2), term(1, 3, true), term(2, 0),       term(3, 1),
        term(0, 3), term(1, 2),       term(2, 1, true), term(3, 0)};
    // clang-format on
    Quaternion r;
    products(&r.q0, &a.q0, &b.q0, t, 4, 4);
    return r;
#else
    return {a.q0 * b.q0 - a.q1 * b.q1 - a.q2 * b.q2 - a.q3 * b.q3,
            a.q0 * b.q1 + a.q1 * b.q0 + a.q2 * b.q3 - a.q3 * b.q2,
            a.q0 * b.q2 - a.q1 * b.q3 + a.q2 * b.q0 + a.q3 * b.q1,
            a.q0 * b.q3 + a.q1 * b.q2 - a.q2 * b.q1 + a.q3 * b.q0};
#endif
}

QUARVEL_SMALL float squaredNorm(const Quaternion& q) noexcept {
#if defined(__AVR__)
    return products(&q.q0, &q.q0, diagonal, 4);
#else
    return q.q0 * q.q0 + q.q1 * q.q1 + q.q2 * q.q2 + q.q3 * q.q3;
#endif
}

QUARVEL_SMALL Quaternion scaled(const Quaternion& q, float s) noexcept {
#if defined(__AVR__)
    Quaternion r;
    for (int i = 0; i < 4; ++i)
        (&r.q0)[i] = (&q.q0)[i] * s;
    return r;
#else
    return {q.q0 * s, q.q1 * s, q.q2 * s, q.q3 * s};
#endif
}

// q scaled to unit length exactly; a zero or overflowing one is left as it is.
QUARVEL_SMALL Quaternion unit(const Quaternion& q) noexcept {
    const float n2 = squaredNorm(q);
    if (!(n2 > 0.0f && n2 <= FLT_MAX))
        return q;
    return scaled(q, 1.0f / sqrtf(n2));
}

// q, within a few units in the last place of unit length, scaled to it: one Newton step of
// 1/sqrt from 1, exact to rounding there and free of the division and square root.
QUARVEL_SMALL Quaternion nearUnit(const Quaternion& q) noexcept {
    return scaled(q, 1.5f - 0.5f * squaredNorm(q));
}

// v turned by the unit quaternion q: v + w t + u x t with t = 2 u x v.
QUARVEL_SMALL Vector3 rotate(const Quaternion& q, const Vector3& v) noexcept {
    const Vector3 u = {q.q1, q.q2, q.q3};
    const Vector3 t = scaled(cross(u, v), 2.0f);
    return plus(plus(v, scaled(t, q.q0)), cross(u, t));
}

// The orientation that agrees with gravity along up (unit) and, when given, with the field's
// horizontal part as north; without a field, the sensor's x axis (or, when it is vertical, its
// z axis) points north. The shortest turn of up to vertical (half a turn about x when up points
// down), then the shortest turn about the vertical of the first candidate's horizontal part to
// north (half a turn when it points south).
QUARVEL_COLD Quaternion aligned(const Vector3& up, const Vector3* field) noexcept {
    const Quaternion tilt = 1.0f + up.z > 1e-6f ? unit(Quaternion{1.0f + up.z, up.y, -up.x, 0.0f})
                                                : Quaternion{0.0f, 1.0f, 0.0f, 0.0f};
    const Vector3 candidates[3] = {
        field ? *field : Vector3{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (const Vector3& c : candidates) {
        const Vector3 e = rotate(tilt, c);
        const float h2 = e.x * e.x + e.y * e.y;
        if (h2 > 1e-6f * dot(c, c)) {
            const float h = sqrtf(h2);
            const Quaternion yaw = h + e.x > 1e-6f * h ? unit(Quaternion{h + e.x, 0.0f, 0.0f, -e.y})
                                                       : Quaternion{0.0f, 0.0f, 0.0f, 1.0f};
            return unit(multiply(yaw, tilt));
        }
    }
    return tilt;
}

// The rotation by rate w over dt: cos and sin of half the angle from their series to the
// fourth power (exact in single precision up to a half angle of 0.2 rad, 0.3 at 1e-6).
QUARVEL_SMALL Quaternion turn(const Vector3& w, float dt) noexcept {
    const float h = 0.5f * dt;
    const float a2 = dot(w, w) * h * h;
    const float c = 1.0f - a2 * (0.5f - a2 * (1.0f / 24.0f));
    const float s = h * (1.0f - a2 * (1.0f / 6.0f - a2 * (1.0f / 120.0f)));
    return {c, w.x * s, w.y * s, w.z * s};
}

// The longest span between two tilts of the inclination correction after start-up: 1/256 s,
// or twice that at high rates (a period of 1/384 s or less: three samples or more a span). A
// span's rows are the mean of its ends, which holds while it turns by a tenth of a radian (a
// fast turn of 10 rad/s over 1/128 s); at lower rates a longer span would leave more of a
// disturbance's samples to one tilt.
constexpr float tiltSeconds = 1.0f / 256.0f, slowTiltSeconds = 2.0f * tiltSeconds;
constexpr float slowPeriod = 1.0f / 384.0f;
// The span between two reads of the field at high rates (a period of slowPeriod or less),
// whatever the turn: a read takes one sample, not a span's mean, and the heading's time
// constant is seconds; at lower rates the field is read with the tilt.
constexpr float fieldSeconds = 1.0f / 64.0f;

// How long the inclination's turns stand for the tilt's error they built (a sustained
// acceleration's lean): their sum is forgotten over this time constant.
constexpr float pathSeconds = 30.0f;
// A low-pass whose norm is off the gravity learned at start-up or at a rest by this fraction
// holds a lean that the doubt's threshold may not show yet (11 degrees, from an acceleration
// across gravity): its turns are taken for the tilt's error too.
constexpr float leanNorm = 0.02f;

// The vertical bias's deviation, while a trusted field teaches it, is at least this many times
// the heading's correction rate low-passed over its time constant (headingDrift), the prior's
// at most, once that rate has kept its sign for three quarters of headingSeconds out of a rest
// and with the tilt trusted. The rate is the bias error the heading shows, lagged: it stays
// below the error while the heading's lag builds up. Without the bound the covariance shrinks as
// the field teaches (to a third of the prior's deviation within a minute), and a bias that
// changes later (a step, long after the first was learned) is learned at a fraction of the first
// one's gain, the heading lagging it all the while; with it, a lasting drift of a seventh of
// biasSigma or more is learned as the first bias was. A drift that does not last (the start of a
// field's turn until it is rejected, a turn the field does not see, the heading read through a
// tilt in doubt) leaves the covariance as it was, and a rest starts the count again: the bias it
// measured explains the drift shown before.
constexpr float shownDeviations = 7.0f;

// Steps: pushes along the low-passed vertical (across it at most stepAcross times along it),
// heavier and lighter than gravity within stepSeconds of each other: see correctInclination.
constexpr float stepAcross = 0.5f, stepSeconds = 1.0f, stepLasting = 0.02f;

using Covariance = quarvel::RobustFilter::Covariance;

// p v, for the symmetric p.
QUARVEL_SMALL Vector3 times(const Covariance& p, const Vector3& v) noexcept {
#if defined(__AVR__)
    static const unsigned char t[9] = {term(0, 0), term(1, 1), term(2, 2), term(1, 0), term(3, 1),
                                       term(4, 2), term(2, 0), term(4, 1), term(5, 2)};
    Vector3 r;
    products(&r.x, &p.xx, &v.x, t, 3, 3);
    return r;
#else
    return {p.xx * v.x + p.xy * v.y + p.xz * v.z, p.xy * v.x + p.yy * v.y + p.yz * v.z,
            p.xz * v.x + p.yz * v.y + p.zz * v.z};
#endif
}

// Row i of the rotation matrix of the unit quaternion q (sensor to Earth): the Earth axis i in
// sensor coordinates. The rows are one formula with the axes taken in turn.
QUARVEL_SMALL Vector3 row(const Quaternion& q, int i) noexcept {
#if defined(__AVR__)
    // Row i's three sums, b b + c c, a b - q0 c and a c + q0 b, as terms of q's components.
    // clang-format off
    static const unsigned char t[3][6] = {
        {term(2, 2), term(3, 3), term(1, 2), term(0, 3, true), term(1, 3), term(0, 2)},
        {term(3, 3), term(1, 1), term(2, 3), term(0, 1, true), term(2, 1), term(0, 3)},
        {term(1, 1), term(2, 2), term(3, 1), term(0, 2, true), term(3, 2), term(0, 1)}};
    // clang-format on
    float s[3], r[3];
    products(s, &q.q0, &q.q0, t[i], 3, 2);
    r[i] = 1.0f - 2.0f * s[0];
    r[(i + 1) % 3] = 2.0f * s[1];
    r[(i + 2) % 3] = 2.0f * s[2];
    return {r[0], r[1], r[2]};
#else
    const float v[3] = {q.q1, q.q2, q.q3};
    const float a = v[i], b = v[(i + 1) % 3], c = v[(i + 2) % 3];
    float r[3];
    r[i] = 1.0f - 2.0f * (b * b + c * c);
    r[(i + 1) % 3] = 2.0f * (a * b - q.q0 * c);
    r[(i + 2) % 3] = 2.0f * (a * c + q.q0 * b);
    return {r[0], r[1], r[2]};
#endif
}

// The correction turned about the vertical so that the field e (in the corrected frame, not
// vertical) points north: aligned's turn about the vertical, from an up that is vertical.
QUARVEL_COLD void turnNorth(Quaternion& correction, const Vector3& e) noexcept {
    const Vector3 up = {0.0f, 0.0f, 1.0f};
    correction = unit(multiply(aligned(up, &e), correction));
}

// The variance of the bias measured in motion, per second (rateSquare: the corrected rate's mean
// square over the low-pass).
QUARVEL_SMALL float motionVariance(const quarvel::RobustFilter::Settings& c,
                                   float rateSquare) noexcept {
    return c.motionBiasNoise * c.motionBiasNoise
           + c.motionBiasRateError * c.motionBiasRateError * rateSquare * c.accSeconds;
}

// A field whose strength or dip is off the reference's by more than the thresholds.
QUARVEL_SMALL bool departs(const quarvel::RobustFilter::Settings& c, float norm, float dip,
                           float referenceNorm, float referenceDip) noexcept {
    return magnitude(norm - referenceNorm) > c.magNormThreshold * referenceNorm
           || magnitude(dip - referenceDip) > c.magDipThreshold;
}

// n2, a squared norm, off norm by more than the fraction either way.
QUARVEL_SMALL bool outside(float n2, float norm, float fraction) noexcept {
    const float low = norm - fraction * norm, high = norm + fraction * norm;
    return n2 > high * high || (low > 0.0f && n2 < low * low);
}

// The covariance stretched by add along u, p + add u u^T (on 8-bit targets as one loop over its
// entries).
QUARVEL_COLD void stretch(Covariance& p, const Vector3& u, float add) noexcept {
    const Vector3 a = scaled(u, add);
#if defined(__AVR__)
    static const unsigned char pairs[6] = {term(0, 0), term(0, 1), term(0, 2),
                                           term(1, 1), term(1, 2), term(2, 2)};
    for (int i = 0; i < 6; ++i)
        (&p.xx)[i] = (&p.xx)[i] + (&a.x)[pairs[i] & 7] * (&u.x)[pairs[i] >> 3];
#else
    p.xx = p.xx + a.x * u.x;
    p.xy = p.xy + a.x * u.y;
    p.xz = p.xz + a.x * u.z;
    p.yy = p.yy + a.y * u.y;
    p.yz = p.yz + a.y * u.z;
    p.zz = p.zz + a.z * u.z;
#endif
}

// The heading's time constant t brought toward where t^3 d2 = target by a Newton step, when
// beyond it (t as it is otherwise, and when d2 overflowed).
QUARVEL_SMALL float balanced(float t, float d2, float target) noexcept {
    return t * t * t * d2 > target ? (2.0f * t * t * t * d2 + target) / (3.0f * t * t * d2) : t;
}

// One scalar measurement of h . (true bias - estimate) = innovation, of variance r: the
// estimate and its covariance updated, at the gain the covariance allows. Returns the change of
// h . estimate (zero when the measurement is left out).
QUARVEL_COLD float measure(Covariance& p, Vector3& b, const Vector3& h, float innovation,
                           float r) noexcept {
    const Vector3 ph = times(p, h);
    const float hph = dot(h, ph), s = hph + r;
    // Beyond three deviations of what the covariance expects, a measurement is not the bias
    // (a jump of the estimate, a knock): it is left out.
    if (!(s > 0.0f && s <= FLT_MAX) || !(innovation * innovation <= 9.0f * s))
        return 0.0f;
    const float inverse = 1.0f / s;
    const Vector3 k = scaled(ph, inverse);
    b = plus(b, scaled(k, innovation));
#if defined(__AVR__)
    // (the products below, -k ph^T, as the stretch's loop: smaller there, the same bits)
    stretch(p, ph, -inverse);
#else
    p.xx = p.xx - k.x * ph.x;
    p.xy = p.xy - k.x * ph.y;
    p.xz = p.xz - k.x * ph.z;
    p.yy = p.yy - k.y * ph.y;
    p.yz = p.yz - k.y * ph.z;
    p.zz = p.zz - k.z * ph.z;
#endif
    return hph * inverse * innovation;
}

// A reading at rest: its mean (already low-passed) within limit2 (squared) of its slower
// low-pass, and the sample within that plus three deviations of its scatter about the mean
// (which follows with kScatter).
QUARVEL_SMALL bool quietReading(const Vector3& mean, float& scatter, const Vector3& sample,
                                const Vector3& lowPass, float limit2, float kScatter) noexcept {
    const Vector3 s = minus(sample, mean), d = minus(mean, lowPass), r = minus(sample, lowPass);
    follow(scatter, dot(s, s), kScatter);
    return dot(d, d) < limit2 && dot(r, r) < limit2 + 9.0f * scatter;
}

// The bias may wander: variance added on the diagonal, up to the prior's at most.
inline void grow(float& v, float add, float cap) noexcept {
    if (v < cap)
        v = smaller(v + add, cap);
}

// Applied for the time since it last grew where the covariance is read (rest, a tilt, a field
// read), rather than at every sample.
QUARVEL_SMALL void wander(Covariance& p, float& time,
                          const quarvel::RobustFilter::Settings& c) noexcept {
    const float add = c.biasDrift * c.biasDrift * time, cap = c.biasSigma * c.biasSigma;
    time = 0.0f;
#if defined(__AVR__)
    static const unsigned char onDiagonal[3] = {0, 3, 5}; // xx, yy, zz
    for (int i = 0; i < 3; ++i)
        grow((&p.xx)[onDiagonal[i]], add, cap);
#else
    grow(p.xx, add, cap);
    grow(p.yy, add, cap);
    grow(p.zz, add, cap);
#endif
}

} // namespace

namespace quarvel {

float RobustFilter::Lag::at(float dt_, float tau_) noexcept {
    if (dt_ != dt || tau_ != tau) {
        dt = dt_;
        tau = tau_;
        k = coefficient(dt_, tau_);
    }
    return k;
}

RobustFilter::Settings RobustFilter::Settings::off() noexcept {
    Settings s;
    s.inertial = false;
    s.beta = defaultBeta;
    s.normalise = false;
    s.align = false;
    s.restBias = false;
    s.motionBias = false;
    s.accRejection = false;
    s.magRejection = false;
    return s;
}

void RobustFilter::setBias(const Vector3& b) noexcept {
    gyroBias = b;
    // Trusted like a bias measured at a rest: a tenth of the prior's deviation.
    const float v = 0.01f * settings.biasSigma * settings.biasSigma;
    biasCovariance = {v, 0.0f, 0.0f, v, 0.0f, v};
    haveCovariance = true;
    wanderTime = 0.0f;
}

void RobustFilter::reset() noexcept {
    started = false;
    tiltSettled = false;
    elapsed = 0.0f;
    restTime = 0.0f;
    restSkip = 0;
    magRejectTime = 0.0f;
    candidateTime = 0.0f;
    haveField = false;
    headingCatchUp = true;
    dipDoubt = false;
    heavyLeft = lightLeft = 0.0f;
    stepLength = 0.0f;
    stepHeavier = false;
}

// What one update's parts pass on to the next.
struct RobustFilter::Sample {
    float dt;
    unsigned flags;
    UpdateResult result;
    bool rest, starting, learnMotion, learnFromAcc, tilted, tiltDoubt;
    bool leftOut; /* the accelerometer's sample was left out of the low-pass */
    float scale, headingScale;
    float meanK, driftK; /* the coefficients of meanLag and driftLag for this period */
    float spanSeconds;   /* the span between two tilts at this rate of turn */
};

RobustStatus RobustFilter::update(float gx, float gy, float gz, float ax, float ay, float az,
                                  float mx, float my, float mz) noexcept {
    return step(gx, gy, gz, ax, ay, az, mx, my, mz, true);
}

RobustStatus RobustFilter::updateIMU(float gx, float gy, float gz, float ax, float ay,
                                     float az) noexcept {
    return step(gx, gy, gz, ax, ay, az, 0.0f, 0.0f, 0.0f, false);
}

// The plain filter on the corrected gyroscope.
UpdateResult RobustFilter::plain(const Vector3& rate, const Vector3& a, const Vector3& m,
                                 bool nine) noexcept {
    filter.beta = settings.beta;
    const UpdateResult result =
        nine ? filter.update(rate.x, rate.y, rate.z, a.x, a.y, a.z, m.x, m.y, m.z)
             : filter.updateIMU(rate.x, rate.y, rate.z, a.x, a.y, a.z);
    if (settings.normalise)
        filter.q = unit(filter.q);
    return result;
}

// Start-up: the first usable accelerometer reading (and field) aligns the estimate; later the
// strapdown integrates the gyroscope. False: not started yet, the gyroscope alone turned q.
bool RobustFilter::advance(const Vector3& rate, float dt, const Vector3& a, float a2, bool accOk,
                           const Vector3& m, bool fieldOk) noexcept {
    const Settings& c = settings;
    if (!started) {
        if (!accOk) {
            filter.q = unit(multiply(filter.q, turn(rate, dt)));
            return false;
        }
        started = true;
        elapsed = 0.0f;
        strapdown = Quaternion{};
        // (the field copied here: only start-up takes its address, the update keeps it in
        // registers)
        const Vector3 field = m;
        correction = c.align ? aligned(scaled(a, 1.0f / sqrtf(a2)), fieldOk ? &field : nullptr)
                             : unit(filter.q);
        accStage1 = a;
        accStage2 = a;
        gravityNorm = sqrtf(a2);
        accBudget = c.accRejectionSeconds;
        haveField = false;
        magRejectTime = 0.0f;
        candidateTime = 0.0f;
    } else {
        // A quaternion written over the estimate since the last update is taken as it.
        const Quaternion& w = filter.q;
        if (w.q0 != estimate.q0 || w.q1 != estimate.q1 || w.q2 != estimate.q2
            || w.q3 != estimate.q3) {
            const float w2 = squaredNorm(w);
            if (w2 > 0.0f && w2 <= FLT_MAX) {
                const Quaternion s = strapdown;
                correction = unit(multiply(w, Quaternion{s.q0, -s.q1, -s.q2, -s.q3}));
            }
        }
        strapdown = nearUnit(multiply(strapdown, turn(rate, dt)));
    }
    return true;
}

QUARVEL_WHOLE RobustStatus RobustFilter::step(float gx, float gy, float gz, float ax, float ay,
                                              float az, float mx, float my, float mz,
                                              bool nine) noexcept {
    const Settings& c = settings;
    // A period that is negative, zero or not finite integrates nothing and learns nothing.
    const float dt = filter.period > 0.0f && filter.period <= 1e6f ? filter.period : 0.0f;
    Sample x;
    const Vector3 g = {gx, gy, gz}, a = {ax, ay, az}, m = {mx, my, mz};
    const float g2 = dot(g, g), a2 = dot(a, a), m2 = dot(m, m);
    // Readings no sensor gives are absent: a rate beyond 1000 rad/s, an acceleration beyond
    // eight times the gravity learned (a spike would stay in the low-passes for a minute).
    const float accLimit2 = 64.0f * gravityNorm * gravityNorm;
    const bool gyroOk = g2 <= 1e6f;
    const bool accOk = learnable(a2) && (gravityNorm == 0.0f || a2 <= accLimit2);
    const bool fieldOk = nine && learnable(m2);
    // The accelerometer's mean over linear acceleration's correlation time (sensor axes): rest
    // and pushes are judged by it. (Its coefficient is read by rest detection, which runs only
    // with a usable accelerometer; zero otherwise, for the compilers that cannot tell.)
    x.meanK = 0.0f;
    if (accOk) {
        x.meanK = meanLag.at(dt, c.accCorrelationSeconds);
        follow(accMean, a, x.meanK);
    }

    if (!haveCovariance) {
        const float v = c.biasSigma * c.biasSigma;
        biasCovariance = {v, 0.0f, 0.0f, v, 0.0f, v};
        haveCovariance = true;
    }

    // Rest: every sample of both sensors close to its low-pass, for long enough. The
    // gyroscope then reads its bias alone.
    x.dt = dt;
    x.flags = 0;
    x.rest = false;
    x.result = UpdateResult::gyroscopeOnly;
    if (c.restBias && gyroOk && accOk) {
        detectRest(x, g, a, a2);
    } else {
        restTime = 0.0f;
        restSkip = 0;
    }
    // The bias may have wandered since the last sample (added where the covariance is read).
    wanderTime = wanderTime + dt;
    const Vector3 rate = minus(g, gyroBias);

    if (!c.inertial) {
        RobustStatus status;
        status.result = plain(rate, a, m, nine);
        status.flags = static_cast<unsigned char>(x.flags);
        return status;
    }

    RobustStatus status;
    status.result = x.result;
    if (!gyroOk) {
        status.result = UpdateResult::rejected;
        status.flags = static_cast<unsigned char>(x.flags);
        return status;
    }

    if (!advance(rate, dt, a, a2, accOk, m, fieldOk)) {
        status.flags = static_cast<unsigned char>(x.flags);
        return status;
    }
    // The strapdown after this sample's turn, kept at hand: the parts read it after other state
    // is written (on 8-bit targets read where it is, so that the stack frame stays in reach).
#if defined(__AVR__)
    const Quaternion& frame = strapdown;
#else
    const Quaternion frame = strapdown;
#endif
    // During start-up the time constants grow with the time since it began; the heading's
    // over its own time constant, so that its first seconds average the field's readings.
    const bool starting = elapsed < c.startSeconds;
    float scale = 1.0f, headingScale = 1.0f;
    if (starting || elapsed < c.headingSeconds) {
        elapsed = elapsed + dt;
        scale = starting ? smaller(elapsed / c.startSeconds, 1.0f) : 1.0f;
        headingScale = smaller(elapsed / c.headingSeconds, 1.0f);
    }
    if (starting)
        x.flags |= RobustStatus::starting;
    x.starting = starting;
    x.scale = scale;
    x.headingScale = headingScale;
    // (per-sample tests of values at hand are joined with & rather than &&: without a branch
    // for each, cheaper on a small core)
    x.learnMotion = c.motionBias & !x.rest & !starting & (dt > 0.0f);
    // What the corrections remove in motion is the bias plus the gyroscope's errors that grow
    // with the rate (its scale, the timing), which do not average out within the low-pass: they
    // are noise of the measurement, from the rate's mean square over the low-pass's length.
    x.driftK = driftLag.at(dt, c.accSeconds);
    // (motionVariance, from it, where a measurement is taken)
    const float rate2 = dot(rate, rate);
    follow(rateSquare, rate2, x.driftK);
    // The span of the slow steps (the tilt, the field) at this period.
    x.spanSeconds = dt <= slowPeriod ? slowTiltSeconds : tiltSeconds;
    x.learnFromAcc = false;
    x.tilted = false;
    x.tiltDoubt = false;
    x.leftOut = false;

    // Inclination: the low-passed accelerometer in the strapdown frame, turned to vertical.
    if (accOk)
        correctInclination(x, frame, a, a2, rate);

    // Heading: the field in the corrected frame; its strength and dip against the reference.
    // A magnetometer slower than the gyroscope leaves rows without a field: a reading stands
    // for the time since the last one (a second at most). Past start-up a field is read at
    // most every span, as the inclination (at high rates every fieldSeconds): the heading's
    // time constant is seconds.
    fieldElapsed = smaller(fieldElapsed + dt, 1.0f);
    if (fieldOk && c.headingSeconds > 0.0f) {
        if (starting || fieldElapsed >= (dt <= slowPeriod ? fieldSeconds : x.spanSeconds)) {
            correctHeading(x, frame, m, m2, accOk);
        } else if (fieldUsed) {
            x.result = UpdateResult::nineAxis; // as the reading the heading last turned by
        } else if (candidateTime > 0.0f) {
            x.flags |= RobustStatus::magnetometerRejected; // a rejection not over yet
        }
    }

    filter.q = estimate = multiply(correction, frame);
    status.result = x.result;
    status.flags = static_cast<unsigned char>(x.flags);
    return status;
}

void RobustFilter::detectRest(Sample& x, const Vector3& g, const Vector3& a, float a2) noexcept {
    const Settings& c = settings;
    // At high rates (three samples or more a span) rest is judged on every other sample, in
    // motion on every fourth, over the time since the last; the short means follow every
    // sample. A rest lasts restSeconds:
    // a sample between changes it by little, and motion ends it a sample later. At lower rates
    // the same in motion and in a steady turn (quiet for restSeconds, but not a bias the
    // covariance allows): every sample is judged only while a rest may begin or lasts, so
    // that no sample off its low-pass passes unseen there.
    // (the accelerometer's mean was taken with the update's first step)
    follow(gyroMean, g, x.meanK);
    const bool high = x.dt <= slowPeriod;
    restSince = restSince + x.dt;
    if (restSkip > 0) {
        restSkip = static_cast<unsigned char>(restSkip - 1);
        x.rest = resting;
        if (resting)
            x.flags |= RobustStatus::rest;
        return;
    }
    const float dt = restSince;
    restSince = 0.0f;
    if (gravityNorm == 0.0f) {
        gravityNorm = sqrtf(a2);
        gyroLowPass = gyroMean = g;
        accLowPass = accMean = a;
    }
    // Rest is judged on the readings' means over linear acceleration's correlation time (a
    // body held still on a vibrating mount is at rest: its vibration averages out within
    // it), and on every sample it judges against the threshold plus three deviations of the
    // samples' scatter about those means, so that motion starting ends a rest at once.
    const float k = restLag.at(dt, c.restFilterSeconds);
    const float accLimit = c.restAccThreshold * gravityNorm;
    const bool gyroQuiet = quietReading(gyroMean, gyroScatter, g, gyroLowPass,
                                        c.restGyroThreshold * c.restGyroThreshold, k);
    const bool quiet =
        quietReading(accMean, accScatter, a, accLowPass, accLimit * accLimit, k) && gyroQuiet;
    // A sample off its low-pass ends any rest at once and starts the low-passes over from
    // it, so that a rest is found restSeconds after the motion stops.
    if (quiet) {
        follow(gyroLowPass, gyroMean, k);
        follow(accLowPass, accMean, k);
    } else {
        gyroLowPass = gyroMean;
        accLowPass = accMean;
    }
    restTime = quiet ? restTime + dt : 0.0f;
    // A steady turn is quiet too: the low-passed gyroscope must also be a bias the
    // covariance allows (within three deviations of the estimate, plus the threshold).
    const Vector3 off = minus(gyroLowPass, gyroBias);
    if (quiet && restTime >= c.restSeconds)
        wander(biasCovariance, wanderTime, c);
    const float spread = biasCovariance.xx + biasCovariance.yy + biasCovariance.zz;
    const float allowed = c.restGyroThreshold * c.restGyroThreshold + 9.0f * spread;
    resting = quiet && restTime >= c.restSeconds && dot(off, off) < allowed;
    // (in motion at high rates three samples of four are skipped: a rest begins at most a
    // thousandth of restSeconds later)
    const bool skip = high || !quiet || (restTime >= c.restSeconds && !resting);
    restSkip = static_cast<unsigned char>(!skip ? 0 : high && !quiet ? 3 : 1);
    if (resting) {
        x.rest = true;
        x.flags |= RobustStatus::rest;
        const float r = dt > 0.0f ? c.restBiasNoise * c.restBiasNoise / dt : FLT_MAX;
        // Each axis in turn, against the estimate before any of them.
        const float innovation[3] = {off.x, off.y, off.z};
        for (int i = 0; i < 3; ++i) {
            const Vector3 axis = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
            measure(biasCovariance, gyroBias, axis, innovation[i], r);
        }
        follow(gravityNorm, sqrtf(a2), k);
        restGravity = gravityNorm;
    }
}

// The accelerometer low-pass's time constant (at most longest) for the estimate q, balanced
// with the horizontal part of the bias's variance; span: since the last.
float RobustFilter::lowPassTime(const Quaternion& q, float dt, float span, float longest,
                                const Vector3& rate) noexcept {
    const Settings& c = settings;
    // The bias's horizontal uncertainty drifts the frame; once the drift the corrections
    // remove has been watched for a while (driftRate, below), twice what is seen (as a
    // deviation) stands for it, smaller or larger (a bias changed since the last rest, or
    // beyond the prior, drifts the frame whatever the covariance says). A drift across the
    // turn's axis turns with the sensor: within the low-pass it tilts the frame by its share
    // over 1 + (rate tau)^2 only, the part along the axis whole: (d^2 + (d.w)^2 tau^2) /
    // (1 + w^2 tau^2). Counted whole, what a sensor-fixed acceleration (a lever arm) leaves in
    // the low-pass in a fast turn, followed by the corrections, would shorten the low-pass
    // until it followed that acceleration.
    float horizontal;
    if (driftSeen >= c.accSeconds) {
        const float dw = dot(driftRate, rate), t2 = accTau * accTau;
        horizontal =
            4.0f * (dot(driftRate, driftRate) + dw * dw * t2) / (1.0f + dot(rate, rate) * t2)
            + c.biasDrift * c.biasDrift * c.accSeconds;
    } else {
        const Vector3 u = row(q, 2);
        const Covariance& p = biasCovariance;
        horizontal = p.xx + p.yy + p.zz - dot(u, times(p, u));
    }
    driftSeen = driftSeen - span > 0.0f ? driftSeen - span : 0.0f;
    // tau^3 = K with K = accLinear accCorrelationSeconds / horizontal: the Newton step
    // (2 tau^3 + K) / (3 tau^2), multiplied through by horizontal (one division).
    const float h = horizontal > 1e-20f ? horizontal : 1e-20f;
    float tau = accTau > 0.0f ? accTau : longest;
    if (tau > 0.0f)
        tau = (2.0f * tau * tau * tau * h + accLinear * c.accCorrelationSeconds)
              / (3.0f * tau * tau * h);
    // (an overflow's NaN is the longest)
    tau = tau < longest ? (tau < 5.0f * dt ? 5.0f * dt : tau) : longest;
    accTau = tau;
    return tau;
}

void RobustFilter::correctInclination(Sample& x, const Quaternion& frame, const Vector3& a,
                                      float a2, const Vector3& rate) noexcept {
    const Settings& c = settings;
    const float dt = x.dt;
    const bool rest = x.rest, starting = x.starting;
    x.result = UpdateResult::sixAxis;
    // A sample whose norm is far off gravity while the sensor turns slowly (a push, not the
    // lever arm of a fast turn) is left out of the low-pass, and a low-pass whose norm is
    // off pauses the correction, both on the rejection's time budget.
    // Norms compared by their squares, against gravity's within a fraction either way.
    // A push lasts at least linear acceleration's correlation time: the accelerometer's mean
    // over that time is off too, by half as much, so that vibration, which averages out
    // within it, neither leaves samples out nor spends the rejection's budget.
    const bool pushed = !starting && outside(a2, gravityNorm, c.accSampleThreshold)
                        && outside(dot(accMean, accMean), gravityNorm, 0.5f * c.accSampleThreshold);
    // A walker's or a runner's steps push along the low-passed vertical, heavier and then
    // lighter than gravity within a step, smooth at the correlation time: they average out
    // within the low-pass, and leaving out their samples beyond the threshold on both sides
    // would rectify the horizontal acceleration each phase carries into a lasting lean. A push
    // counts as a step when the mean's excess across the low-pass has been at most stepAcross
    // times its excess along it, on one side of gravity, for stepLasting; while steps both
    // heavier and lighter than gravity have been seen within stepSeconds and the samples scatter
    // about their mean by less than twice the threshold, no sample is left out. A vehicle's
    // acceleration (across the vertical) and vibration (as much across as along, scattered,
    // and off its mean for less than a step lasts) leave theirs out as before. Kept in by
    // mistake, samples still pause the correction through the low-pass's norm.
    // (below zero they stay below it: no step counts then)
    heavyLeft = heavyLeft - dt;
    lightLeft = lightLeft - dt;
    bool stepping = false;
    if (pushed) {
        const Vector3 d = minus(rotate(frame, accMean), accStage2);
        const float n2 = dot(accStage2, accStage2), up = dot(d, accStage2);
        const bool heavier = up > 0.0f;
        const bool vertical = dot(d, d) * n2 - up * up < stepAcross * stepAcross * up * up;
        stepLength = vertical && heavier == stepHeavier ? stepLength + dt : 0.0f;
        stepHeavier = heavier;
        if (stepLength >= stepLasting)
            (heavier ? heavyLeft : lightLeft) = stepSeconds;
        const float smooth = 2.0f * c.accSampleThreshold * gravityNorm;
        stepping = heavyLeft > 0.0f && lightLeft > 0.0f && accScatter < smooth * smooth;
    } else {
        stepLength = 0.0f;
    }
    const bool sampleOff =
        pushed && !stepping && dot(rate, rate) < c.accSampleRate * c.accSampleRate;
    const bool budget = c.accRejection && accBudget > 0.0f;
    // The low-pass's time constant balances two errors: the strapdown frame drifts by the
    // bias's horizontal uncertainty times it, and linear acceleration (its mean square,
    // measured against the low-pass) averages out only as the square root of it over its
    // correlation time. Equal when tau^3 = K, solved by a Newton step each tilt.
    // The low-pass runs at every sample; its length, the tilt that turns it to vertical and
    // the bias the tilt shows at most every span (at every sample during start-up):
    // they follow what changes over the low-pass's length, and the tilt of a span removes
    // the drift of all its samples at once.
    tiltSpan = tiltSpan + dt;
    const bool tilt = starting || tiltSpan >= x.spanSeconds || accTau == 0.0f;
    const float longest = c.accSeconds * x.scale;
    Quaternion q{};
    if (tilt) {
        q = multiply(correction, frame);
        wander(biasCovariance, wanderTime, c);
        // (no step, no coefficient: a zero period at start-up has no length yet either)
        const float step = 0.5f * lowPassTime(q, dt, tiltSpan, longest, rate) + dt;
        stagePerSecond = step > 0.0f ? 1.0f / step : 0.0f;
    }
    const float tau = accTau, k = dt * stagePerSecond;
    x.leftOut = sampleOff && budget;
    if (!x.leftOut) {
        const Vector3 inertial = rotate(frame, a);
        follow(accStage1, inertial, k);
        follow(accStage2, accStage1, k);
        const Vector3 d = minus(inertial, accStage2);
        follow(accLinear, dot(d, d) / (gravityNorm * gravityNorm), x.driftK);
    }
    const float n2 = dot(accStage2, accStage2);
    // Gravity is learned at start-up from the low-pass, not from the first sample alone (which
    // may be a step or a knock); later at rests, or when a disturbance outlasts its budget.
    if (starting)
        gravityNorm = restGravity = sqrtf(n2);
    const bool lowPassOff = !starting && outside(n2, gravityNorm, c.accNormThreshold);
    // The low-pass remembers a disturbance for about its time constant: no bias is
    // learned from it until then.
    accQuiet = pushed || lowPassOff ? 0.0f : accQuiet + dt;
    // The tilt is settled once it has been taken at a rest, or past start-up from a low-pass
    // undisturbed for its longest time constant.
    const bool quiet = accQuiet >= c.accSeconds;
    tiltSettled = tiltSettled | rest | (quiet & !starting);
    const bool accDisturbed = sampleOff || lowPassOff;
    x.learnFromAcc = x.learnMotion & quiet;
    // The tilt is in doubt while the low-pass's norm is not the gravity learned at start-up or
    // at a rest: it holds a sustained acceleration (a vehicle's turn or braking), also once
    // its rejection ran out and it was taken for gravity. Pushes and vibration that average
    // out within the low-pass leave it in no doubt. The field's dip puts it in doubt too,
    // for as long as the field is read (a second at most without).
    // (the same test as lowPassOff's while the two are the same, as they mostly are)
    x.tiltDoubt =
        !starting
        && ((dipDoubt && fieldElapsed < 1.0f)
            || (restGravity == gravityNorm ? lowPassOff
                                           : outside(n2, restGravity, c.accNormThreshold)));
    doubtTime = x.tiltDoubt ? doubtTime + dt : 0.0f;
    bool use = true;
    if (c.accRejection && accDisturbed) {
        if (budget) {
            accBudget = accBudget - dt;
            // A start in a fast turn (an arm that swings from the start) takes its tilt from a
            // low-pass still short, within a lever arm's acceleration that has not averaged out
            // yet; pausing would hold that tilt for as long as the turning lasts. Until the tilt
            // has settled, a low-pass whose norm is off while the sensor turns fast (the rate's
            // mean square over the low-pass) keeps correcting it: a lever arm's acceleration
            // turns with the sensor, and within the low-pass what it adds across the turn
            // averages out; it lengthens the low-passed vector more than it bends it.
            use = !lowPassOff || (!tiltSettled && rateSquare >= c.accSampleRate * c.accSampleRate);
            x.flags |= RobustStatus::accelerometerRejected;
            if (!use)
                x.result = UpdateResult::gyroscopeOnly;
        } else {
            // The budget is spent: a disturbance that does not end is gravity after all.
            x.flags |= RobustStatus::recovering;
            follow(gravityNorm, sqrtf(n2), coefficient(dt, c.accRejectionSeconds));
        }
    } else if (!accDisturbed) {
        accBudget = smaller(accBudget + c.accRefill * dt, c.accRejectionSeconds);
    }
    // A span with a rest or a disturbance in it shows no bias.
    spanQuiet = spanQuiet && !rest && !accDisturbed;
    if (!tilt)
        return;
    const float span = tiltSpan;
    const bool learn = spanQuiet && !starting && span > 0.0f;
    tiltSpan = 0.0f;
    spanQuiet = true;
    bool rows = false;
    if (use && n2 > 0.0f) {
        // The shortest rotation from the low-passed vector v to up: (|v| + v.z, v x up),
        // normalised with the product. Its half angle about the horizontal axis c, added to the
        // tilt's error h, turns the heading by c x h about the vertical: a tilt bent one way and
        // then another (a vehicle's turn, its vertical leaning toward the centre as the body
        // turns) drifts the heading by the area the error's path encloses. While the low-pass
        // holds a lean, the turns made of late stand for h (tiltPath, their sum forgotten over
        // pathSeconds, and none at start-up or a rest) and that part is turned back: in doubt,
        // with the low-pass's norm off the learned gravity by leanNorm (a lean below the doubt's
        // threshold, a vehicle's milder turn), and while no span has been quiet of late (the
        // drift not watched: every span disturbed, as a runner's steps disturb them, whose
        // turns follow the disturbance). Otherwise the turns remove the gyroscope's drift and
        // h is small. (tiltPath holds each turn's (v.y, -v.x), w times its c; c x h along the
        // vertical, times w, is then v . tiltPath over w, the path having no vertical part.)
        const Vector3 v = rotate(correction, accStage2);
        const float norm = sqrtf(n2);
        if (norm + v.z > 1e-6f * norm) {
            const float w = norm + v.z;
            const bool lean = x.tiltDoubt
                              || (!starting && !rest
                                  && (driftSeen <= 0.0f || outside(n2, restGravity, leanNorm)));
            const float z = lean ? -dot(v, tiltPath) / w : 0.0f;
            const float keep = rest || starting ? 0.0f : 1.0f - span * (1.0f / pathSeconds);
            tiltPath.x = (tiltPath.x + v.y) * keep;
            tiltPath.y = (tiltPath.y - v.x) * keep;
            correction = unit(multiply(Quaternion{w, v.y, -v.x, z}, correction));
            x.tilted = true;
            if (learn) {
                learnDrift(x, q, v, norm, span, tau, tau < longest);
                rows = true;
            }
        }
    }
    // The next span starts at this estimate; its rows are computed when that span learns,
    // unless this tilt learned and computed them already (in a disturbed motion most tilts
    // learn nothing).
    spanStart = q;
    spanRows = rows;
}

void RobustFilter::learnDrift(Sample& x, const Quaternion& q, const Vector3& v, float norm,
                              float span, float tau, bool shortened) noexcept {
    const Settings& c = settings;
    // The turn removes the drift of the span: the horizontal rows of the estimate's
    // rotation over the span (the mean of its ends, before the turn) see the bias's error
    // at that rate.
    const float s = -1.0f / (span * norm);
    const Vector3 end0 = row(q, 0), end1 = row(q, 1);
    if (!spanRows) {
        spanRow0 = row(spanStart, 0);
        spanRow1 = row(spanStart, 1);
    }
    const Vector3 row0 = scaled(plus(end0, spanRow0), 0.5f);
    const Vector3 row1 = scaled(plus(end1, spanRow1), 0.5f);
    spanRow0 = end0;
    spanRow1 = end1;
    if (x.learnFromAcc) {
        // (a shorter low-pass passes more of the accelerometer's noise into it)
        const float spanNoise = motionVariance(c, rateSquare) / span;
        const float noise = shortened ? spanNoise * (c.accSeconds / tau) : spanNoise;
        measure(biasCovariance, gyroBias, row0, v.y * s, noise);
        measure(biasCovariance, gyroBias, row1, -v.x * s, noise);
    }
    // That drift low-passed, in sensor axes: once watched for a while it bounds the
    // low-pass's length (lowPassTime).
    follow(driftRate, plus(scaled(row0, v.y * s), scaled(row1, -v.x * s)),
           coefficient(span, c.accSeconds));
    driftSeen = smaller(driftSeen + 2.0f * span, 2.0f * c.accSeconds);
}

// A rejected field: tracked as a candidate that becomes the reference once it has held steady,
// or the rejection has lasted. True: the reference was replaced and the reading is used.
bool RobustFilter::trackField(Sample& x, float norm, float dip, float span) noexcept {
    const Settings& c = settings;
    // Track the disturbed field: once it has held steady, or the rejection has lasted,
    // it is the new reference.
    const bool steady = candidateTime > 0.0f && !departs(c, norm, dip, candidateNorm, candidateDip);
    if (steady) {
        const float k = coefficient(span, c.restFilterSeconds);
        follow(candidateNorm, norm, k);
        follow(candidateDip, dip, k);
        candidateTime = candidateTime + span;
    } else {
        candidateNorm = norm;
        candidateDip = dip;
        candidateTime = span > 0.0f ? span : 1e-30f;
    }
    magRejectTime = magRejectTime + span;
    if (candidateTime >= c.magNewFieldSeconds || magRejectTime >= c.magRejectionSeconds) {
        fieldNorm = candidateNorm;
        fieldDip = candidateDip;
        magRejectTime = 0.0f;
        candidateTime = 0.0f;
        headingCatchUp = true;
        x.flags |= RobustStatus::recovering;
    } else {
        x.flags |= RobustStatus::magnetometerRejected;
        return false;
    }
    return true;
}

// The heading error removed at the heading's rate (k of it), and the vertical bias it shows
// learned.
void RobustFilter::turnHeading(Sample& x, const Quaternion& q, float error, float k, float span,
                               bool accOk) noexcept {
    const Settings& c = settings;
    float angle = -(k * error);
    // The heading's correction rate (k of the error over the span) is, once the heading has
    // followed a trusted field for a while, the vertical bias's error lagged by the heading's
    // time constant tau: a bias b . up not learned turns the heading away by b . up tau. A drift
    // about the vertical is as well a field that turns, a hard iron that grows or a heading
    // error the field carries: only its lasting tells a bias apart. So the field measures the
    // bias only once it has been used for half headingSeconds since its last rejection,
    // catch-up, jump (the error read moved by more than 0.4 magHeadingThreshold from one read
    // to the next: a field that stepped) or change (its strength, low-passed over
    // restFilterSeconds, off the reference by more than a quarter of magNormThreshold), and
    // what is left then of the error it had at that restart, decaying at the heading's rate as
    // a step's would, is not counted. The measurement's noise is such that, while the bias is
    // as uncertain as its prior, its vertical part is learned with the time constant
    // headingBiasLag tau, slower as its covariance shrinks (a bias can move no faster than its
    // uncertainty lets it, nor further than three deviations a measurement). The lag the learned
    // change explains is turned away with the correction, so that the heading and the bias
    // settle together, at tau and headingBiasLag tau, without an overshoot.
    if (headingCatchUp || magnitude(error - headingLeft) > 0.4f * c.magHeadingThreshold)
        fieldQuiet = 0.0f;
    if (fieldQuiet <= 0.0f)
        headingTransient = error;
    fieldQuiet = fieldQuiet + span;
    // (how long the corrections' drift has kept its sign, for the covariance's bound)
    const bool rising = headingDrift > 0.0f;
    driftLasting = x.rest || x.tiltDoubt || fieldQuiet <= span || rising != driftRising
                       ? 0.0f
                       : driftLasting + span;
    driftRising = rising;
    if (x.learnMotion && (x.learnFromAcc || !accOk) && fieldQuiet >= 0.5f * c.headingSeconds) {
        const Vector3 up = row(q, 2);
        const float tau = headingTau + span, prior = c.biasSigma * c.biasSigma;
        const float shown =
            driftLasting >= 0.75f * c.headingSeconds ? shownDeviations * headingDrift : 0.0f;
        // (the covariance along the vertical kept up to the deviation a lasting drift shows)
        const float least = smaller(shown * shown, prior);
        if (least > 0.0f) {
            const float along = dot(up, times(biasCovariance, up));
            if (along < least)
                stretch(biasCovariance, up, least - along);
        }
        const float learned =
            measure(biasCovariance, gyroBias, up, k * (error - headingTransient) / span,
                    c.headingBiasLag * tau * prior / span);
        angle = angle - learned * tau;
    }
    headingTransient = headingTransient * (1.0f - k);
    headingLeft = error + angle;
    // A turn of at most a step over the time constant: |q| grows by its square, which
    // the next tilt's normalising removes, or else this one's. A large one (the first after
    // a start-up frozen by a broken period, where the step is the whole time constant) is
    // normalised at once.
    const float h = 0.5f * angle;
    correction = multiply(Quaternion{1.0f, 0.0f, 0.0f, h}, correction);
    if (h * h > 1e-6f)
        correction = unit(correction);
    else if (!x.tilted)
        correction = nearUnit(correction);
    x.result = UpdateResult::nineAxis;
}

void RobustFilter::correctHeading(Sample& x, const Quaternion& frame, const Vector3& m, float m2,
                                  bool accOk) noexcept {
    const Settings& c = settings;
    const bool starting = x.starting;
    const float span = fieldElapsed;
    fieldElapsed = 0.0f;
    const Quaternion q = multiply(correction, frame);
    const Vector3 e = rotate(q, m);
    const float inverse = 1.0f / sqrtf(m2);
    const float norm = m2 * inverse;
    const float dip = e.z * inverse;
    // The heading error: the sine of the angle of the field's horizontal part from north
    // (a quarter turn's worth when it points south).
    const float h2 = e.x * e.x + e.y * e.y;
    const bool horizontal = h2 > 1e-6f * m2;
    float error = !horizontal ? 0.0f : (e.x > 0.0f ? e.y / sqrtf(h2) : (e.y < 0.0f ? -1.0f : 1.0f));
    if (!haveField) {
        fieldNorm = norm;
        fieldDip = dip;
        fieldMean = norm;
        haveField = true;
        headingCatchUp = true;
        // The first field since the start: a magnetometer slower than the gyroscope may have
        // read none at the start, which then aligned the heading with the sensor's x axis, an
        // error the heading's start-up would average out only over its length. The heading is
        // turned to this field's at once (by next to nothing when the start had it).
        if (c.align && horizontal) {
            turnNorth(correction, e);
            error = 0.0f;
        }
    }
    bool use = true;
    if (headingCatchUp && magnitude(error) < 0.5f * c.magHeadingThreshold)
        headingCatchUp = false;
    // The estimate judges the field's heading only while its own heading is mostly the
    // field's: once a rejection outlasts the heading's time constant, the gyroscope alone
    // has carried it longer than the field would have, and the test waits until the two
    // agree again, so that a heading drifting on a bias cannot lock the field out.
    if (magRejectTime > c.headingSeconds)
        headingCatchUp = true;
    // While the tilt is in doubt, the dip read through it tests the accelerometer, not the
    // field: the field is judged by its strength, its dip is not learned, and the dip's
    // departure from the reference is taken as tilt. The heading is read through the tilt
    // too, across the field where the dip cannot see it: in doubt, a field whose dip or
    // heading departs turns no heading (a field turned about the vertical among them).
    const bool tiltDoubt = x.tiltDoubt;
    const float judgedDip = tiltDoubt ? fieldDip : dip;
    // A field of the learned strength whose dip, read through the estimate, departs from the
    // learned one shows a tilt bent by an acceleration that the low-pass's norm hardly shows
    // (2 m/s^2 across gravity lengthens it by 2 %): the tilt is in doubt until the next read.
    dipDoubt = !starting && x.headingScale >= 1.0f
               && magnitude(norm - fieldNorm) <= c.magNormThreshold * fieldNorm
               && magnitude(dip - fieldDip) > c.magDipThreshold;
    // The strength over restFilterSeconds off the reference by a quarter of the threshold: a
    // field that changes (a hard iron that grows, a magnet coming near) before it departs.
    follow(fieldMean, norm, coefficient(span, c.restFilterSeconds));
    if (magnitude(fieldMean - fieldNorm) > 0.25f * c.magNormThreshold * fieldNorm)
        fieldQuiet = 0.0f;
    const bool headingOff = departs(c, norm, dip, fieldNorm, fieldDip)
                            || (!headingCatchUp && magnitude(error) > c.magHeadingThreshold);
    const bool off = tiltDoubt ? departs(c, norm, judgedDip, fieldNorm, fieldDip) : headingOff;
    // In doubt, a field whose dip or heading departs is withheld (below), not rejected. At a
    // fast turn (a lever arm's acceleration: the doubt lasts as long as the arm swings, and no
    // vertical bias is learned through it) its time counts as a rejection's all the same, toward
    // the heading test's catch-up, and it is withheld for the heading's time constant at most,
    // then used again until it agrees: the gyroscope alone would otherwise carry the heading,
    // on a bias not learned, for as long as the doubt.
    const bool withholding = c.magRejection && tiltDoubt && headingOff;
    const bool fastTurn = rateSquare >= c.accSampleRate * c.accSampleRate;
    if (c.magRejection && !starting && off) {
        use = trackField(x, norm, judgedDip, span);
    } else {
        magRejectTime =
            withholding && fastTurn ? smaller(magRejectTime + span, 2.0f * c.headingSeconds) : 0.0f;
        candidateTime = 0.0f;
        const float k = referenceLag.at(span, c.magReferenceSeconds * x.headingScale);
        follow(fieldNorm, norm, k);
        follow(fieldDip, judgedDip, k);
    }
    // The heading is read through the tilt: the tilt's error across the field's horizontal
    // part turns the reading by it times the dip's tangent. The tilt's error from linear
    // acceleration has the density of what is left of it in the low-pass (accLinear over its
    // correlation time, rad^2 s); added to the reading's own (headingNoise squared) it
    // lengthens the heading's time constant as the square root of the sum (the steady gain
    // of a heading that wanders), by at most a second a second, so that the field's readings
    // are not averaged over longer than they have been read. A heading that drifts (a
    // vertical bias not learned yet) is followed at no longer than balances the lag behind
    // twice the drift seen (headingDrift, rad/s) with that noise. A drift that stands well out
    // of its own noise shortens the time constant too, below headingSeconds, to where it stands
    // just so (a Newton step a read; the deviation of headingDrift from the noise alone is
    // about sqrt(noise / (2 h2 t^3)) at time constant t: beyond five of them), while nothing
    // else follows it: during the heading's start-up, before any vertical bias is learned (there
    // beyond three: the start-up's lag is the bias times the time run, and it ends), and once
    // the field has been used for headingSeconds without a rejection, a catch-up, a jump or a
    // change (a field turned by a step has then moved past 63 % of the way). Until the bias is
    // learned, the heading would lag it by the bias times a time constant kept long. A drift
    // that the error left at the field's restart explains (headingTransient, decaying at the
    // heading's rate: more than half the lag the drift shows) is a heading still settling on a
    // field that came back, not a bias: it shortens nothing, and the bias's covariance, kept up
    // by a lasting drift, is not answered twice. The time constant grows back by a second a
    // second. The bounds are tested multiplied through (by h2, the tangent's denominator): a
    // division only where one binds.
    float tau = c.headingSeconds * x.headingScale;
    if (horizontal && c.headingNoise > 0.0f && !starting) {
        const float n2 = c.headingNoise * c.headingNoise;
        const float noise = e.z * e.z * accLinear * c.accCorrelationSeconds + n2 * h2;
        const bool startUp = x.headingScale < 1.0f;
        const float d2 = 4.0f * headingDrift * headingDrift * h2;
        float t = headingTau + span;
        const float shorter =
            (startUp || fieldQuiet >= c.headingSeconds)
                    && 16.0f * headingTransient * headingTransient * h2 <= t * t * d2
                ? balanced(t, d2, (startUp ? 18.0f : 50.0f) * noise)
                : tau;
        if (shorter < tau) { // (not when the drift overflowed: a NaN)
            tau = shorter;
        } else if (t < tau) {
            tau = t;
        } else if (!startUp) {
            const float longest2 = tau * tau * noise, unit2 = n2 * h2;
            if (t * t * unit2 > longest2) {
                // (held below the square root, or brought to it by a Newton step)
                t = headingTau * headingTau * unit2 > longest2
                        ? 0.5f * (headingTau + longest2 / (headingTau * unit2))
                        : headingTau;
            }
            t = balanced(t, d2, noise);
            tau = t > tau ? t : tau;
        }
    }
    headingTau = tau;
    // The heading's correction from the field at its rate: k of the error a reading.
    const float k = headingLag.at(span, tau);
    // A doubt that has lasted the low-pass's length is an acceleration the low-pass holds, and
    // the dip measures the tilt across the field as well as the low-pass does: it turns the
    // tilt at the low-pass's rate. At the heading's rate instead at a fast turn (a lever arm's
    // acceleration, the reference dip learned through it), while the sample is left out (the
    // low-pass holds none of it), and once the doubt has outlasted the heading's time
    // constant (the reference dip, not learned in doubt, may be stale: a field that changed).
    if (use && horizontal && tiltDoubt) {
        const bool held = rateSquare < c.accSampleRate * c.accSampleRate && !x.leftOut
                          && doubtTime >= accTau && doubtTime < c.headingSeconds;
        tiltToDip(m, held ? coefficient(span, accTau) : k, norm / h2);
    }
    const bool withheld = withholding && (magRejectTime <= c.headingSeconds || !fastTurn);
    if (withheld)
        x.flags |= RobustStatus::magnetometerRejected;
    fieldUsed = use && horizontal && !withheld;
    // (a rate, k error over the span: the spans between readings may change, at the end of
    // start-up, with jitter or a dropped row)
    follow(headingDrift, fieldUsed && k > 0.0f ? error / (tau + span) : 0.0f, k);
    if (fieldUsed) {
        wander(biasCovariance, wanderTime, c);
        turnHeading(x, q, error, k, span, accOk);
    } else {
        fieldQuiet = 0.0f;
    }
}

// The field's elevation brought toward the reference dip, k of the departure a reading: the
// turn about the horizontal axis across the field's horizontal part, given to the
// accelerometer's low-pass (in the strapdown frame) so that the next tilt carries it. Turning
// by w |h| about up x e / |h| lowers e.z by w |h|^2; in the strapdown frame up is the
// low-pass's direction (of length gravity's, near enough; learned by the end of start-up) and
// e the field read there. The dip is read through that direction too, so that the turn closes
// on itself while the correction pauses (the low-pass is turned, the estimate is not).
// perSquare: the field's strength over its horizontal part's square.
void RobustFilter::tiltToDip(const Vector3& m, float k, float perSquare) noexcept {
    const Vector3 e = rotate(strapdown, m);
    const float n2 = dot(accStage2, accStage2), e2 = dot(e, e);
    if (!(n2 > 0.0f && e2 > 0.0f))
        return;
    const float dip = dot(accStage2, e) / sqrtf(n2 * e2);
    const float w = k * (dip - fieldDip) * perSquare;
    const Vector3 u = scaled(cross(accStage2, e), w / gravityNorm);
    // The low-pass's two stages turned the other way in its own frame: the estimate turns by w.
    accStage1 = minus(accStage1, cross(u, accStage1));
    accStage2 = minus(accStage2, cross(u, accStage2));
}

} // namespace quarvel
