/*
 * Calibration and mounting: from the sensor's raw readings to the readings the filter expects,
 * in the body's axes. One order everywhere (C++, C, Python, quarvel-replay):
 *   1. magnetometer axes: a magnetometer whose axes differ from the accelerometer's is remapped
 *      to the sensor's axes;
 *   2. calibration, in the sensor's axes: gyroscope bias; accelerometer and magnetometer offset
 *      and matrix (calibrated = matrix * (raw - offset));
 *   3. mounting: the sensor-to-body rotation, applied to all three readings;
 *   4. the filter.
 *
 * Axis strings name, for each target axis, the source axis with its sign: "x,-y,-z".
 *   - mounting "x,-y,-z": the body's x, y, z are the sensor's x, -y, -z;
 *   - magnetometer axes "y,x,-z": the sensor's x, y, z are read by the magnetometer's y, x, -z.
 * A mounting must be a rotation (an even number of swaps and flips); magnetometer axes may be
 * mirrored, as some chips are.
 *
 * Exactness: a matrix row with a single non-zero entry picks that component (and scales it,
 * unless the entry is 1 or -1, when it is copied or negated). So the identity changes no bit,
 * and flips and swaps give exactly the bits of the filter run on flipped readings. Zero offsets
 * change no bit either. Other rows are dot products, single precision, left to right, no fused
 * multiply-add (as in QuarvelAHRS.cpp).
 *
 * Absent readings stay absent: an accelerometer or magnetometer reading whose three components
 * compare equal to zero is left as it is (an offset would otherwise turn it into a reading).
 *
 * Plain values, no allocation, no exceptions; C++11 and the C library only.
 *
 *   quarvel::Calibration cal;                      // identity: changes nothing
 *   quarvel::mountingFromAxes("x,-y,-z", cal.mounting);
 *   quarvel::parseAxes("y,x,-z", cal.magAxes);
 *   cal.magOffset = {12.0f, -3.5f, 40.1f};
 *   ...
 *   float g[3] = {gx, gy, gz}, a[3] = {ax, ay, az}, m[3] = {mx, my, mz};
 *   quarvel::applyCalibration(cal, g, a, m);
 *   imu.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
 */
#ifndef QUARVELAHRS_CALIBRATION_H
#define QUARVELAHRS_CALIBRATION_H

#include "QuarvelAHRS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The C mirror of quarvel::Calibration (same fields, same meaning, same order). */
struct QuarvelCalibration {
    signed char magAxes[3];
    float gyroBias[3];
    float accOffset[3];
    float accMatrix[3][3];
    float magOffset[3];
    float magMatrix[3][3];
    float mounting[3][3];
};

/* Sets the identity calibration: changes nothing. */
void QuarvelCalibrationInit(struct QuarvelCalibration* c);

/* Applies the calibration to one sample in place (g, a, m: three floats each; m may be null
 * for a six-axis sample). */
void QuarvelApplyCalibration(const struct QuarvelCalibration* c, float* g, float* a, float* m);

/* Step 1 alone: v[k] becomes v[|axes[k]| - 1], negated when axes[k] < 0 (the magnetometer's
 * readings in the sensor's axes, for a fit in those axes). */
void QuarvelRemapAxes(const signed char* axes, float* v);

/* Parses an axis string ("x,-y,-z") into out[3] (1 = x, 2 = y, 3 = z, negative when flipped).
 * Returns 1 on success, 0 when invalid (out unchanged). */
int QuarvelParseAxes(const char* text, signed char* out);

/* Why an axis string is invalid (a short English phrase), or null when it is valid.
 * With mounting non-zero, a mirrored string is invalid too. */
const char* QuarvelAxesError(const char* text, int mounting);

/* The mounting matrix from an axis string (a rotation only); 1 on success, 0 otherwise. */
int QuarvelMountingFromAxes(const char* text, float out[3][3]);

/* The mounting matrix from a quaternion (scalar first) that turns sensor axes into body axes,
 * as the filter's quaternion turns sensor axes into Earth axes. It is normalised first; entries
 * within 1e-6 of 0 or +-1 are made exact, so that quarter turns are exact flips and swaps.
 * 1 on success, 0 for a zero or non-finite quaternion. */
int QuarvelMountingFromQuaternion(float w, float x, float y, float z, float out[3][3]);

/* The mounting matrix from a given matrix (rows: body axes in sensor axes): checked to be a
 * rotation within 1e-3 per entry, entries within 1e-6 of 0 or +-1 made exact.
 * 1 on success, 0 otherwise. */
int QuarvelMountingFromMatrix(const float in[3][3], float out[3][3]);

#ifdef __cplusplus
} /* extern "C" */

namespace quarvel {

/* Everything applied between the raw readings and the filter, in this order:
 *   1. magAxes: the sensor's axis k reads the magnetometer's axis |magAxes[k]| (1 = x, 2 = y,
 *      3 = z), negated when magAxes[k] < 0;
 *   2. in the sensor's axes: gyro - gyroBias (rad/s); accMatrix * (acc - accOffset);
 *      magMatrix * (mag - magOffset);
 *   3. body = mounting * sensor, for all three readings (rows: the body's axes).
 * The defaults change nothing. */
struct Calibration {
    signed char magAxes[3] = {1, 2, 3};
    Vector3 gyroBias{0.0f, 0.0f, 0.0f};
    Vector3 accOffset{0.0f, 0.0f, 0.0f};
    float accMatrix[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    Vector3 magOffset{0.0f, 0.0f, 0.0f};
    float magMatrix[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    float mounting[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
};

/* Applies steps 1-3 to one sample in place; m may be null (a six-axis sample). */
void applyCalibration(const Calibration& c, float g[3], float a[3], float m[3]) noexcept;

/* Step 1 alone; see QuarvelRemapAxes. */
void remapAxes(const signed char axes[3], float v[3]) noexcept;

/* Parses "x,-y,-z" (spaces around the names and a leading '+' allowed, names in either case)
 * into out[3]; false when invalid (wrong count, a bad name, a repeated axis), out unchanged. */
bool parseAxes(const char* text, signed char out[3]) noexcept;

/* Why an axis string is invalid, or nullptr; see QuarvelAxesError. */
const char* axesError(const char* text, bool mounting = false) noexcept;

/* Whether parsed axes are a rotation (an even number of swaps and flips), not a mirror. */
bool axesAreRotation(const signed char axes[3]) noexcept;

/* The matrix of parsed axes: row k picks the source axis of target axis k, with its sign. */
void axesMatrix(const signed char axes[3], float out[3][3]) noexcept;

/* Mounting matrices; see the C functions above. */
bool mountingFromAxes(const char* text, float out[3][3]) noexcept;
bool mountingFromQuaternion(Quaternion q, float out[3][3]) noexcept;
bool mountingFromMatrix(const float in[3][3], float out[3][3]) noexcept;

} // namespace quarvel
#endif /* __cplusplus */

#endif /* QUARVELAHRS_CALIBRATION_H */
