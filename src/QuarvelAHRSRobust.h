/*
 * RobustFilter: an opt-in layer around quarvel::Filter for the disturbances real sensors meet.
 * It corrects and screens each sample, then hands it to the plain filter (public member
 * `filter`), whose formulas and bits it leaves as they are:
 *   - start-up: aligns the quaternion with the first usable readings, then ramps the gain from
 *     a high value down to its working value;
 *   - rest detection: the gyroscope and the accelerometer both stay close to their own low-pass
 *     for a while; at rest the gyroscope's bias is learned with a low-pass of its readings, and
 *     in motion from the gravity mismatch; the estimate is subtracted from every reading;
 *   - acceleration rejection: while the accelerometer's norm departs from the gravity learned at
 *     rest, or its direction from the one the estimate predicts, the update uses the gyroscope
 *     alone; after a timeout the readings are used again (recovery), so that a wrong estimate
 *     cannot lock itself out;
 *   - magnetic rejection: while the field's strength or its dip depart from the learned
 *     reference, the update is six-axis; a change that persists becomes the new reference;
 *   - exact normalisation: the quaternion is scaled to unit length after each update;
 *   - matched times: the correction uses the previous sample's accelerometer and magnetometer,
 *     taken when the quaternion it corrects was.
 *
 * Frames and units as in QuarvelAHRS.h: gyroscope in rad/s; accelerometer and magnetometer in
 * any unit (thresholds on them are fractions of the learned norms); times in seconds; angles
 * in radians. Plain value, no allocation, no exceptions; C++11 and the C library only.
 *
 *   quarvel::RobustFilter imu;                     // defaults: every feature on
 *   imu.filter.period = 1.0f / 200.0f;
 *   quarvel::RobustStatus s = imu.update(gx, gy, gz, ax, ay, az, mx, my, mz);
 *   if (s.has(quarvel::RobustStatus::rest)) { ... imu.bias() ... }
 *
 * With RobustFilter::Settings::off() it gives exactly the bits of a plain Filter.
 */
#ifndef QUARVELAHRS_ROBUST_H
#define QUARVELAHRS_ROBUST_H

#include "QuarvelAHRS.h"

namespace quarvel {

/* What one robust update did: the plain filter's result and the layer's flags. */
struct RobustStatus {
    enum Flag : unsigned char {
        rest = 1,                  /* the sensor is at rest; the gyroscope bias is being learned */
        accelerometerRejected = 2, /* the accelerometer was not used (linear acceleration) */
        magnetometerRejected = 4,  /* the magnetometer was not used (magnetic disturbance) */
        recovering = 8,            /* a rejection timed out: readings used with a raised gain */
        starting = 16              /* the start-up gain ramp is running */
    };
    UpdateResult result;
    unsigned char flags;
    bool has(Flag f) const noexcept { return (flags & f) != 0; }
};

struct RobustFilter {
    /* Every threshold and time constant. The defaults were chosen on simulated motion with
     * known truth (bench/accuracy.cpp, docs/accuracy.md) and checked on a real recording. */
    struct Settings {
        float beta = 0.025f; /* working gain, rad/s */

        /* Start-up: align with the first usable readings, then ramp the gain from startBeta
         * down to beta, linearly over startSeconds. */
        bool align = true;
        float startBeta = 0.5f;
        float startSeconds = 3.0f;

        /* Rest: the rms deviation of the gyroscope (rad/s) and of the accelerometer (fraction of
         * its norm) from their low-passes (time constant restFilterSeconds) stay under the
         * thresholds for restSeconds. At rest the bias follows the gyroscope with time constant
         * restBiasSeconds. */
        bool restBias = true;
        float restFilterSeconds = 0.1f;
        float restGyroThreshold = 0.015f;
        float restAccThreshold = 0.02f;
        float restSeconds = 1.0f;
        float restBiasSeconds = 1.0f;

        /* In motion: the bias follows the gravity mismatch (rad) at this rate (1/s^2). */
        bool motionBias = true;
        float motionBiasGain = 3.0f;
        float restedMotionBiasGain = 0.5f; /* the same (and for the heading) once a rest was seen */
        float maxBias = 0.2f;              /* rad/s per axis: estimates are held within it */

        /* Acceleration rejection: norm off the learned gravity by more than accNormThreshold
         * (fraction), or direction off the predicted one by more than accAngleThreshold (rad).
         * After accTimeoutSeconds of rejection, recoverySeconds of readings used with gain
         * recoveryBeta. */
        bool accRejection = true;
        float accNormThreshold = 0.05f;
        float accAngleThreshold = 0.035f;
        float accTimeoutSeconds = 4.0f;
        float recoverySeconds = 1.0f;
        float recoveryBeta = 0.2f;

        /* Magnetic rejection: strength off the reference by more than magNormThreshold
         * (fraction), or dip off by more than magDipThreshold (rad). The reference follows
         * accepted readings with time constant magReferenceSeconds; a disturbance that lasts
         * magTimeoutSeconds becomes the new reference. */
        bool magRejection = true;
        float magNormThreshold = 0.04f;
        float magDipThreshold = 0.05f;
        float magReferenceSeconds = 20.0f;
        float magTimeoutSeconds = 20.0f;

        /* Nine-axis: when positive, the heading is corrected by the layer from the field's
         * horizontal part alone, at this rate (1/s) times the sine of its error, and the filter
         * runs six-axis; the field's noise then cannot tilt the estimate. In motion the bias
         * about the vertical follows the heading error at headingBiasGain (1/s^2). Zero: the
         * filter's own nine-axis update. */
        float headingGain = 0.5f;
        float headingBiasGain = 0.5f;

        /* Scale the quaternion to unit length after each update. */
        bool normalise = true;

        /* Correct with the previous sample's accelerometer and magnetometer readings: they
         * were taken at the time of the quaternion an update starts from. This sample's are a
         * step of rotation ahead of it, which biases the estimate by up to that step. */
        bool previousReadings = true;

        /* Every feature off, gain defaultBeta: the plain filter. */
        static Settings off() noexcept;
    };

    Filter filter;
    Settings settings;

    RobustFilter() noexcept {}
    explicit RobustFilter(const Settings& s, float period = updatePeriod) noexcept : settings(s) {
        filter.period = period;
    }

    /* Nine-axis update; an absent or unusable magnetometer reading makes it updateIMU. */
    RobustStatus update(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                        float my, float mz) noexcept;

    /* Six-axis update: gyroscope (rad/s) and accelerometer. */
    RobustStatus updateIMU(float gx, float gy, float gz, float ax, float ay, float az) noexcept;

    /* The gyroscope bias estimate (rad/s, sensor axes), subtracted from every reading. Set it to
     * restore one saved earlier (non-volatile memory): it is then trusted like one learned at
     * rest, and motion refines it at the slower rate. */
    Vector3 bias() const noexcept { return gyroBias; }
    void setBias(const Vector3& b) noexcept {
        gyroBias = b;
        rested = true;
    }

    /* Starts over: the next usable readings align the filter again. Keeps the bias. */
    void reset() noexcept;

private:
    Vector3 gyroBias{0.0f, 0.0f, 0.0f};
    bool started = false;
    float elapsed = 0.0f;
    /* Rest detection. */
    Vector3 gyroLowPass{0.0f, 0.0f, 0.0f}, accLowPass{0.0f, 0.0f, 0.0f};
    float gyroDeviation = 0.0f, accDeviation = 0.0f; /* low-passed squared deviations */
    float restTime = 0.0f;
    bool rested = false; /* a rest was seen: the bias is known better than motion tells it */
    /* Acceleration rejection. */
    float gravityNorm = 0.0f;
    float accRejectTime = 0.0f, recoveryTime = 0.0f;
    bool accRecovering = false;
    /* Magnetic reference: horizontal and vertical components in the Earth frame, and those of
     * the disturbed field while rejected. */
    float fieldHorizontal = 0.0f, fieldVertical = 0.0f;
    float candidateHorizontal = 0.0f, candidateVertical = 0.0f;
    float magRejectTime = 0.0f;
    bool haveField = false;
    /* The previous sample's readings. */
    Vector3 previousAcc{0.0f, 0.0f, 0.0f}, previousField{0.0f, 0.0f, 0.0f};
    bool havePrevious = false;
    /* Cosines of the angle thresholds, recomputed when a setting changes. */
    float accAngle = -1.0f, accAngleCos = 1.0f, dipAngle = -1.0f, dipAngleCos = 1.0f;

    RobustStatus step(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                      float my, float mz, bool nine) noexcept;
};

} // namespace quarvel

#endif /* QUARVELAHRS_ROBUST_H */
