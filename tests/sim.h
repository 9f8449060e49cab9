// Double-precision rigid-body kinematics for simulating what a sensor would read.
#pragma once

#include "QuarvelAHRS.h"

#include <cmath>
#include <ostream>

namespace sim {

inline constexpr double pi = 3.14159265358979323846;
inline constexpr double deg = pi / 180.0;
inline constexpr double gravity = 9.81;

struct Vec {
    double x, y, z;
};

// Scalar first; turns sensor-frame vectors into Earth-frame vectors, as the filter's does.
struct Quat {
    double w, x, y, z;
};

inline Quat mul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

inline Quat conj(const Quat& q) {
    return {q.w, -q.x, -q.y, -q.z};
}

inline Vec unit(const Vec& v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

inline Quat axisAngle(const Vec& axis, double angle) {
    const Vec u = unit(axis);
    const double s = std::sin(angle / 2);
    return {std::cos(angle / 2), u.x * s, u.y * s, u.z * s};
}

// Yaw about Earth z, then pitch about the new y, then roll about the new x.
inline Quat fromYawPitchRoll(double yaw, double pitch, double roll) {
    return mul(mul(axisAngle({0, 0, 1}, yaw), axisAngle({0, 1, 0}, pitch)),
               axisAngle({1, 0, 0}, roll));
}

// A body's orientation by its Z-Y-X angles, degrees; prints itself in test names and failures.
struct Pose {
    double yaw, pitch, roll;
    Quat quat() const { return fromYawPitchRoll(yaw * deg, pitch * deg, roll * deg); }
    friend std::ostream& operator<<(std::ostream& os, const Pose& p) {
        return os << "yaw " << p.yaw << " pitch " << p.pitch << " roll " << p.roll;
    }
};

// An Earth-frame vector in sensor coordinates: q* v q.
inline Vec toSensor(const Quat& q, const Vec& v) {
    const Quat r = mul(mul(conj(q), Quat{0, v.x, v.y, v.z}), q);
    return {r.x, r.y, r.z};
}

inline Quat fromFilter(const quarvel::Quaternion& q) {
    return {static_cast<double>(q.q0), static_cast<double>(q.q1), static_cast<double>(q.q2),
            static_cast<double>(q.q3)};
}
inline Quat fromGlobals() {
    return {static_cast<double>(q0), static_cast<double>(q1), static_cast<double>(q2),
            static_cast<double>(q3)};
}

// Rotation angle between two orientations (either may be off unit length), radians.
inline double angleBetween(const Quat& a, const Quat& b) {
    const Quat d = mul(conj(a), b);
    return 2.0 * std::atan2(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), std::fabs(d.w));
}

inline double angleBetween(const Vec& a, const Vec& b) {
    const Vec c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return std::atan2(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z),
                      a.x * b.x + a.y * b.y + a.z * b.z);
}

// The Earth's field used throughout the tests: 50 uT, 60 degrees below the horizon, north = +x.
inline Vec earthField() {
    return {50.0 * std::cos(60 * deg), 0.0, -50.0 * std::sin(60 * deg)};
}

struct Reading {
    float ax, ay, az, mx, my, mz;
};

// What a body held still at orientation q reads, rounded to float as a sensor delivers it.
inline Reading readingAt(const Quat& q) {
    const Vec a = toSensor(q, {0, 0, gravity});
    const Vec m = toSensor(q, earthField());
    return {static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(a.z),
            static_cast<float>(m.x), static_cast<float>(m.y), static_cast<float>(m.z)};
}

} // namespace sim
