// Simulated motion with known truth and the disturbances real sensors meet: 200 Hz, a smooth
// random rotation reaching every orientation (three sinusoids per axis, about 37 degrees/s rms),
// sensor noise (gyroscope 0.005 rad/s, accelerometer 0.05 m/s^2, magnetometer 0.5 uT rms), the
// Earth's field 50 uT at 60 degrees dip. Scenarios add a gyroscope bias with rests, bursts of
// linear acceleration and magnetic disturbances. Shared by bench/accuracy.cpp (the full table)
// and the tests (short runs with bounds).
//
// Errors in radians: inclination is the angle between the true and the estimated direction of
// gravity in the sensor frame; heading is the estimate's error rotation about Earth's vertical
// (the twist of q_est * conj(q_true) about z); drift is the change of the heading error from
// the first sample to the last.
#pragma once

#include "sim.h"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace sim {

struct Scenario {
    const char* name;
    bool bias = false, bursts = false, fieldCut = false, fieldEast = false;
};

// The table's rows.
inline const Scenario scenarios[] = {
    {"clean"},
    {"gyroscope bias 1 deg/s each axis, 5 s rest every 30 s", true},
    {"bursts of 5 m/s^2 horizontal acceleration", false, true},
    {"20 uT field disturbance, strength -31 %, 10 s", false, false, true},
    {"20 uT field disturbance toward east, 10 s", false, false, false, true},
    {"all of the above", true, true, true},
};

struct Errors {
    double inclinationSquares = 0.0, headingSquares = 0.0, firstHeading = 0.0, lastHeading = 0.0;
    long samples = 0;
    double inclination() const {
        return std::sqrt(inclinationSquares / static_cast<double>(samples));
    }
    double heading() const { return std::sqrt(headingSquares / static_cast<double>(samples)); }
    double drift() const {
        double d = lastHeading - firstHeading;
        d -= 2 * pi * std::round(d / (2 * pi));
        return std::fabs(d);
    }
};

// One sample's readings, as a sensor delivers them (float), and the true orientation at the
// sample's time.
struct Sample {
    float g[3], a[3], m[3];
    Quat truth;
    Vec linear; // the acceleration applied, Earth frame, m/s^2
};

inline Vec add(const Vec& a, const Vec& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

inline Vec scale(const Vec& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}

inline double norm(const Vec& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// The rotation of e = q_est * conj(q_true) about Earth's vertical, radians in (-pi, pi].
inline double headingError(const Quat& truth, const Quat& estimate) {
    const Quat e = mul(estimate, conj(truth));
    double twist = 2.0 * std::atan2(e.z, e.w);
    if (twist > pi)
        twist -= 2 * pi;
    if (twist <= -pi)
        twist += 2 * pi;
    return twist;
}

// The readings of one run, sample after sample.
class Motion {
public:
    static constexpr double rate = 200.0;

    Motion(const Scenario& sc, unsigned seed, double seconds) : sc_(sc), rng_(seed) {
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (auto& axis : freq_)
            for (double& f : axis)
                f = 0.05 + 0.45 * uniform(rng_);
        for (auto& axis : phase_)
            for (double& p : axis)
                p = 2 * pi * uniform(rng_);
        if (sc.bias)
            bias_ = {1 * deg, 1 * deg, 1 * deg};
        // Horizontal bursts of 5 m/s^2, 1-3 s long, 3-8 s apart.
        if (sc.bursts) {
            for (double t = 3.0 + 5.0 * uniform(rng_); t < seconds;
                 t += 3.0 + 5.0 * uniform(rng_)) {
                const double length = 1.0 + 2.0 * uniform(rng_), dir = 2 * pi * uniform(rng_);
                bursts_.push_back({t, t + length});
                burstAcc_.push_back({5.0 * std::cos(dir), 5.0 * std::sin(dir), 0.0});
                t += length;
            }
        }
        // A 20 uT disturbance from 40 to 50 s: at 148.8 degrees from the field, leaning east
        // (strength -31 %, heading turned), or toward east alone (-y: strength +8 %, dip -6.5
        // degrees, hard to tell from a true field).
        if (sc.fieldCut) {
            const Vec along = unit(earth_);
            const double c = 20.0 * std::cos(148.8 * deg), s = 20.0 * std::sin(148.8 * deg);
            disturbance_ = add(scale(along, c), Vec{0.0, -s, 0.0});
        } else if (sc.fieldEast) {
            disturbance_ = {0.0, -20.0, 0.0};
        }
        truth_ = fromYawPitchRoll(2 * pi * uniform(rng_), 0.5 * uniform(rng_), uniform(rng_));
    }

    // The next sample: the truth over the sample, finely; the gyroscope reads the rate at the
    // sample's end.
    Sample next() {
        const double t = static_cast<double>(step_++) / rate;
        constexpr int substeps = 10;
        for (int k = 1; k <= substeps; ++k) {
            const Vec w = bodyRate(t + (k - 0.5) / (rate * substeps));
            const double speed = norm(w);
            if (speed > 0)
                truth_ = mul(truth_, axisAngle(w, speed / (rate * substeps)));
        }
        const double now = t + 1.0 / rate;
        Vec linear{0, 0, 0};
        for (std::size_t b = 0; b < bursts_.size(); ++b) {
            if (now >= bursts_[b].first && now < bursts_[b].second)
                linear = burstAcc_[b];
        }
        const bool disturbed = now >= 40.0 && now < 50.0;
        const Vec w = bodyRate(now);
        const Vec acc = toSensor(truth_, add(linear, {0, 0, gravity}));
        const Vec mag = toSensor(truth_, disturbed ? add(earth_, disturbance_) : earth_);
        Sample s;
        s.g[0] = static_cast<float>(w.x + bias_.x + 0.005 * gauss_(rng_));
        s.g[1] = static_cast<float>(w.y + bias_.y + 0.005 * gauss_(rng_));
        s.g[2] = static_cast<float>(w.z + bias_.z + 0.005 * gauss_(rng_));
        s.a[0] = static_cast<float>(acc.x + 0.05 * gauss_(rng_));
        s.a[1] = static_cast<float>(acc.y + 0.05 * gauss_(rng_));
        s.a[2] = static_cast<float>(acc.z + 0.05 * gauss_(rng_));
        s.m[0] = static_cast<float>(mag.x + 0.5 * gauss_(rng_));
        s.m[1] = static_cast<float>(mag.y + 0.5 * gauss_(rng_));
        s.m[2] = static_cast<float>(mag.z + 0.5 * gauss_(rng_));
        s.truth = truth_;
        s.linear = linear;
        return s;
    }

private:
    // Body rate: three sinusoids per axis, about 0.65 rad/s rms per axis; zero during the
    // scenario's rests (5 s every 30 s).
    Vec bodyRate(double t) const {
        if (sc_.bias && std::fmod(t, 30.0) >= 25.0)
            return {0, 0, 0};
        double w[3];
        for (int a = 0; a < 3; ++a) {
            w[a] = 0.0;
            for (int k = 0; k < 3; ++k)
                w[a] += 0.53 * std::sin(2 * pi * freq_[a][k] * t + phase_[a][k]);
        }
        return {w[0], w[1], w[2]};
    }

    Scenario sc_;
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
    double freq_[3][3], phase_[3][3];
    Vec bias_{0, 0, 0}, disturbance_{0, 0, 0};
    Vec earth_ = earthField();
    std::vector<std::pair<double, double>> bursts_;
    std::vector<Vec> burstAcc_;
    Quat truth_;
    long step_ = 0;
};

// One run of an estimator: update(sample, first) returns its orientation after the sample.
template <class Update>
Errors run(const Scenario& sc, unsigned seed, double seconds, Update&& update) {
    Motion motion(sc, seed, seconds);
    Errors err;
    const long steps = static_cast<long>(seconds * Motion::rate);
    for (long i = 0; i < steps; ++i) {
        const Sample s = motion.next();
        const Quat estimate = update(s, i == 0);
        const double tilt =
            angleBetween(toSensor(s.truth, {0, 0, 1}), toSensor(estimate, {0, 0, 1}));
        const double heading = headingError(s.truth, estimate);
        err.inclinationSquares += tilt * tilt;
        err.headingSquares += heading * heading;
        if (i == 0)
            err.firstHeading = heading;
        err.lastHeading = heading;
        ++err.samples;
    }
    return err;
}

} // namespace sim
