// RobustFilter: screens and corrects each sample, then runs the plain filter on it.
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

// The low-pass coefficient of one step of dt for time constant tau (a whole step at most).
inline float coefficient(float dt, float tau) noexcept {
    return tau > dt ? dt / tau : 1.0f;
}

// |x| without fabsf, which some C libraries (AVR's) declare in double.
inline float magnitude(float x) noexcept {
    return x < 0.0f ? -x : x;
}

inline float clamp(float x, float limit) noexcept {
    return x > limit ? limit : (x < -limit ? -limit : x);
}

// One more step of a rejection that has lasted `rejected` seconds: true, and counting starts
// over, once it reaches the timeout (the accelerometer's and the field's the same way).
inline bool timedOut(float& rejected, float dt, float timeout) noexcept {
    rejected = rejected + dt;
    if (rejected >= timeout) {
        rejected = 0.0f;
        return true;
    }
    return false;
}

// Readings the layer learns from: finite, not zero, and far enough from overflow that every
// sum of squares of differences it forms stays finite (1e15 units, or 1e5 rad/s).
inline bool learnable(float sumOfSquares) noexcept {
    return sumOfSquares >= 1e-30f && sumOfSquares <= 1e30f;
}

// Earth's up in sensor axes as the estimate predicts it (the bottom row of its rotation
// matrix), divided by |q|^2 so that a quaternion off unit length still gives a unit vector.
Vector3 predictedUp(const Quaternion& q) noexcept {
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    const float s = 1.0f / (q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
    return {2.0f * (q1 * q3 - q0 * q2) * s, 2.0f * (q2 * q3 + q0 * q1) * s,
            (q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3) * s};
}

// The measured field turned into the Earth frame by the estimate: its horizontal components
// (the top two rows of the rotation matrix, with 2/|q|^2 for a quaternion off unit length).
void earthHorizontal(const Quaternion& q, const Vector3& m, float& hx, float& hy) noexcept {
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    const float s = 2.0f / (q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
    hx = (1.0f - s * (q2 * q2 + q3 * q3)) * m.x + s * (q1 * q2 - q0 * q3) * m.y
         + s * (q1 * q3 + q0 * q2) * m.z;
    hy = s * (q1 * q2 + q0 * q3) * m.x + (1.0f - s * (q1 * q1 + q3 * q3)) * m.y
         + s * (q2 * q3 - q0 * q1) * m.z;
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

} // namespace

namespace quarvel {

RobustFilter::Settings RobustFilter::Settings::off() noexcept {
    Settings s;
    s.beta = defaultBeta;
    s.align = false;
    s.startSeconds = 0.0f;
    s.restBias = false;
    s.motionBias = false;
    s.accRejection = false;
    s.magRejection = false;
    s.normalise = false;
    s.previousReadings = false;
    s.headingGain = 0.0f;
    return s;
}

void RobustFilter::reset() noexcept {
    started = false;
    elapsed = 0.0f;
    restTime = 0.0f;
    accRejectTime = 0.0f;
    recoveryTime = 0.0f;
    accRecovering = false;
    magRejectTime = 0.0f;
    haveField = false;
    havePrevious = false;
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
    const float dt = filter.period;
    unsigned flags = 0;
    // The correction's readings: this sample's, or the previous sample's, taken when the
    // quaternion the update starts from was.
    const bool delayed = c.previousReadings && havePrevious;
    const Vector3 now = {ax, ay, az};
    const Vector3 g = {gx, gy, gz}, a = delayed ? previousAcc : now;
    const Vector3 m = delayed ? previousField : Vector3{mx, my, mz};
    previousAcc = now;
    previousField = {mx, my, mz};
    havePrevious = true;
    ax = a.x;
    ay = a.y;
    az = a.z;
    mx = m.x;
    my = m.y;
    mz = m.z;
    const bool gyroLearnable = dot(g, g) <= 1e10f;
    const float a2 = dot(a, a), m2 = dot(m, m), now2 = dot(now, now);
    const bool accLearnable = learnable(a2), fieldLearnable = nine && learnable(m2);
    const bool nowLearnable = learnable(now2);
    const float accNorm = accLearnable ? sqrtf(a2) : 0.0f;
    const Vector3 accUnit = scaled(a, accLearnable ? 1.0f / accNorm : 0.0f);

    // Start-up: align with the first usable readings; learn the norms from them.
    if (!started && accLearnable && gyroLearnable) {
        started = true;
        elapsed = 0.0f;
        if (c.align) {
            filter.q = aligned(accUnit, fieldLearnable ? &m : nullptr);
        }
        gravityNorm = accNorm;
        gyroLowPass = g;
        accLowPass = a;
        gyroDeviation = 0.0f;
        accDeviation = 0.0f;
    }
    const bool starting = started && elapsed < c.startSeconds;
    float gain = c.beta;
    if (starting) {
        gain = c.startBeta + (c.beta - c.startBeta) * (elapsed / c.startSeconds);
        elapsed = elapsed + dt;
        flags |= RobustStatus::starting;
    }

    // Rest: both sensors close to their own low-pass for long enough. Then the gyroscope reads
    // its bias alone, and the accelerometer gravity alone.
    bool rest = false;
    if (c.restBias && started && gyroLearnable && nowLearnable) {
        const float k = coefficient(dt, c.restFilterSeconds);
        const Vector3 dg = {g.x - gyroLowPass.x, g.y - gyroLowPass.y, g.z - gyroLowPass.z};
        const Vector3 da = {now.x - accLowPass.x, now.y - accLowPass.y, now.z - accLowPass.z};
        follow(gyroLowPass, g, k);
        follow(accLowPass, now, k);
        follow(gyroDeviation, dot(dg, dg), k);
        follow(accDeviation, dot(da, da), k);
        const float accLimit = c.restAccThreshold * gravityNorm;
        const bool quiet = gyroDeviation < c.restGyroThreshold * c.restGyroThreshold
                           && accDeviation < accLimit * accLimit;
        restTime = quiet ? restTime + dt : 0.0f;
        if (restTime >= c.restSeconds) {
            rest = true;
            flags |= RobustStatus::rest;
            const float kb = coefficient(dt, c.restBiasSeconds);
            follow(gyroBias, g, kb);
            rested = true;
            follow(gravityNorm, sqrtf(now2), kb);
        }
    }

    // Acceleration: gravity alone has the learned norm and the direction the estimate predicts.
    const Vector3 up = predictedUp(filter.q);
    bool useAcc = true;
    if (c.accRejection && started && !starting && accLearnable) {
        if (c.accAngleThreshold != accAngle) {
            accAngle = c.accAngleThreshold;
            accAngleCos = cosf(accAngle);
        }
        const bool disturbed = magnitude(accNorm - gravityNorm) > c.accNormThreshold * gravityNorm
                               || dot(accUnit, up) < accAngleCos;
        if (accRecovering) {
            // Readings used whatever they say, with a raised gain, until they agree again or the
            // recovery's time is up; the norm is learned afresh meanwhile.
            flags |= RobustStatus::recovering;
            if (c.recoveryBeta > gain) {
                gain = c.recoveryBeta;
            }
            follow(gravityNorm, accNorm, coefficient(dt, c.recoverySeconds));
            recoveryTime = recoveryTime + dt;
            if (!disturbed || recoveryTime >= c.recoverySeconds) {
                accRecovering = false;
            }
        } else if (disturbed) {
            if (timedOut(accRejectTime, dt, c.accTimeoutSeconds)) {
                accRecovering = true;
                recoveryTime = 0.0f;
                flags |= RobustStatus::recovering;
            } else {
                useAcc = false;
                flags |= RobustStatus::accelerometerRejected;
            }
        } else {
            accRejectTime = 0.0f;
        }
    }

    // In motion, a bias perpendicular to gravity shows as a steady turn of the measured gravity
    // away from the predicted one, about their cross product.
    if (c.motionBias && started && !rest && useAcc && accLearnable) {
        const Vector3 e = cross(accUnit, up);
        follow(gyroBias, {gyroBias.x - e.x, gyroBias.y - e.y, gyroBias.z - e.z},
               (rested ? c.restedMotionBiasGain : c.motionBiasGain) * dt);
    }
    gyroBias = {clamp(gyroBias.x, c.maxBias), clamp(gyroBias.y, c.maxBias),
                clamp(gyroBias.z, c.maxBias)};

    // The field: its horizontal and vertical parts in the Earth frame give its strength and dip.
    bool useField = true;
    const bool ownHeading = nine && c.headingGain > 0.0f;
    if (fieldLearnable && started && (useAcc || ownHeading)) {
        const float vertical = dot(m, up);
        const float h2 = m2 - vertical * vertical;
        const float horizontal = h2 > 0.0f ? sqrtf(h2) : 0.0f;
        if (!haveField) {
            fieldHorizontal = horizontal;
            fieldVertical = vertical;
            haveField = true;
        } else if (c.magRejection && !starting) {
            if (c.magDipThreshold != dipAngle) {
                dipAngle = c.magDipThreshold;
                dipAngleCos = cosf(dipAngle);
            }
            const float fieldNorm = sqrtf(m2);
            const float reference =
                sqrtf(fieldHorizontal * fieldHorizontal + fieldVertical * fieldVertical);
            const float cosDip =
                (horizontal * fieldHorizontal + vertical * fieldVertical) / (fieldNorm * reference);
            const bool disturbed = magnitude(fieldNorm - reference) > c.magNormThreshold * reference
                                   || cosDip < dipAngleCos;
            if (disturbed) {
                // Track the disturbed field; once it has lasted, it is the new reference.
                if (magRejectTime == 0.0f) {
                    candidateHorizontal = horizontal;
                    candidateVertical = vertical;
                }
                const float k = coefficient(dt, c.restFilterSeconds);
                follow(candidateHorizontal, horizontal, k);
                follow(candidateVertical, vertical, k);
                if (timedOut(magRejectTime, dt, c.magTimeoutSeconds)) {
                    fieldHorizontal = candidateHorizontal;
                    fieldVertical = candidateVertical;
                    flags |= RobustStatus::recovering;
                } else {
                    useField = false;
                    flags |= RobustStatus::magnetometerRejected;
                }
            } else {
                magRejectTime = 0.0f;
                const float k = coefficient(dt, c.magReferenceSeconds);
                follow(fieldHorizontal, horizontal, k);
                follow(fieldVertical, vertical, k);
            }
        }
    }

    // Heading from the field's horizontal part alone, so that its noise does not tilt the
    // estimate: the sine of the heading error (the field's east-west component over its
    // horizontal strength; a whole turn's worth when it points south), and in motion the bias
    // about the vertical that a steady error shows.
    float headingTurn = 0.0f;
    bool headingCorrected = false;
    if (ownHeading && useField && fieldLearnable && started) {
        float hx, hy;
        earthHorizontal(filter.q, m, hx, hy);
        const float h2 = hx * hx + hy * hy;
        if (h2 > 1e-6f * m2) {
            const float error = hx > 0.0f ? hy / sqrtf(h2) : (hy < 0.0f ? -1.0f : 1.0f);
            // During start-up the heading gain ramps down with the gain.
            const float headingGain =
                starting && c.beta > 0.0f ? c.headingGain * (gain / c.beta) : c.headingGain;
            headingTurn = -headingGain * error * dt;
            headingCorrected = true;
            if (c.motionBias && !starting && !rest && useAcc) {
                follow(gyroBias,
                       {gyroBias.x + error * up.x, gyroBias.y + error * up.y,
                        gyroBias.z + error * up.z},
                       (rested ? c.restedMotionBiasGain : c.headingBiasGain) * dt);
            }
        }
    }

    // The plain filter on the corrected readings; rejected readings are passed as absent.
    filter.beta = gain;
    const float cx = gx - gyroBias.x, cy = gy - gyroBias.y, cz = gz - gyroBias.z;
    const float ux = useAcc ? ax : 0.0f, uy = useAcc ? ay : 0.0f, uz = useAcc ? az : 0.0f;
    UpdateResult result;
    if (ownHeading) {
        result = filter.updateIMU(cx, cy, cz, ux, uy, uz);
        if (headingCorrected && result != UpdateResult::rejected) {
            // Turn about Earth's vertical: (1, 0, 0, turn/2) (x) q.
            Quaternion& q = filter.q;
            const float h = 0.5f * headingTurn;
            q = Quaternion{q.q0 - h * q.q3, q.q1 - h * q.q2, q.q2 + h * q.q1, q.q3 + h * q.q0};
            if (result == UpdateResult::sixAxis) {
                result = UpdateResult::nineAxis;
            }
        }
    } else if (nine) {
        result = filter.update(cx, cy, cz, ux, uy, uz, useField ? mx : 0.0f, useField ? my : 0.0f,
                               useField ? mz : 0.0f);
    } else {
        result = filter.updateIMU(cx, cy, cz, ux, uy, uz);
    }

    // Back onto the unit sphere exactly (the filter's fast inverse square root leaves |q|
    // slightly short, which biases its gravity correction).
    if (c.normalise) {
        Quaternion& q = filter.q;
        const float n2 = q.q0 * q.q0 + q.q1 * q.q1 + q.q2 * q.q2 + q.q3 * q.q3;
        if (n2 > 0.0f && n2 <= FLT_MAX) {
            const float s = 1.0f / sqrtf(n2);
            q = Quaternion{q.q0 * s, q.q1 * s, q.q2 * s, q.q3 * s};
        }
    }
    RobustStatus status;
    status.result = result;
    status.flags = static_cast<unsigned char>(flags);
    return status;
}

} // namespace quarvel
