#include "QuarvelAHRSConvert.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace quarvel {

RotationMatrix toRotationMatrix(const Quaternion& q) noexcept {
    const float q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    // 2/|q|^2 instead of 2, so a quaternion slightly off unit still gives a rotation.
    const float s = 2.0f / (q0 * q0 + q1 * q1 + q2 * q2 + q3 * q3);
    return {{{1.0f - s * (q2 * q2 + q3 * q3), s * (q1 * q2 - q0 * q3), s * (q1 * q3 + q0 * q2)},
             {s * (q1 * q2 + q0 * q3), 1.0f - s * (q1 * q1 + q3 * q3), s * (q2 * q3 - q0 * q1)},
             {s * (q1 * q3 - q0 * q2), s * (q2 * q3 + q0 * q1), 1.0f - s * (q1 * q1 + q2 * q2)}}};
}

Vector3 gravityDirection(const Quaternion& q) noexcept {
    // Earth's z axis in sensor coordinates: the bottom row of R.
    const RotationMatrix r = toRotationMatrix(q);
    return {r.m[2][0], r.m[2][1], r.m[2][2]};
}

Euler toEuler(const Quaternion& q) noexcept {
    const RotationMatrix r = toRotationMatrix(q);
    // R(2,0) = -sin(pitch); the other two of that row carry cos(pitch) times roll's sine and
    // cosine. atan2 against their length keeps pitch accurate near +-90 degrees, where asin is not.
    const float cosPitch = std::hypot(r.m[2][1], r.m[2][2]);
    const float pitch = std::atan2(-r.m[2][0], cosPitch);
    if (cosPitch < 1e-4f) {
        // Gimbal lock: only roll - yaw (or roll + yaw) is defined; report it all as yaw.
        return {0.0f, pitch, std::atan2(-r.m[0][1], r.m[1][1])};
    }
    return {std::atan2(r.m[2][1], r.m[2][2]), pitch, std::atan2(r.m[1][0], r.m[0][0])};
}

Quaternion fromEuler(const Euler& e) noexcept {
    const float cr = std::cos(0.5f * e.roll), sr = std::sin(0.5f * e.roll);
    const float cp = std::cos(0.5f * e.pitch), sp = std::sin(0.5f * e.pitch);
    const float cy = std::cos(0.5f * e.yaw), sy = std::sin(0.5f * e.yaw);
    // qz(yaw) * qy(pitch) * qx(roll)
    return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy};
}

namespace {

// Roll and pitch at which gravity reads (ax, ay, az): R^T z = (-sp, cp sr, cp cr).
Euler tiltFrom(float ax, float ay, float az) noexcept {
    return {std::atan2(ay, az), std::atan2(-ax, std::hypot(ay, az)), 0.0f};
}

// A reading is usable when it is finite and not all zero (an all-zero reading is absent).
bool usable(float x, float y, float z) noexcept {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z)
           && !(x == 0.0f && y == 0.0f && z == 0.0f);
}

} // namespace

AlignedStart alignedStart(float ax, float ay, float az) noexcept {
    if (!usable(ax, ay, az)) {
        return {Quaternion{}, AlignedFrom::nothing};
    }
    return {fromEuler(tiltFrom(ax, ay, az)), AlignedFrom::gravity};
}

AlignedStart alignedStart(float ax, float ay, float az, float mx, float my, float mz) noexcept {
    const AlignedStart tilt = alignedStart(ax, ay, az);
    if (tilt.from == AlignedFrom::nothing || !usable(mx, my, mz)) {
        return tilt;
    }
    Euler e = tiltFrom(ax, ay, az);
    // Level the field with roll then pitch; yaw turns its horizontal part onto north (+x).
    const float cr = std::cos(e.roll), sr = std::sin(e.roll);
    const float cp = std::cos(e.pitch), sp = std::sin(e.pitch);
    const float yr = cr * my - sr * mz;
    const float zr = sr * my + cr * mz;
    const float xl = cp * mx + sp * zr;
    // Along gravity the field carries no heading; a field near FLT_MAX can overflow here.
    if ((yr == 0.0f && xl == 0.0f) || !std::isfinite(yr) || !std::isfinite(xl)) {
        return tilt;
    }
    e.yaw = std::atan2(-yr, xl);
    return {fromEuler(e), AlignedFrom::gravityAndField};
}

Quaternion alignedOrientation(float ax, float ay, float az) noexcept {
    return alignedStart(ax, ay, az).q;
}

Quaternion alignedOrientation(float ax, float ay, float az, float mx, float my, float mz) noexcept {
    return alignedStart(ax, ay, az, mx, my, mz).q;
}

bool frameFromName(const char* name, Frame& frame) noexcept {
    for (const Frame f : {Frame::nwu, Frame::enu, Frame::ned}) {
        if (std::strcmp(name, frameName(f)) == 0) {
            frame = f;
            return true;
        }
    }
    return false;
}

const char* frameName(Frame frame) noexcept {
    switch (frame) {
    case Frame::enu:
        return "enu";
    case Frame::ned:
        return "ned";
    case Frame::nwu:
        break;
    }
    return "nwu";
}

namespace {

Vector3 rotate(const RotationMatrix& r, const Vector3& v) noexcept {
    return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z,
            r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
            r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}

} // namespace

Quaternion toFrame(const Quaternion& q, Frame frame, float declinationDegrees) noexcept {
    // Magnetic north lies the declination east of true north: true NWU is magnetic NWU turned
    // clockwise about up by it. No declination, no turn: the filter's own q, bit for bit.
    Quaternion t = q;
    if (declinationDegrees != 0.0f) {
        const float half = -0.5f * radians(declinationDegrees);
        const float c = std::cos(half), s = std::sin(half);
        t = {c * q.q0 - s * q.q3, c * q.q1 - s * q.q2, c * q.q2 + s * q.q1, c * q.q3 + s * q.q0};
    }
    switch (frame) {
    case Frame::enu: {
        // A quarter turn counter-clockwise about up takes north to ENU's y.
        const float h = 0.707106781186547524401f;
        return {h * (t.q0 - t.q3), h * (t.q1 - t.q2), h * (t.q2 + t.q1), h * (t.q3 + t.q0)};
    }
    case Frame::ned:
        // Half a turn about north: west becomes east and up down; exact.
        return {-t.q1, t.q0, -t.q3, t.q2};
    case Frame::nwu:
        break;
    }
    return t;
}

float heading(const Quaternion& q, float declinationDegrees) noexcept {
    // Yaw turns north towards west; the compass turns north towards east.
    float h = std::fmod(declinationDegrees - degrees(toEuler(q).yaw), 360.0f);
    if (h < 0.0f) {
        h += 360.0f;
    }
    // A small negative angle rounds up to 360 when wrapped; -0 is 0 too.
    return h >= 360.0f || h == 0.0f ? 0.0f : h;
}

Vector3 linearAcceleration(const Quaternion& q, float ax, float ay, float az,
                           float gravity) noexcept {
    // At rest the accelerometer reads gravity's reaction: up, of the given strength.
    const Vector3 up = gravityDirection(q);
    return {ax - gravity * up.x, ay - gravity * up.y, az - gravity * up.z};
}

Vector3 earthLinearAcceleration(const Quaternion& q, float ax, float ay, float az, Frame frame,
                                float declinationDegrees, float gravity) noexcept {
    return rotate(toRotationMatrix(toFrame(q, frame, declinationDegrees)),
                  linearAcceleration(q, ax, ay, az, gravity));
}

} // namespace quarvel
