/*
 * QuarvelAHRS: orientation filter for one gyroscope, one accelerometer and an optional
 * magnetometer, updated one sample at a time.
 *
 * Frames and units
 *   - The quaternion (q0, q1, q2, q3), scalar first, describes the sensor frame relative to the
 *     Earth frame: it turns a vector given in sensor axes into the same vector in Earth axes.
 *   - Earth frame: z points up (against gravity), x points along the horizontal part of the
 *     magnetic field (magnetic north), y completes a right-handed frame (west).
 *   - Gyroscope: rad/s about the sensor's x, y, z axes. Accelerometer and magnetometer: any unit,
 *     only their directions are used. An accelerometer at rest reads +z when the sensor is level.
 *   - The C interface integrates over a fixed period of 1/512 s per call (512 Hz).
 *
 * Arithmetic: IEEE 754 single precision, every operation rounded on its own, left to right, no
 * fused multiply-add. The results are the same bits on every supported compiler and target.
 * This header and QuarvelAHRS.cpp need only C++11 and the C library: copy them into any build.
 *
 * Bad readings. A reading whose three components all compare equal to zero (either sign) is
 * absent. An accelerometer or magnetometer reading that cannot be normalised (a component that
 * is NaN or infinite, or a sum of squares that overflows) is treated as absent too. A gyroscope
 * reading with a NaN or infinite component, or rates so large that the integration overflows,
 * leave the quaternion as it was. So no reading can make the quaternion NaN or infinite; a
 * finite, normalisable reading is used exactly as given. Still the caller's to keep sound: a
 * gain or period that is negative or not finite, and a quaternion written by the caller that is
 * zero or not finite. Building with -ffast-math (-ffinite-math-only) removes these checks.
 *
 * The C interface keeps one filter in global variables; it is not reentrant. The C++ interface
 * (namespace quarvel, below) holds any number of filters, each at its own sample rate.
 */
#ifndef QUARVELAHRS_H
#define QUARVELAHRS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Orientation quaternion, initially the identity (1, 0, 0, 0). Written only by the updates;
 * its norm settles slightly below 1 (within 0.2 %), the accuracy of invSqrt. */
extern float q0, q1, q2, q3;

/* Gain: the rate, per second, at which the normalised gradient turns the quaternion.
 * Initially 0.1; assign it between updates to change it. */
extern float beta;

/* Fast approximate 1/sqrt(x): one Newton-Raphson step from a bit-level guess.
 * Relative error below 0.2 % for positive normal x; invSqrt(0) is finite (about 2e19). */
float invSqrt(float x);

/* One update from gyroscope (rad/s), accelerometer and magnetometer readings.
 * An absent (all-zero or unusable) magnetometer reading makes it the six-axis update below. */
void QuarvelAHRSupdate(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                       float my, float mz);

/* One update from gyroscope (rad/s) and accelerometer readings.
 * An absent (all-zero or unusable) accelerometer reading integrates the gyroscope alone. */
void QuarvelAHRSupdateIMU(float gx, float gy, float gz, float ax, float ay, float az);

#ifdef __cplusplus
} /* extern "C" */

namespace quarvel {

/* Integration step of the C interface: 1/512 s, exactly 2^-9. */
constexpr float updatePeriod = 0.001953125f;

/* Initial gain of every filter. */
constexpr float defaultBeta = 0.1f;

/* C++11 has no aggregates with default member values; these constructors give it the same
 * spellings C++14 and later have as aggregates (MSVC reports its standard in _MSVC_LANG). */
#if defined(_MSVC_LANG) ? _MSVC_LANG < 201402L : __cplusplus < 201402L
#define QUARVEL_CXX11_CONSTRUCTORS 1
#endif

/* Orientation of the sensor frame relative to the Earth frame, scalar first. */
struct Quaternion {
    float q0 = 1.0f;
    float q1 = 0.0f;
    float q2 = 0.0f;
    float q3 = 0.0f;
#ifdef QUARVEL_CXX11_CONSTRUCTORS
    constexpr Quaternion() {}
    constexpr Quaternion(float w, float x, float y, float z) : q0(w), q1(x), q2(y), q3(z) {}
#endif
};

/* A vector in sensor or Earth axes (a reading, a rate, a direction). */
struct Vector3 {
    float x, y, z;
};

/* Which update a sample made. */
enum class UpdateResult : unsigned char {
    nineAxis,      /* gyroscope, gravity and magnetic-field correction */
    sixAxis,       /* gyroscope and gravity correction; no usable magnetometer reading */
    gyroscopeOnly, /* gyroscope integration alone; no usable accelerometer reading */
    rejected       /* gyroscope not finite, or the step overflowed: quaternion unchanged */
};

/* One filter: a plain value, no allocation, no exceptions. Same formulas and bits as the C
 * interface; with the defaults below, a Filter and the globals evolve identically.
 *
 *   quarvel::Filter imu;
 *   imu.period = 1.0f / 100.0f;                     // a 100 Hz sensor
 *   imu.update(gx, gy, gz, ax, ay, az, mx, my, mz);
 *   quarvel::Quaternion q = imu.q;
 *
 * The period may change from one update to the next (a timestamped log, a jittering loop).
 */
struct Filter {
    Quaternion q{};
    float beta = defaultBeta;
    float period = updatePeriod; /* seconds per update */
#ifdef QUARVEL_CXX11_CONSTRUCTORS
    constexpr Filter() {}
    constexpr Filter(Quaternion q_, float beta_ = defaultBeta, float period_ = updatePeriod)
        : q(q_), beta(beta_), period(period_) {}
#endif

    /* Six-axis update: gyroscope (rad/s) and accelerometer. */
    UpdateResult updateIMU(float gx, float gy, float gz, float ax, float ay, float az) noexcept;

    /* Nine-axis update; an absent or unusable magnetometer reading makes it updateIMU. */
    UpdateResult update(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                        float my, float mz) noexcept;
};

} // namespace quarvel
#endif /* __cplusplus */

#endif /* QUARVELAHRS_H */
