// The battery's motion models: independent kinds of motion, each in closed form, so that the
// orientation, the angular velocity and the acceleration are exact at any instant and agree
// with one another (the rate is the derivative of the orientation, the acceleration that of the
// position). There is no integration step: any sample rate reads the continuous motion, and
// vibration above half the sample rate aliases as it does on a real sensor.
//
// Frames: Earth x north, y west, z up; quaternions scalar first, turning sensor-axis vectors
// into Earth axes. Angular velocity in sensor axes (rad/s); position, velocity and linear
// acceleration of the sensor's point in Earth axes (m, m/s, m/s^2).
#pragma once

#include "signals.h"
#include "sim.h"

#include <functional>
#include <optional>
#include <utility>

namespace battery {

using sim::Quat;
using sim::Vec;

inline Vec operator+(const Vec& a, const Vec& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec operator-(const Vec& a, const Vec& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec operator*(double k, const Vec& a) {
    return {k * a.x, k * a.y, k * a.z};
}
inline Vec cross(const Vec& a, const Vec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline double norm(const Vec& a) {
    return std::sqrt(dot(a, a));
}
// A sensor-axis vector in Earth axes: q v q*.
inline Vec toEarth(const Quat& q, const Vec& v) {
    return sim::toSensor(sim::conj(q), v);
}
// The rotation vector of a unit quaternion (axis times angle, radians).
inline Vec rotationVector(Quat q) {
    if (q.w < 0.0)
        q = {-q.w, -q.x, -q.y, -q.z};
    const double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    const double k = s < 1e-300 ? 2.0 : 2.0 * std::atan2(s, q.w) / s;
    return {k * q.x, k * q.y, k * q.z};
}

// The motion at one instant.
struct State {
    Quat q{1.0, 0.0, 0.0, 0.0};
    Vec w{0.0, 0.0, 0.0};
    Vec pos{0.0, 0.0, 0.0}, vel{0.0, 0.0, 0.0}, acc{0.0, 0.0, 0.0};
};

// One factor of an orientation built as a product of rotations about fixed axes.
struct Turn {
    Vec axis; // unit
    Jet angle;
};

// q = turns[0] * turns[1] * ..., and its angular velocity in the last factor's (sensor) axes:
// each factor's rate seen through the factors to its right.
template <std::size_t N> void orient(const Turn (&turns)[N], Quat& q, Vec& w) {
    Quat right{1.0, 0.0, 0.0, 0.0};
    w = {0.0, 0.0, 0.0};
    for (std::size_t i = N; i-- > 0;) {
        w = w + sim::toSensor(right, turns[i].angle.d1 * turns[i].axis);
        right = sim::mul(sim::axisAngle(turns[i].axis, turns[i].angle.v), right);
    }
    q = right;
}

inline constexpr Vec xAxis{1.0, 0.0, 0.0}, yAxis{0.0, 1.0, 0.0}, zAxis{0.0, 0.0, 1.0};

// Hand-held: smooth random turning (yaw, pitch, roll from band-limited noise, about 0.8 rad/s
// rms together), a continuous band-limited linear acceleration of the given rms (m/s^2, all
// three axes together), and a slow wander of the position (8 cm rms per axis, 0.03-0.15 Hz,
// about 0.05 m/s^2).
struct HandHeld {
    Band yaw, pitch, roll, px, py, pz, wx, wy, wz;
    double pitch0, roll0;

    HandHeld(Random& r, double accRms, double turning = 1.0)
        : yaw(r, 0.02, 0.3, turning * 30.0 * deg), pitch(r, 0.05, 0.5, turning * 12.0 * deg),
          roll(r, 0.05, 0.5, turning * 12.0 * deg), px(r, 0.3, 2.0, accRms / std::sqrt(3.0), 2),
          py(r, 0.3, 2.0, accRms / std::sqrt(3.0), 2), pz(r, 0.3, 2.0, accRms / std::sqrt(3.0), 2),
          wx(r, 0.03, 0.15, 0.08), wy(r, 0.03, 0.15, 0.08), wz(r, 0.03, 0.15, 0.08),
          pitch0(r.uniform(-20.0, 20.0) * deg), roll0(r.uniform(-20.0, 20.0) * deg) {}

    // With extra yaw and roll angles (the spins below).
    State at(double t, const Jet& yawExtra = {}, const Jet& rollExtra = {}) const {
        State s;
        const Turn turns[] = {{zAxis, yaw(t) + yawExtra},
                              {yAxis, constant(pitch0) + pitch(t)},
                              {xAxis, constant(roll0) + roll(t) + rollExtra}};
        orient(turns, s.q, s.w);
        const Jet x = px(t) + wx(t), y = py(t) + wy(t), z = pz(t) + wz(t);
        s.pos = {x.v, y.v, z.v};
        s.vel = {x.d1, y.d1, z.d1};
        s.acc = {x.d2, y.d2, z.d2};
        return s;
    }
    State operator()(double t) const { return at(t); }
};

// Fast spins in the hand: bursts of 1.5-3 s about the vertical or the sensor's x axis, peaks
// 70-100 % of `peak` rad/s, every 6-9 s, over gentle hand-held motion.
struct Spin {
    HandHeld base;
    Pulses yawSpins, rollSpins;

    Spin(Random& r, double peak, double seconds) : base(r, 0.15, 0.5) {
        bool yaw = true;
        for (double t = 3.0; t + 3.5 < seconds; t += r.uniform(6.0, 9.0), yaw = !yaw) {
            const double rate = (r.uniform() < 0.5 ? -1.0 : 1.0) * peak * r.uniform(0.7, 1.0);
            (yaw ? yawSpins : rollSpins).list.push_back({t, r.uniform(1.5, 3.0), 0.3, rate});
        }
    }
    State operator()(double t) const {
        return base.at(t, yawSpins.integral(t), rollSpins.integral(t));
    }
};

// An arm swinging from the shoulder (the pivot, at rest): bursts of pendulum-like swings at
// 1-1.3 Hz whose peak rate is 85-100 % of `peak` rad/s, the swing plane drifting slowly and
// the forearm twisting. The sensor sits on the arm (a lever arm given to Motion).
struct Swing {
    Pulses bursts;
    double w, phase;
    Band yaw, twist;

    Swing(Random& r, double peak, double seconds)
        : w(2.0 * pi * r.uniform(1.0, 1.3)), phase(r.uniform(0.0, 2.0 * pi)),
          yaw(r, 0.02, 0.2, 25.0 * deg), twist(r, 0.1, 1.0, 8.0 * deg) {
        for (double t = 2.0; t + 4.0 < seconds; t += r.uniform(10.0, 13.0))
            bursts.list.push_back({t, r.uniform(5.0, 7.0), 1.0, peak / w * r.uniform(0.85, 1.0)});
    }
    State operator()(double t) const {
        State s;
        const Jet swing = bursts.at(t) * tone(t, 1.0, w, phase);
        const Turn turns[] = {{zAxis, yaw(t)}, {yAxis, swing}, {xAxis, twist(t)}};
        orient(turns, s.q, s.w);
        return s;
    }
};

// Walking or running: the trunk's vertical acceleration at the step frequency (amplitude
// `vertical` m/s^2 and a quarter of it at twice the frequency), forward oscillation at the step
// and sideways at the stride (half the step) frequency, the body's sway (pitch at the step,
// roll and yaw at the stride), and 90-degree turns every 12-18 s. Position is not followed
// (only velocity and acceleration), so no field gradient is simulated for it.
struct Gait {
    double w, speed, vertical, pitchSway, rollSway, yawSway, pitch0, roll0;
    double p[6];
    Pulses turns;
    Band wander;

    Gait(Random& r, double vertical_, bool running, double seconds)
        : w(2.0 * pi * (running ? r.uniform(2.6, 3.0) : r.uniform(1.8, 2.2))),
          speed(running ? 3.0 : 1.4), vertical(vertical_), pitchSway((running ? 5.0 : 3.0) * deg),
          rollSway((running ? 5.0 : 4.0) * deg), yawSway(4.0 * deg),
          pitch0(r.uniform(-10.0, 10.0) * deg), roll0(r.uniform(-10.0, 10.0) * deg),
          wander(r, 0.02, 0.1, 10.0 * deg) {
        for (double& x : p)
            x = r.uniform(0.0, 2.0 * pi);
        for (double t = r.uniform(8.0, 12.0); t + 4.0 < seconds; t += r.uniform(12.0, 18.0)) {
            const double length = r.uniform(2.0, 3.0);
            turns.list.push_back(
                {t, length, 0.5, (r.uniform() < 0.5 ? -1.0 : 1.0) * pi / 2.0 / length});
        }
    }
    State operator()(double t) const {
        State s;
        const Jet heading = turns.integral(t) + wander(t);
        const Turn body[] = {{zAxis, heading + tone(t, yawSway, w / 2.0, p[0])},
                             {yAxis, constant(pitch0) + tone(t, pitchSway, w, p[1])},
                             {xAxis, constant(roll0) + tone(t, rollSway, w / 2.0, p[2])}};
        orient(body, s.q, s.w);
        // Velocity jets (value: velocity, d1: acceleration) in the walker's heading frame.
        const Jet up =
            tone(t, vertical / w, w, p[3]) + tone(t, 0.25 * vertical / (2.0 * w), 2.0 * w, p[4]);
        const Jet ahead = tone(t, 0.35 * vertical / w, w, p[5]);
        const Jet side = tone(t, 0.15 * vertical / (w / 2.0), w / 2.0, p[0] + 1.0);
        const Quat h = sim::axisAngle(zAxis, heading.v);
        const Vec v{speed + ahead.v, side.v, up.v};
        s.vel = toEarth(h, v);
        s.acc = toEarth(h, Vec{ahead.d1, side.d1, up.d1} + heading.d1 * cross(zAxis, v));
        return s;
    }
};

// A road vehicle: speed changes (accelerating and braking at about `level` m/s^2 for 6-7 s) and
// long turns at about `level` m/s^2 of lateral acceleration (10-22 s), the body pitching and
// rolling with them (0.4 and 0.6 degrees per m/s^2) and with the road (band-limited, 0.3
// degrees, vertical bumps 0.3 m/s^2 rms). Position is not followed.
struct Vehicle {
    double v0 = 8.0;
    Pulses along, turning;
    Band roadPitch, roadRoll, bumps;

    Vehicle(Random& r, double level, double seconds)
        : roadPitch(r, 0.5, 3.0, 0.3 * deg), roadRoll(r, 0.5, 3.0, 0.3 * deg),
          bumps(r, 1.0, 5.0, 0.3, 2) {
        const double d = seconds;
        auto pulse = [&](double from, double to, double value) {
            return Pulse{from * d, (to - from) * d, std::min(1.0, 0.25 * (to - from) * d), value};
        };
        // Speed: +, -, + so that it never falls below v0.
        along.list = {pulse(0.05, 0.12, level * r.uniform(0.9, 1.1)),
                      pulse(0.38, 0.45, -level * r.uniform(0.9, 1.0)),
                      pulse(0.60, 0.68, level * r.uniform(0.9, 1.1))};
        const double side[][2] = {{0.14, 0.36}, {0.47, 0.58}, {0.70, 0.95}};
        double sign = r.uniform() < 0.5 ? -1.0 : 1.0;
        for (const auto& s : side) {
            const double mid = 0.5 * (s[0] + s[1]) * d;
            const double rate = sign * level * r.uniform(0.9, 1.1) / speed(mid).v;
            turning.list.push_back(pulse(s[0], s[1], rate));
            sign = -sign;
        }
    }
    Jet speed(double t) const { return constant(v0) + along.integral(t); }
    State operator()(double t) const {
        State s;
        const Jet v = speed(t), heading = turning.integral(t);
        // Accelerations and the yaw rate with their rates (an angle needs no more).
        const Jet forward{v.d1, v.d2, 0.0}, yawRate{heading.d1, heading.d2, 0.0};
        const Jet lateral = v * yawRate;
        const Turn body[] = {{zAxis, heading},
                             {yAxis, -0.4 * deg * forward + roadPitch(t)},
                             {xAxis, 0.6 * deg * lateral + roadRoll(t)}};
        orient(body, s.q, s.w);
        const Quat h = sim::axisAngle(zAxis, heading.v);
        const Jet bump = bumps(t);
        s.vel = toEarth(h, Vec{v.v, 0.0, bump.d1});
        s.acc = toEarth(h, Vec{v.d1, lateral.v, bump.d2});
        return s;
    }
};

// Vibration of the sensor itself: small rotations about its three axes (rms rate `rate` rad/s
// per axis) and linear acceleration along them (rms `acc` m/s^2 per axis), each from tones
// between lo and hi Hz.
struct Vibration {
    Band rx, ry, rz, ax, ay, az;
    Vibration(Random& r, double lo, double hi, double acc, double rate)
        : rx(r, lo, hi, rate, 1, 4), ry(r, lo, hi, rate, 1, 4), rz(r, lo, hi, rate, 1, 4),
          ax(r, lo, hi, acc, 0, 4), ay(r, lo, hi, acc, 0, 4), az(r, lo, hi, acc, 0, 4) {}
};

// A model put into the world: rests (the body holds still: the model's clock stops, smoothly,
// during each pulse of `rests`), the sensor's mounting on the body, its lever arm from the
// model's point (sensor axes, m), and vibration.
struct Motion {
    std::function<State(double)> model;
    Pulses rests;
    Quat mount{1.0, 0.0, 0.0, 0.0};
    Vec lever{0.0, 0.0, 0.0};
    std::optional<Vibration> vibration;

    State at(double t) const {
        State s = mounted(t);
        if (norm(lever) > 0.0) {
            // Angular acceleration by a central difference of the closed-form rate.
            const double h = 1e-5;
            const Vec alpha = (0.5 / h) * (mounted(t + h).w - mounted(t - h).w);
            s.pos = s.pos + toEarth(s.q, lever);
            s.vel = s.vel + toEarth(s.q, cross(s.w, lever));
            s.acc = s.acc + toEarth(s.q, cross(alpha, lever) + cross(s.w, cross(s.w, lever)));
        }
        if (vibration) {
            const Vibration& v = *vibration;
            Quat shake;
            Vec rate;
            const Turn turns[] = {{xAxis, v.rx(t)}, {yAxis, v.ry(t)}, {zAxis, v.rz(t)}};
            orient(turns, shake, rate);
            s.q = sim::mul(s.q, shake);
            s.w = sim::toSensor(shake, s.w) + rate;
            s.acc = s.acc + toEarth(s.q, Vec{v.ax(t).v, v.ay(t).v, v.az(t).v});
        }
        return s;
    }

private:
    State mounted(double t) const {
        // The model's clock: t less the time spent at rest so far.
        const Jet clock = Jet{t, 1.0, 0.0} - rests.integral(t);
        State s = model(clock.v);
        s.w = clock.d1 * s.w;
        s.acc = (clock.d1 * clock.d1) * s.acc + clock.d2 * s.vel;
        s.vel = clock.d1 * s.vel;
        s.q = sim::mul(s.q, mount);
        s.w = sim::toSensor(mount, s.w);
        return s;
    }
};

} // namespace battery
