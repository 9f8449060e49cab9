// Accuracy of the filter on simulated motion with known truth: 200 Hz, 120 s a run, 5 seeds,
// smooth random rotation reaching every orientation, sensor noise, and the disturbances real
// sensors meet (gyroscope bias, linear acceleration, magnetic disturbances). Prints a table of
// inclination and heading errors in degrees for quarvel::Filter, six- and nine-axis, started
// aligned with the first sample.
//
//   build/bench/quarvel_accuracy [--beta B] [--seconds S] [--seeds N]
//
// Inclination error: the angle between the true and the estimated direction of gravity in the
// sensor frame. Heading error: the estimate's error rotation about the vertical (the twist of
// q_est * conj(q_true) about Earth z). "drift" is the heading error at the end of the run.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using sim::Quat;
using sim::Vec;

constexpr double rate = 200.0;

struct Scenario {
    const char* name;
    bool bias, bursts, fieldCut, fieldEast;
};

struct Errors {
    double inclinationSquares = 0.0, headingSquares = 0.0, drift = 0.0;
    long samples = 0;
    double inclination() const {
        return std::sqrt(inclinationSquares / static_cast<double>(samples));
    }
    double heading() const { return std::sqrt(headingSquares / static_cast<double>(samples)); }
};

Vec add(const Vec& a, const Vec& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vec scale(const Vec& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}

double norm(const Vec& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// The rotation of e = q_est * conj(q_true) about Earth's vertical, radians in (-pi, pi].
double headingError(const Quat& truth, const Quat& estimate) {
    const Quat e = sim::mul(estimate, sim::conj(truth));
    double twist = 2.0 * std::atan2(e.z, e.w);
    if (twist > sim::pi)
        twist -= 2 * sim::pi;
    if (twist <= -sim::pi)
        twist += 2 * sim::pi;
    return twist;
}

// One run: truth, readings, and the filter's errors.
Errors run(const Scenario& sc, unsigned seed, double seconds, float beta, bool nine) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    // Body rate: three sinusoids per axis with random frequencies and phases, about 0.65 rad/s
    // (37 degrees/s) rms per axis.
    double freq[3][3], phase[3][3];
    for (auto& axis : freq)
        for (double& f : axis)
            f = 0.05 + 0.45 * uniform(rng);
    for (auto& axis : phase)
        for (double& p : axis)
            p = 2 * sim::pi * uniform(rng);
    auto bodyRate = [&](double t) {
        double w[3];
        for (int a = 0; a < 3; ++a) {
            w[a] = 0.0;
            for (int k = 0; k < 3; ++k)
                w[a] += 0.53 * std::sin(2 * sim::pi * freq[a][k] * t + phase[a][k]);
        }
        // Rest for 5 s every 30 s where the scenario has them.
        const bool rest = sc.bias && std::fmod(t, 30.0) >= 25.0;
        return rest ? Vec{0, 0, 0} : Vec{w[0], w[1], w[2]};
    };
    const Vec bias = sc.bias ? Vec{1 * sim::deg, 1 * sim::deg, 1 * sim::deg} : Vec{0, 0, 0};

    // Horizontal bursts of 5 m/s^2, 1-3 s long, 3-8 s apart.
    std::vector<std::pair<double, double>> bursts;
    std::vector<Vec> burstAcc;
    if (sc.bursts) {
        for (double t = 3.0 + 5.0 * uniform(rng); t < seconds; t += 3.0 + 5.0 * uniform(rng)) {
            const double length = 1.0 + 2.0 * uniform(rng), dir = 2 * sim::pi * uniform(rng);
            bursts.push_back({t, t + length});
            burstAcc.push_back({5.0 * std::cos(dir), 5.0 * std::sin(dir), 0.0});
            t += length;
        }
    }
    // A 20 uT disturbance from 40 to 50 s: at 148.8 degrees from the field, leaning east
    // (strength -31 %, heading turned), or toward east alone (-y: strength +8 %, dip -6.5
    // degrees, hard to tell from a true field).
    const Vec earth = sim::earthField();
    Vec disturbance{0, 0, 0};
    if (sc.fieldCut) {
        const Vec along = sim::unit(earth);
        const double c = 20.0 * std::cos(148.8 * sim::deg), s = 20.0 * std::sin(148.8 * sim::deg);
        disturbance = add(scale(along, c), Vec{0.0, -s, 0.0});
    } else if (sc.fieldEast) {
        disturbance = {0.0, -20.0, 0.0};
    }

    Quat truth =
        sim::fromYawPitchRoll(2 * sim::pi * uniform(rng), 0.5 * uniform(rng), uniform(rng));
    quarvel::Filter f;
    f.beta = beta;
    f.period = static_cast<float>(1.0 / rate);
    Errors err;
    const int steps = static_cast<int>(seconds * rate), substeps = 10;
    for (int i = 0; i < steps; ++i) {
        const double t = i / rate;
        // The truth over the sample, finely; the gyroscope reads the rate at the sample's end.
        for (int k = 1; k <= substeps; ++k) {
            const Vec w = bodyRate(t + (k - 0.5) / (rate * substeps));
            const double speed = norm(w);
            if (speed > 0)
                truth = sim::mul(truth, sim::axisAngle(w, speed / (rate * substeps)));
        }
        const double now = t + 1.0 / rate;
        Vec linear{0, 0, 0};
        for (std::size_t b = 0; b < bursts.size(); ++b) {
            if (now >= bursts[b].first && now < bursts[b].second)
                linear = burstAcc[b];
        }
        const bool disturbed = now >= 40.0 && now < 50.0;
        const Vec w = bodyRate(now);
        const Vec acc = sim::toSensor(truth, add(linear, {0, 0, sim::gravity}));
        const Vec mag = sim::toSensor(truth, disturbed ? add(earth, disturbance) : earth);
        const float g[3] = {static_cast<float>(w.x + bias.x + 0.005 * gauss(rng)),
                            static_cast<float>(w.y + bias.y + 0.005 * gauss(rng)),
                            static_cast<float>(w.z + bias.z + 0.005 * gauss(rng))};
        const float a[3] = {static_cast<float>(acc.x + 0.05 * gauss(rng)),
                            static_cast<float>(acc.y + 0.05 * gauss(rng)),
                            static_cast<float>(acc.z + 0.05 * gauss(rng))};
        const float m[3] = {static_cast<float>(mag.x + 0.5 * gauss(rng)),
                            static_cast<float>(mag.y + 0.5 * gauss(rng)),
                            static_cast<float>(mag.z + 0.5 * gauss(rng))};
        if (i == 0) {
            f.q = nine ? quarvel::alignedOrientation(a[0], a[1], a[2], m[0], m[1], m[2])
                       : quarvel::alignedOrientation(a[0], a[1], a[2]);
            if (!nine) {
                // Heading cannot be known six-axis: start it true, so that drift is the error.
                const Quat start = sim::fromFilter(f.q);
                const double twist = headingError(truth, start);
                const Quat fixed = sim::mul(sim::axisAngle({0, 0, 1}, -twist), start);
                f.q = {static_cast<float>(fixed.w), static_cast<float>(fixed.x),
                       static_cast<float>(fixed.y), static_cast<float>(fixed.z)};
            }
        }
        if (nine) {
            f.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        } else {
            f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        }
        const Quat estimate = sim::fromFilter(f.q);
        const double tilt =
            sim::angleBetween(sim::toSensor(truth, {0, 0, 1}), sim::toSensor(estimate, {0, 0, 1}));
        const double heading = headingError(truth, estimate);
        err.inclinationSquares += tilt * tilt;
        err.headingSquares += heading * heading;
        err.drift = std::fabs(heading);
        ++err.samples;
    }
    return err;
}

} // namespace

int main(int argc, char** argv) {
    float beta = 0.1f;
    double seconds = 120.0;
    unsigned seeds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--beta") == 0)
            beta = std::strtof(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--seeds") == 0)
            seeds = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    const Scenario scenarios[] = {
        {"clean", false, false, false, false},
        {"gyroscope bias 1 deg/s each axis, 5 s rest every 30 s", true, false, false, false},
        {"bursts of 5 m/s^2 horizontal acceleration", false, true, false, false},
        {"20 uT field disturbance, strength -31 %, 10 s", false, false, true, false},
        {"20 uT field disturbance toward east, 10 s", false, false, false, true},
        {"all of the above", true, true, true, false},
    };
    std::printf("quarvel::Filter, beta %g, %g Hz, %g s, %u seeds; RMS errors in degrees\n\n",
                static_cast<double>(beta), rate, seconds, seeds);
    std::printf("| scenario | six-axis inclination | six-axis heading drift | nine-axis "
                "inclination | nine-axis heading |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    for (const Scenario& sc : scenarios) {
        double six = 0, drift = 0, nineIncl = 0, nineHead = 0;
        for (unsigned s = 0; s < seeds; ++s) {
            const Errors a = run(sc, 1000 + s, seconds, beta, false);
            const Errors b = run(sc, 1000 + s, seconds, beta, true);
            six += a.inclination();
            drift += a.drift;
            nineIncl += b.inclination();
            nineHead += b.heading();
        }
        const double n = seeds, d = 1.0 / sim::deg;
        std::printf("| %s | %.2f | %.1f | %.2f | %.2f |\n", sc.name, six / n * d, drift / n * d,
                    nineIncl / n * d, nineHead / n * d);
    }
    return 0;
}
