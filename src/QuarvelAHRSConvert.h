// Conversions of the filter's quaternion, and orientations that agree with one reading.
//
// Conventions (the same as QuarvelAHRS.h):
//   - Earth frame: x magnetic north (horizontal), y west, z up.
//   - A Quaternion turns sensor-frame vectors into Earth-frame vectors. It need not be exactly
//     unit: every function here divides by its squared norm, so the filter's slightly short
//     quaternions convert without bias.
//   - Euler angles follow the aerospace Z-Y-X sequence, in radians: the sensor frame is the Earth
//     frame turned by yaw about z, then by pitch about the new y, then by roll about the new x,
//     so that R = Rz(yaw) * Ry(pitch) * Rx(roll). Ranges: roll and yaw in [-pi, pi], pitch in
//     [-pi/2, pi/2]. At pitch +-90 degrees roll and yaw are not separable: roll is reported as 0
//     and yaw carries the whole turn about the vertical, so the angles stay finite.
//   - Positive yaw turns x (north) towards y (west), counter-clockwise seen from above.
//   - Output frames (toFrame) turn the Earth frame only: the sensor's axes stay as they are.
#ifndef QUARVELAHRS_CONVERT_H
#define QUARVELAHRS_CONVERT_H

#include "QuarvelAHRS.h"

namespace quarvel {

struct Euler {
    float roll, pitch, yaw;
};

// Row-major 3x3 matrix: m[i][j] is row i, column j.
struct RotationMatrix {
    float m[3][3];
};

inline constexpr float radiansToDegrees = 57.2957795130823208768f;

constexpr float degrees(float radians) noexcept {
    return radians * radiansToDegrees;
}
constexpr Euler degrees(const Euler& e) noexcept {
    return {degrees(e.roll), degrees(e.pitch), degrees(e.yaw)};
}

inline constexpr float degreesToRadians = 0.0174532925199432957692f;

constexpr float radians(float degrees) noexcept {
    return degrees * degreesToRadians;
}
constexpr Euler radians(const Euler& e) noexcept {
    return {radians(e.roll), radians(e.pitch), radians(e.yaw)};
}

// Roll, pitch, yaw of q, radians.
Euler toEuler(const Quaternion& q) noexcept;

// The unit quaternion with these roll, pitch, yaw (radians).
Quaternion fromEuler(const Euler& e) noexcept;

// R such that v_earth = R * v_sensor.
RotationMatrix toRotationMatrix(const Quaternion& q) noexcept;

// Unit vector, sensor frame: the direction an accelerometer at rest reads when the orientation
// is q (Earth's up, R^T * (0, 0, 1)).
Vector3 gravityDirection(const Quaternion& q) noexcept;

// What an aligned start could take from one row of readings.
enum class AlignedFrom : unsigned char {
    gravityAndField, // tilt from gravity, heading from the field's horizontal part
    gravity,         // tilt from gravity, heading zero: no field, or one absent, not finite or
                     // along gravity
    nothing          // the accelerometer reading is absent (all zero) or not finite: the identity
};

// An aligned start: the orientation, and what it came from. A run that starts aligned takes the
// first row whose accelerometer reading gives more than `nothing`.
struct AlignedStart {
    Quaternion q;
    AlignedFrom from;
};

// The orientation that agrees with one accelerometer reading at rest, heading (yaw) zero.
AlignedStart alignedStart(float ax, float ay, float az) noexcept;

// The orientation that agrees with one accelerometer and one magnetometer reading: tilt from
// gravity, heading from the horizontal part of the field.
AlignedStart alignedStart(float ax, float ay, float az, float mx, float my, float mz) noexcept;

// alignedStart(...).q: the identity for an absent or unusable accelerometer reading, heading
// zero for an absent, unusable or vertical field. Never NaN.
Quaternion alignedOrientation(float ax, float ay, float az) noexcept;
Quaternion alignedOrientation(float ax, float ay, float az, float mx, float my, float mz) noexcept;

// Earth frames a quaternion can be expressed in.
enum class Frame : unsigned char {
    nwu, // the filter's own: x north, y west, z up
    enu, // x east, y north, z up
    ned  // x north, y east, z down
};

// The frame named "nwu", "enu" or "ned" (lower case); false, frame untouched, for any other name.
bool frameFromName(const char* name, Frame& frame) noexcept;

// "nwu", "enu" or "ned".
const char* frameName(Frame frame) noexcept;

// Standard gravity, m/s^2: the default for the linear acceleration.
inline constexpr float standardGravity = 9.80665f;

// q with its Earth frame turned from the filter's (x magnetic north, y west, z up) into `frame`:
// the fixed Earth rotation times q, so that the sensor's axes stay the sensor's. A declination
// (degrees, east positive: magnetic north lies that far east of true north) makes north true
// north. The norm of q is kept; without a declination the filter's frame gives q itself and NED
// a swap of q's components with sign flips, both bit for bit (signs of zeros too).
Quaternion toFrame(const Quaternion& q, Frame frame, float declinationDegrees = 0.0f) noexcept;

// Compass heading, degrees in [0, 360), clockwise from north seen from above: the direction of
// the sensor's x axis projected on the horizontal (the yaw of the Z-Y-X angles, so at pitch
// +-90 degrees the turn that toEuler reports as yaw). True north with a declination (degrees,
// east positive). The same value whatever frame the angles are read in.
float heading(const Quaternion& q, float declinationDegrees = 0.0f) noexcept;

// The accelerometer reading (ax, ay, az) with gravity removed, sensor axes: what the sensor's
// acceleration reads. gravity is in the reading's unit (m/s^2 by default). q need not be unit.
Vector3 linearAcceleration(const Quaternion& q, float ax, float ay, float az,
                           float gravity = standardGravity) noexcept;

// The same acceleration in the Earth frame `frame` (true north with a declination, as toFrame):
// for NWU and ENU +z is up, for NED +z is down.
Vector3 earthLinearAcceleration(const Quaternion& q, float ax, float ay, float az, Frame frame,
                                float declinationDegrees = 0.0f,
                                float gravity = standardGravity) noexcept;

} // namespace quarvel

#endif // QUARVELAHRS_CONVERT_H
