// What a sensor reads from a battery motion: the condition (motion, field, sensor errors,
// timing) and the rows it produces, each with the true orientation at the row's time.
//
// Sampling: the sensor samples at its own times t_k (nominal period 1/rate, jittered when the
// condition says so). The gyroscope reads the mean rate over its interval [t_k-1, t_k], taken
// as the constant rate that carries the true orientation at t_k-1 to the one at t_k (so
// integrating noiseless readings gives back the truth exactly, and vibration above half the
// sample rate aliases through the interval's average). The accelerometer and magnetometer read
// the instantaneous values at t_k. A dropped sample is lost with its readings; the next row's
// period is the time since the last row delivered. A magnetometer slower than the gyroscope
// reads on every n-th sample; other rows carry a zero field (absent).
#pragma once

#include "motion.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace battery {

inline constexpr double gravity = 9.81;

enum class Kind { hand, spin, swing, walk, run, vehicle };
enum class Field { clean, strengthStep, dipole, hardIron, turning };

// White-noise levels: gyroscope (rad/s/sqrt(Hz)) and accelerometer (m/s^2/sqrt(Hz)) densities,
// scaled by the square root of the rate; the magnetometer in uT rms per reading.
struct Noise {
    double gyro, acc, mag;
};
inline constexpr Noise consumerNoise{5e-4, 3.5e-3, 0.5}; // 0.007 rad/s, 0.05 m/s^2 at 200 Hz
inline constexpr Noise goodNoise{1.5e-4, 1.2e-3, 0.25};
inline constexpr Noise lowNoise{5e-5, 4e-4, 0.1};

struct Condition {
    const char* name;
    const char* part; // "tune" or "holdout"
    double rate;      // Hz
    Kind kind;
    std::uint64_t seed;
    // The model's level: hand-held linear acceleration rms (m/s^2); spin and swing peak rate
    // (rad/s); gait vertical amplitude (m/s^2); vehicle acceleration (m/s^2).
    double level;
    Noise noise = consumerNoise;
    double dip = 60.0, strength = 50.0; // degrees, uT
    Field field = Field::clean;
    // strengthStep: fraction (+0.4: 40 % stronger from mid-run); dipole: moment (A m^2);
    // hardIron: growth (uT/s); turning: degrees about the vertical, for the middle fifth.
    double fieldLevel = 0.0;
    double bias = 0.0;       // constant gyroscope bias, deg/s (norm, random direction)
    double biasStep = 0.0;   // a further bias step at mid-run, deg/s (norm)
    double randomWalk = 0.0; // bias random walk, rad/s/sqrt(s) per axis
    double scale = 0.0;      // gyroscope scale error (fraction; +, -, + half on x, y, z)
    bool rests = false;      // 4-5 s still at the start and at 35 % and 70 % of the run
    double vibration = 0.0;  // vibration acceleration rms per axis, m/s^2 (0: none)
    double vibrationLow = 20.0, vibrationHigh = 80.0; // Hz
    double jitter = 0.0; // period varies uniformly within +-jitter (fraction)
    double drop = 0.0;   // fraction of samples dropped (a fifth of them in bursts of 5-10)
    int magEvery = 1;    // the magnetometer reads on every n-th sample
    double seconds = 90.0;
};

struct Row {
    double t;
    float period; // since the previous row (the first: the nominal period)
    float g[3], a[3], m[3];
    Quat truth;
    Vec bias; // the gyroscope's true bias, rad/s
};

// A row's reading as a vector.
inline Vec vec(const float (&v)[3]) {
    return {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
}

struct Recording {
    std::vector<Row> rows;
    double rate;
};

// The motion of a condition.
inline Motion motionOf(const Condition& c, Random& r, double seconds) {
    Motion m;
    switch (c.kind) {
    case Kind::hand:
        m.model = HandHeld(r, c.level);
        break;
    case Kind::spin:
        m.model = Spin(r, c.level, seconds);
        m.lever = {0.03, -0.02, 0.01};
        break;
    case Kind::swing:
        m.model = Swing(r, c.level, seconds);
        m.lever = {0.0, 0.0, -r.uniform(0.45, 0.65)};
        break;
    case Kind::walk:
    case Kind::run:
        m.model = Gait(r, c.level, c.kind == Kind::run, seconds);
        break;
    case Kind::vehicle:
        m.model = Vehicle(r, c.level, seconds);
        break;
    }
    if (c.kind != Kind::swing) {
        double axis[3];
        r.direction(axis);
        m.mount = sim::axisAngle({axis[0], axis[1], axis[2]}, r.uniform(0.0, pi));
    }
    if (c.rests) {
        const double length = std::max(2.5, std::min(5.0, 0.06 * seconds));
        for (double at : {0.0, 0.35, 0.7})
            m.rests.list.push_back({at == 0.0 ? -0.5 : at * seconds, length, 0.5, 1.0});
    }
    if (c.vibration > 0.0)
        m.vibration = Vibration(r, c.vibrationLow, c.vibrationHigh, c.vibration, 0.05);
    return m;
}

// The magnetic field a condition's sensor sees (Earth axes, uT) at position p and time t, and
// the sensor's own hard-iron offset (sensor axes).
struct FieldModel {
    Vec earth;
    Field kind;
    double level, seconds;
    Vec magnet{0.0, 0.0, 0.0}, moment{0.0, 0.0, 0.0}, offsetDirection{0.0, 0.0, 0.0};

    FieldModel(const Condition& c, Random& r, double seconds_)
        : earth{c.strength * std::cos(c.dip * deg), 0.0, -c.strength * std::sin(c.dip * deg)},
          kind(c.field), level(c.fieldLevel), seconds(seconds_) {
        double d[3];
        r.direction(d);
        moment = {c.fieldLevel * d[0], c.fieldLevel * d[1], c.fieldLevel * d[2]};
        const double a = r.uniform(0.0, 2.0 * pi);
        magnet = {0.3 * std::cos(a), 0.3 * std::sin(a), -0.05};
        r.direction(d);
        offsetDirection = {d[0], d[1], d[2]};
    }
    Vec at(const Vec& p, double t) const {
        switch (kind) {
        case Field::clean:
        case Field::hardIron:
            return earth;
        case Field::strengthStep:
            return (t >= 0.5 * seconds ? 1.0 + level : 1.0) * earth;
        case Field::turning: {
            const Pulse window{0.4 * seconds, 0.2 * seconds, 2.0};
            const double a = level * deg * window.at(t).v;
            return toEarth(sim::axisAngle(zAxis, a), earth);
        }
        case Field::dipole: {
            // The magnet is near from 35 % to 65 % of the run; 1e-7 T m/A = 0.1 uT m/A.
            const Pulse present{0.35 * seconds, 0.3 * seconds, 1.0};
            const Vec d = p - magnet;
            const double r = std::max(norm(d), 0.1);
            const Vec u = (1.0 / r) * d;
            const Vec b = (0.1 / (r * r * r)) * (3.0 * dot(moment, u) * u - moment);
            return earth + present.at(t).v * b;
        }
        }
        return earth;
    }
    Vec offset(double t) const {
        if (kind != Field::hardIron)
            return {0.0, 0.0, 0.0};
        return (level * std::max(0.0, t - 0.2 * seconds)) * offsetDirection;
    }
};

// The rows of a condition, durations times `scale`.
inline Recording generate(const Condition& c, double scale = 1.0) {
    const double seconds = c.seconds * scale, period = 1.0 / c.rate;
    Random r(c.seed);
    const Motion motion = motionOf(c, r, seconds);
    const FieldModel field(c, r, seconds);
    Random noise(c.seed ^ 0x5EED5EED5EEDull);

    double d[3];
    r.direction(d);
    const Vec bias0 = (c.bias * deg) * Vec{d[0], d[1], d[2]};
    r.direction(d);
    const Vec step = (c.biasStep * deg) * Vec{d[0], d[1], d[2]};
    const Vec scaleError{c.scale, -c.scale, 0.5 * c.scale};
    const double sg = c.noise.gyro * std::sqrt(c.rate), sa = c.noise.acc * std::sqrt(c.rate);

    Recording out{{}, c.rate};
    out.rows.reserve(static_cast<std::size_t>(seconds * c.rate * 1.3) + 2);
    Vec walk{0.0, 0.0, 0.0};
    double t = 0.0, lastRow = -period;
    State before = motion.at(0.0);
    int burst = 0;
    for (long k = 0; t <= seconds; ++k) {
        const double dt = k == 0 ? period : period * (1.0 + c.jitter * r.uniform(-1.0, 1.0));
        if (k > 0)
            t += dt;
        const State now = motion.at(t);
        const Vec rate =
            k == 0 ? now.w : (1.0 / dt) * rotationVector(sim::mul(sim::conj(before.q), now.q));
        before = now;
        const double rw = c.randomWalk * std::sqrt(dt);
        walk = walk + Vec{rw * noise.normal(), rw * noise.normal(), rw * noise.normal()};
        const Vec bias = bias0 + (t >= 0.5 * seconds ? step : Vec{0.0, 0.0, 0.0}) + walk;
        const Vec gyro{(1.0 + scaleError.x) * rate.x + bias.x + sg * noise.normal(),
                       (1.0 + scaleError.y) * rate.y + bias.y + sg * noise.normal(),
                       (1.0 + scaleError.z) * rate.z + bias.z + sg * noise.normal()};
        const Vec f = sim::toSensor(now.q, now.acc + Vec{0.0, 0.0, gravity});
        const Vec acc{f.x + sa * noise.normal(), f.y + sa * noise.normal(),
                      f.z + sa * noise.normal()};
        Vec mag{0.0, 0.0, 0.0};
        if (k % c.magEvery == 0) {
            const Vec b = sim::toSensor(now.q, field.at(now.pos, t)) + field.offset(t);
            const double sm = c.noise.mag;
            mag = {b.x + sm * noise.normal(), b.y + sm * noise.normal(), b.z + sm * noise.normal()};
        }
        // Dropped samples: single ones, and a fifth of them in bursts of 5-10.
        if (k > 0 && c.drop > 0.0) {
            if (burst > 0) {
                --burst;
                continue;
            }
            const double u = r.uniform();
            if (u < 0.8 * c.drop)
                continue;
            if (u < 0.8 * c.drop + 0.2 * c.drop / 7.5) {
                burst = 4 + static_cast<int>(r.uniform(0.0, 6.0));
                continue;
            }
        }
        auto f32 = [](double x) { return static_cast<float>(x); };
        out.rows.push_back({t,
                            f32(t - lastRow),
                            {f32(gyro.x), f32(gyro.y), f32(gyro.z)},
                            {f32(acc.x), f32(acc.y), f32(acc.z)},
                            {f32(mag.x), f32(mag.y), f32(mag.z)},
                            now.q,
                            bias});
        lastRow = t;
    }
    return out;
}

} // namespace battery
