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

using quarvel::Quaternion;
using quarvel::Vector3;

inline float dot(const Vector3& a, const Vector3& b) noexcept {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Vector3 cross(const Vector3& a, const Vector3& b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Vector3 scaled(const Vector3& a, float s) noexcept {
    return {a.x * s, a.y * s, a.z * s};
}

// x += (target - x) * k, per component: a first-order low-pass step.
inline void follow(Vector3& x, const Vector3& target, float k) noexcept {
    x.x = x.x + (target.x - x.x) * k;
    x.y = x.y + (target.y - x.y) * k;
    x.z = x.z + (target.z - x.z) * k;
}

inline void follow(float& x, float target, float k) noexcept {
    x = x + (target - x) * k;
}

// The low-pass coefficient of one step of dt for time constant tau: dt / (tau + dt), which
// stays within (0, 1] at any rate and is a whole step for tau zero.
inline float coefficient(float dt, float tau) noexcept {
    return dt > 0.0f ? dt / (tau + dt) : 0.0f;
}

// |x| without fabsf, which some C libraries (AVR's) declare in double.
inline float magnitude(float x) noexcept {
    return x < 0.0f ? -x : x;
}

// Readings the layer learns from: finite, not zero, and far enough from overflow that every
// sum of squares of differences it forms stays finite (1e15 units, or 1e5 rad/s).
inline bool learnable(float sumOfSquares) noexcept {
    return sumOfSquares >= 1e-30f && sumOfSquares <= 1e30f;
}

// The orientation whose Earth axes, in sensor coordinates, are north n, west w = up x n and up:
// the quaternion of the rotation matrix with those rows (largest of the four roots first, so the
// division is by at least 1/2).
Quaternion fromAxes(const Vector3& n, const Vector3& up) noexcept {
    const Vector3 w = cross(up, n);
    const float r00 = n.x, r01 = n.y, r02 = n.z;
    const float r10 = w.x, r11 = w.y, r12 = w.z;
    const float r20 = up.x, r21 = up.y, r22 = up.z;
    const float trace = r00 + r11 + r22;
    if (trace > 0.0f) {
        const float s = 2.0f * sqrtf(1.0f + trace);
        return {0.25f * s, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s};
    }
    if (r00 > r11 && r00 > r22) {
        const float s = 2.0f * sqrtf(1.0f + r00 - r11 - r22);
        return {(r21 - r12) / s, 0.25f * s, (r01 + r10) / s, (r02 + r20) / s};
    }
    if (r11 > r22) {
        const float s = 2.0f * sqrtf(1.0f + r11 - r00 - r22);
        return {(r02 - r20) / s, (r01 + r10) / s, 0.25f * s, (r12 + r21) / s};
    }
    const float s = 2.0f * sqrtf(1.0f + r22 - r00 - r11);
    return {(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, 0.25f * s};
}

// The orientation that agrees with gravity along up (unit) and, when given, with the field's
// horizontal part as north; without a field, the sensor's x axis (or, when it is vertical, its
// z axis) points north.
Quaternion aligned(const Vector3& up, const Vector3* field) noexcept {
    const Vector3 candidates[3] = {
        field ? *field : Vector3{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (const Vector3& c : candidates) {
        const Vector3 h = {c.x - dot(c, up) * up.x, c.y - dot(c, up) * up.y,
                           c.z - dot(c, up) * up.z};
        const float h2 = dot(h, h);
        if (h2 > 1e-6f * dot(c, c)) {
            return fromAxes(scaled(h, 1.0f / sqrtf(h2)), up);
        }
    }
    return Quaternion{};
}

inline Vector3 plus(const Vector3& a, const Vector3& b) noexcept {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

inline Vector3 minus(const Vector3& a, const Vector3& b) noexcept {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

inline float smaller(float a, float b) noexcept {
    return a < b ? a : b;
}

// a (x) b, the rotation b followed by a.
inline Quaternion multiply(const Quaternion& a, const Quaternion& b) noexcept {
    return {a.q0 * b.q0 - a.q1 * b.q1 - a.q2 * b.q2 - a.q3 * b.q3,
            a.q0 * b.q1 + a.q1 * b.q0 + a.q2 * b.q3 - a.q3 * b.q2,
            a.q0 * b.q2 - a.q1 * b.q3 + a.q2 * b.q0 + a.q3 * b.q1,
            a.q0 * b.q3 + a.q1 * b.q2 - a.q2 * b.q1 + a.q3 * b.q0};
}

// q scaled to unit length exactly; a zero or overflowing one is left as it is.
inline Quaternion unit(const Quaternion& q) noexcept {
    const float n2 = q.q0 * q.q0 + q.q1 * q.q1 + q.q2 * q.q2 + q.q3 * q.q3;
    if (!(n2 > 0.0f && n2 <= FLT_MAX))
        return q;
    const float s = 1.0f / sqrtf(n2);
    return {q.q0 * s, q.q1 * s, q.q2 * s, q.q3 * s};
}

// q, within a few units in the last place of unit length, scaled to it: one Newton step of
// 1/sqrt from 1, exact to rounding there and free of the division and square root.
inline Quaternion nearUnit(const Quaternion& q) noexcept {
    const float n2 = q.q0 * q.q0 + q.q1 * q.q1 + q.q2 * q.q2 + q.q3 * q.q3;
    const float s = 1.5f - 0.5f * n2;
    return {q.q0 * s, q.q1 * s, q.q2 * s, q.q3 * s};
}

// v turned by the unit quaternion q: v + w t + u x t with t = 2 u x v.
inline Vector3 rotate(const Quaternion& q, const Vector3& v) noexcept {
    const Vector3 u = {q.q1, q.q2, q.q3};
    const Vector3 t = scaled(cross(u, v), 2.0f);
    return plus(plus(v, scaled(t, q.q0)), cross(u, t));
}

// The rotation by rate w over dt: cos and sin of half the angle from their series to the
// fourth power (exact in single precision up to a half angle of 0.2 rad, 0.3 at 1e-6).
inline Quaternion turn(const Vector3& w, float dt) noexcept {
    const float h = 0.5f * dt;
    const float a2 = dot(w, w) * h * h;
    const float c = 1.0f - a2 * (0.5f - a2 * (1.0f / 24.0f));
    const float s = h * (1.0f - a2 * (1.0f / 6.0f - a2 * (1.0f / 120.0f)));
    return {c, w.x * s, w.y * s, w.z * s};
}

using Covariance = quarvel::RobustFilter::Covariance;

// One scalar measurement of h . (true bias - estimate) = innovation, of variance r: the
// estimate and its covariance updated, at the gain the covariance allows.
void measure(Covariance& p, Vector3& b, const Vector3& h, float innovation, float r) noexcept {
    const Vector3 ph = {p.xx * h.x + p.xy * h.y + p.xz * h.z, p.xy * h.x + p.yy * h.y + p.yz * h.z,
                        p.xz * h.x + p.yz * h.y + p.zz * h.z};
    const float s = dot(h, ph) + r;
    // Beyond three deviations of what the covariance expects, a measurement is not the bias
    // (a jump of the estimate, a knock): it is left out.
    if (!(s > 0.0f && s <= FLT_MAX) || !(innovation * innovation <= 9.0f * s))
        return;
    const Vector3 k = scaled(ph, 1.0f / s);
    b = plus(b, scaled(k, innovation));
    p.xx = p.xx - k.x * ph.x;
    p.xy = p.xy - k.x * ph.y;
    p.xz = p.xz - k.x * ph.z;
    p.yy = p.yy - k.y * ph.y;
    p.yz = p.yz - k.y * ph.z;
    p.zz = p.zz - k.z * ph.z;
}

// The bias may wander: variance added on the diagonal, up to the prior's at most.
inline void wander(float& v, float add, float cap) noexcept {
    if (v < cap)
        v = smaller(v + add, cap);
}

} // namespace

namespace quarvel {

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
}

void RobustFilter::reset() noexcept {
    started = false;
    elapsed = 0.0f;
    restTime = 0.0f;
    magRejectTime = 0.0f;
    candidateTime = 0.0f;
    haveField = false;
    headingCatchUp = true;
}

RobustStatus RobustFilter::update(float gx, float gy, float gz, float ax, float ay, float az,
                                  float mx, float my, float mz) noexcept {
    return step(gx, gy, gz, ax, ay, az, mx, my, mz, true);
}

RobustStatus RobustFilter::updateIMU(float gx, float gy, float gz, float ax, float ay,
                                     float az) noexcept {
    return step(gx, gy, gz, ax, ay, az, 0.0f, 0.0f, 0.0f, false);
}

RobustStatus RobustFilter::step(float gx, float gy, float gz, float ax, float ay, float az,
                                float mx, float my, float mz, bool nine) noexcept {
    const Settings& c = settings;
    // A period that is negative, zero or not finite integrates nothing and learns nothing.
    const float dt = filter.period > 0.0f && filter.period <= 1e6f ? filter.period : 0.0f;
    const float perSecond = dt > 0.0f ? 1.0f / dt : 0.0f;
    const Vector3 g = {gx, gy, gz}, a = {ax, ay, az}, m = {mx, my, mz};
    const float g2 = dot(g, g), a2 = dot(a, a), m2 = dot(m, m);
    // Readings no sensor gives are absent: a rate beyond 1000 rad/s, an acceleration beyond
    // eight times the gravity learned (a spike would stay in the low-passes for a minute).
    const float accLimit2 = 64.0f * gravityNorm * gravityNorm;
    const bool gyroOk = g2 <= 1e6f;
    const bool accOk = learnable(a2) && (gravityNorm == 0.0f || a2 <= accLimit2);
    const bool fieldOk = nine && learnable(m2);
    unsigned flags = 0;

    if (!haveCovariance) {
        const float v = c.biasSigma * c.biasSigma;
        biasCovariance = {v, 0.0f, 0.0f, v, 0.0f, v};
        haveCovariance = true;
    }

    // Rest: every sample of both sensors close to its low-pass, for long enough. The
    // gyroscope then reads its bias alone.
    bool rest = false;
    if (c.restBias && gyroOk && accOk) {
        if (gravityNorm == 0.0f) {
            gravityNorm = sqrtf(a2);
            gyroLowPass = g;
            accLowPass = a;
        }
        const float k = restLag.at(dt, c.restFilterSeconds);
        const Vector3 dg = minus(g, gyroLowPass), da = minus(a, accLowPass);
        const float accLimit = c.restAccThreshold * gravityNorm;
        const bool quiet = dot(dg, dg) < c.restGyroThreshold * c.restGyroThreshold
                           && dot(da, da) < accLimit * accLimit;
        // A sample off its low-pass ends any rest at once and starts the low-passes over from
        // it, so that a rest is found restSeconds after the motion stops.
        if (quiet) {
            follow(gyroLowPass, g, k);
            follow(accLowPass, a, k);
        } else {
            gyroLowPass = g;
            accLowPass = a;
        }
        restTime = quiet ? restTime + dt : 0.0f;
        // A steady turn is quiet too: the low-passed gyroscope must also be a bias the
        // covariance allows (within three deviations of the estimate, plus the threshold).
        const Vector3 off = minus(gyroLowPass, gyroBias);
        const float spread = biasCovariance.xx + biasCovariance.yy + biasCovariance.zz;
        const float allowed = c.restGyroThreshold * c.restGyroThreshold + 9.0f * spread;
        if (quiet && restTime >= c.restSeconds && dot(off, off) < allowed) {
            rest = true;
            flags |= RobustStatus::rest;
            const float r = dt > 0.0f ? c.restBiasNoise * c.restBiasNoise * perSecond : FLT_MAX;
            const Vector3 b = gyroBias;
            measure(biasCovariance, gyroBias, {1.0f, 0.0f, 0.0f}, gyroLowPass.x - b.x, r);
            measure(biasCovariance, gyroBias, {0.0f, 1.0f, 0.0f}, gyroLowPass.y - b.y, r);
            measure(biasCovariance, gyroBias, {0.0f, 0.0f, 1.0f}, gyroLowPass.z - b.z, r);
            follow(gravityNorm, sqrtf(a2), k);
        }
    } else {
        restTime = 0.0f;
    }
    // The bias may have wandered since the last sample.
    {
        const float add = c.biasDrift * c.biasDrift * dt, cap = c.biasSigma * c.biasSigma;
        wander(biasCovariance.xx, add, cap);
        wander(biasCovariance.yy, add, cap);
        wander(biasCovariance.zz, add, cap);
    }
    const Vector3 rate = minus(g, gyroBias);

    if (!c.inertial) {
        // The plain filter on the corrected gyroscope.
        filter.beta = c.beta;
        RobustStatus status;
        status.result = nine ? filter.update(rate.x, rate.y, rate.z, ax, ay, az, mx, my, mz)
                             : filter.updateIMU(rate.x, rate.y, rate.z, ax, ay, az);
        if (c.normalise)
            filter.q = unit(filter.q);
        status.flags = static_cast<unsigned char>(flags);
        return status;
    }

    RobustStatus status;
    status.result = UpdateResult::gyroscopeOnly;
    if (!gyroOk) {
        status.result = UpdateResult::rejected;
        status.flags = static_cast<unsigned char>(flags);
        return status;
    }

    // Start-up: the first usable accelerometer reading (and field) aligns the estimate.
    if (!started) {
        if (!accOk) {
            filter.q = unit(multiply(filter.q, turn(rate, dt)));
            status.flags = static_cast<unsigned char>(flags);
            return status;
        }
        started = true;
        elapsed = 0.0f;
        strapdown = Quaternion{};
        correction =
            c.align ? aligned(scaled(a, 1.0f / sqrtf(a2)), fieldOk ? &m : nullptr) : unit(filter.q);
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
        const float w2 = w.q0 * w.q0 + w.q1 * w.q1 + w.q2 * w.q2 + w.q3 * w.q3;
        if ((w.q0 != estimate.q0 || w.q1 != estimate.q1 || w.q2 != estimate.q2
             || w.q3 != estimate.q3)
            && w2 > 0.0f && w2 <= FLT_MAX) {
            const Quaternion s = strapdown;
            correction = unit(multiply(w, Quaternion{s.q0, -s.q1, -s.q2, -s.q3}));
        }
        strapdown = nearUnit(multiply(strapdown, turn(rate, dt)));
    }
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
        flags |= RobustStatus::starting;
    const bool learnMotion = c.motionBias && !rest && !starting && dt > 0.0f;
    const float motionNoise = c.motionBiasNoise * c.motionBiasNoise * perSecond;
    bool accDisturbed = false, learnFromAcc = false, tilted = false;

    // Inclination: the low-passed accelerometer in the strapdown frame, turned to vertical.
    if (accOk) {
        status.result = UpdateResult::sixAxis;
        // A sample whose norm is far off gravity while the sensor turns slowly (a push, not the
        // lever arm of a fast turn) is left out of the low-pass, and a low-pass whose norm is
        // off pauses the correction, both on the rejection's time budget.
        // Norms compared by their squares, against gravity's within a fraction either way.
        const float low = gravityNorm - c.accSampleThreshold * gravityNorm;
        const float high = gravityNorm + c.accSampleThreshold * gravityNorm;
        const bool pushed = !starting && (a2 > high * high || (low > 0.0f && a2 < low * low));
        const bool sampleOff = pushed && dot(rate, rate) < c.accSampleRate * c.accSampleRate;
        const bool budget = c.accRejection && accBudget > 0.0f;
        // The low-pass's time constant balances two errors: the strapdown frame drifts by the
        // bias's horizontal uncertainty times it, and linear acceleration (its mean square,
        // measured against the low-pass) averages out only as the square root of it over its
        // correlation time. Equal when tau^3 = K, solved by a Newton step a sample.
        const Quaternion q = multiply(correction, strapdown);
        const Vector3 u = {2.0f * (q.q1 * q.q3 - q.q0 * q.q2), 2.0f * (q.q2 * q.q3 + q.q0 * q.q1),
                           1.0f - 2.0f * (q.q1 * q.q1 + q.q2 * q.q2)};
        const Covariance& p = biasCovariance;
        const Vector3 pu = {p.xx * u.x + p.xy * u.y + p.xz * u.z,
                            p.xy * u.x + p.yy * u.y + p.yz * u.z,
                            p.xz * u.x + p.yz * u.y + p.zz * u.z};
        const float allowed = p.xx + p.yy + p.zz - dot(u, pu);
        // The drift the corrections remove is watched too (driftRate, below): once watched for
        // a while, twice what is seen (as a deviation) stands for it when that is smaller.
        const float seen =
            4.0f * dot(driftRate, driftRate) + c.biasDrift * c.biasDrift * c.accSeconds;
        const float horizontal = driftSeen >= c.accSeconds && seen < allowed ? seen : allowed;
        driftSeen = driftSeen - dt > 0.0f ? driftSeen - dt : 0.0f;
        const float longest = c.accSeconds * scale;
        const float cube =
            accLinear * c.accCorrelationSeconds / (horizontal > 1e-20f ? horizontal : 1e-20f);
        float tau = accTau > 0.0f ? accTau : longest;
        if (tau > 0.0f)
            tau = (2.0f * tau * tau * tau + cube) / (3.0f * tau * tau);
        tau = tau > longest ? longest : (tau < 5.0f * dt ? 5.0f * dt : tau);
        accTau = tau;
        const bool shortened = tau < longest;
        const float k = shortened ? coefficient(dt, 0.5f * tau) : accLag.at(dt, 0.5f * tau);
        if (!(sampleOff && budget)) {
            const Vector3 inertial = rotate(strapdown, a);
            follow(accStage1, inertial, k);
            follow(accStage2, accStage1, k);
            const Vector3 d = minus(inertial, accStage2);
            follow(accLinear, dot(d, d) / (gravityNorm * gravityNorm),
                   linearLag.at(dt, c.accSeconds));
        }
        const float n2 = dot(accStage2, accStage2);
        const float lowPassLow = gravityNorm - c.accNormThreshold * gravityNorm;
        const float lowPassHigh = gravityNorm + c.accNormThreshold * gravityNorm;
        const bool lowPassOff = !starting
                                && (n2 > lowPassHigh * lowPassHigh
                                    || (lowPassLow > 0.0f && n2 < lowPassLow * lowPassLow));
        // The low-pass remembers a disturbance for about its time constant: no bias is
        // learned from it until then.
        accQuiet = pushed || lowPassOff ? 0.0f : accQuiet + dt;
        accDisturbed = sampleOff || lowPassOff;
        learnFromAcc = learnMotion && accQuiet >= c.accSeconds;
        bool use = true;
        if (c.accRejection && accDisturbed) {
            if (budget) {
                accBudget = accBudget - dt;
                use = !lowPassOff;
                flags |= RobustStatus::accelerometerRejected;
                if (!use)
                    status.result = UpdateResult::gyroscopeOnly;
            } else {
                // The budget is spent: a disturbance that does not end is gravity after all.
                flags |= RobustStatus::recovering;
                follow(gravityNorm, sqrtf(n2), coefficient(dt, c.accRejectionSeconds));
            }
        } else if (!accDisturbed) {
            accBudget = smaller(accBudget + c.accRefill * dt, c.accRejectionSeconds);
        }
        if (use && n2 > 0.0f) {
            // The shortest rotation from the low-passed vector v to up: (|v| + v.z, v x up),
            // normalised with the product.
            const Vector3 v = rotate(correction, accStage2);
            const float norm = sqrtf(n2);
            if (norm + v.z > 1e-6f * norm) {
                correction = unit(multiply(Quaternion{norm + v.z, v.y, -v.x, 0.0f}, correction));
                tilted = true;
                if (!rest && !starting && !accDisturbed && dt > 0.0f) {
                    // The turn removes the drift of the last step: the horizontal rows of the
                    // estimate's rotation (before the turn, a step's difference) see the bias's
                    // error at that rate.
                    const float s = -perSecond / norm;
                    const Vector3 row0 = {1.0f - 2.0f * (q.q2 * q.q2 + q.q3 * q.q3),
                                          2.0f * (q.q1 * q.q2 - q.q0 * q.q3),
                                          2.0f * (q.q1 * q.q3 + q.q0 * q.q2)};
                    const Vector3 row1 = {2.0f * (q.q1 * q.q2 + q.q0 * q.q3),
                                          1.0f - 2.0f * (q.q1 * q.q1 + q.q3 * q.q3),
                                          2.0f * (q.q2 * q.q3 - q.q0 * q.q1)};
                    if (learnFromAcc) {
                        // (a shorter low-pass passes more of the accelerometer's noise into it)
                        const float noise =
                            shortened ? motionNoise * (c.accSeconds / tau) : motionNoise;
                        measure(biasCovariance, gyroBias, row0, v.y * s, noise);
                        measure(biasCovariance, gyroBias, row1, -v.x * s, noise);
                    }
                    // That drift low-passed, in sensor axes. Beyond three deviations of what
                    // the covariance and the linear acceleration left at this low-pass explain,
                    // the bias has changed: its variance grows back toward the prior's, which
                    // shortens the low-pass and lets the bias be learned again.
                    follow(driftRate, plus(scaled(row0, v.y * s), scaled(row1, -v.x * s)),
                           driftLag.at(dt, c.accSeconds));
                    driftSeen = smaller(driftSeen + 2.0f * dt, 2.0f * c.accSeconds);
                    const float explained =
                        horizontal + accLinear * c.accCorrelationSeconds / (tau * tau * tau);
                    if (dot(driftRate, driftRate) > 9.0f * explained) {
                        const float add = c.biasSigma * c.biasSigma * dt / c.accSeconds;
                        const float cap = c.biasSigma * c.biasSigma;
                        wander(biasCovariance.xx, add, cap);
                        wander(biasCovariance.yy, add, cap);
                        wander(biasCovariance.zz, add, cap);
                    }
                }
            }
        }
    }

    // Heading: the field in the corrected frame; its strength and dip against the reference.
    // A magnetometer slower than the gyroscope leaves rows without a field: a reading stands
    // for the time since the last one (a second at most).
    fieldElapsed = smaller(fieldElapsed + dt, 1.0f);
    if (fieldOk && c.headingSeconds > 0.0f) {
        const float span = fieldElapsed;
        fieldElapsed = 0.0f;
        const Quaternion q = multiply(correction, strapdown);
        const Vector3 e = rotate(q, m);
        const float inverse = 1.0f / sqrtf(m2);
        const float norm = m2 * inverse;
        const float dip = e.z * inverse;
        if (!haveField) {
            fieldNorm = norm;
            fieldDip = dip;
            haveField = true;
            headingCatchUp = true;
        }
        bool use = true;
        // The heading error: the sine of the angle of the field's horizontal part from north
        // (a quarter turn's worth when it points south).
        const float h2 = e.x * e.x + e.y * e.y;
        const bool horizontal = h2 > 1e-6f * m2;
        const float error =
            !horizontal ? 0.0f : (e.x > 0.0f ? e.y / sqrtf(h2) : (e.y < 0.0f ? -1.0f : 1.0f));
        if (headingCatchUp && magnitude(error) < 0.5f * c.magHeadingThreshold)
            headingCatchUp = false;
        const bool off = magnitude(norm - fieldNorm) > c.magNormThreshold * fieldNorm
                         || magnitude(dip - fieldDip) > c.magDipThreshold
                         || (!headingCatchUp && magnitude(error) > c.magHeadingThreshold);
        if (c.magRejection && !starting && off) {
            // Track the disturbed field: once it has held steady, or the rejection has lasted,
            // it is the new reference.
            const bool steady =
                candidateTime > 0.0f
                && magnitude(norm - candidateNorm) <= c.magNormThreshold * candidateNorm
                && magnitude(dip - candidateDip) <= c.magDipThreshold;
            if (steady) {
                const float k = coefficient(dt, c.restFilterSeconds);
                follow(candidateNorm, norm, k);
                follow(candidateDip, dip, k);
                candidateTime = candidateTime + dt;
            } else {
                candidateNorm = norm;
                candidateDip = dip;
                candidateTime = dt > 0.0f ? dt : 1e-30f;
            }
            magRejectTime = magRejectTime + dt;
            if (candidateTime >= c.magNewFieldSeconds || magRejectTime >= c.magRejectionSeconds) {
                fieldNorm = candidateNorm;
                fieldDip = candidateDip;
                magRejectTime = 0.0f;
                candidateTime = 0.0f;
                headingCatchUp = true;
                flags |= RobustStatus::recovering;
            } else {
                use = false;
                flags |= RobustStatus::magnetometerRejected;
            }
        } else {
            magRejectTime = 0.0f;
            candidateTime = 0.0f;
            const float k = referenceLag.at(span, c.magReferenceSeconds * headingScale);
            follow(fieldNorm, norm, k);
            follow(fieldDip, dip, k);
        }
        if (use && horizontal) {
            // The heading error removed at the heading's rate.
            const float angle = -headingLag.at(span, c.headingSeconds * headingScale) * error;
            // A turn of at most a step over the time constant: |q| grows by its square, which
            // the next tilt's normalising removes, or else this one's.
            correction = multiply(Quaternion{1.0f, 0.0f, 0.0f, 0.5f * angle}, correction);
            if (!tilted)
                correction = nearUnit(correction);
            status.result = UpdateResult::nineAxis;
            if (learnMotion && (learnFromAcc || !accOk)) {
                measure(biasCovariance, gyroBias,
                        {2.0f * (q.q1 * q.q3 - q.q0 * q.q2), 2.0f * (q.q2 * q.q3 + q.q0 * q.q1),
                         1.0f - 2.0f * (q.q1 * q.q1 + q.q2 * q.q2)},
                        span > 0.0f ? -angle / span : 0.0f,
                        span > 0.0f ? c.motionBiasNoise * c.motionBiasNoise / span : FLT_MAX);
            }
        }
    }

    filter.q = estimate = multiply(correction, strapdown);
    status.flags = static_cast<unsigned char>(flags);
    return status;
}

} // namespace quarvel
