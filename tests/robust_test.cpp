// The robust layer: with every feature off it is the plain filter, bit for bit; with its
// defaults it meets its accuracy bounds on simulated motion with known truth, tells what it
// did, survives any reading, and keeps or restores its bias estimate.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"
#include "data/mixed_samples.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using quarvel::Filter;
using quarvel::RobustFilter;
using quarvel::RobustStatus;

bool sameBits(const quarvel::Quaternion& a, const quarvel::Quaternion& b) {
    return std::bit_cast<std::uint32_t>(a.q0) == std::bit_cast<std::uint32_t>(b.q0)
           && std::bit_cast<std::uint32_t>(a.q1) == std::bit_cast<std::uint32_t>(b.q1)
           && std::bit_cast<std::uint32_t>(a.q2) == std::bit_cast<std::uint32_t>(b.q2)
           && std::bit_cast<std::uint32_t>(a.q3) == std::bit_cast<std::uint32_t>(b.q3);
}

bool finiteUnit(const quarvel::Quaternion& q) {
    const double w = static_cast<double>(q.q0), x = static_cast<double>(q.q1),
                 y = static_cast<double>(q.q2), z = static_cast<double>(q.q3);
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    // The layer composes its parts in single precision: within a few units in the fifth place.
    return std::isfinite(n) && std::fabs(n - 1.0) < 1e-4;
}

RobustStatus apply(RobustFilter& f, const sim::Sample& s, bool nine) {
    return nine ? f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2])
                : f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
}

// A vehicle, level, that turns at 0.1 rad/s for `length` seconds from t = 10 s with 3 m/s^2 of
// centripetal acceleration along the sensor's y axis, and goes straight on before and after.
struct LongTurn {
    double length;
    static constexpr double yawRate = 0.1;

    bool turning(double t) const { return t >= 10.0 && t < 10.0 + length; }

    // The sample at time t; `field` the field the magnetometer reads, in Earth axes.
    sim::Sample at(double t, const sim::Vec& field = sim::earthField()) const {
        const double yaw = yawRate * std::clamp(t - 10.0, 0.0, length);
        const sim::Quat truth = sim::axisAngle({0, 0, 1}, yaw);
        const sim::Reading r = sim::readingAt(truth);
        const sim::Vec m = sim::toSensor(truth, field);
        const bool on = turning(t);
        return {{0.0f, 0.0f, on ? static_cast<float>(yawRate) : 0.0f},
                {r.ax, r.ay + (on ? 3.0f : 0.0f), r.az},
                {static_cast<float>(m.x), static_cast<float>(m.y), static_cast<float>(m.z)},
                truth,
                on ? sim::Vec{-3.0 * std::sin(yaw), 3.0 * std::cos(yaw), 0.0} : sim::Vec{0, 0, 0}};
    }
};

// Every feature off: the plain filter's bits and results, through the mixed table (absent
// readings of either sign, six- and nine-axis), readings no sensor should give, and a period
// and gain changed on the way.
TEST(Robust, EveryFeatureOffIsThePlainFilter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    RobustFilter robust(RobustFilter::Settings::off());
    Filter plain;
    EXPECT_EQ(robust.settings.beta, plain.beta);
    EXPECT_EQ(robust.filter.period, plain.period);
    int step = 0;
    for (int round = 0; round < 4; ++round) {
        for (const quarvel_sample& s : quarvel_mixed_samples) {
            float g[3] = {s.g[0], s.g[1], s.g[2]}, a[3] = {s.a[0], s.a[1], s.a[2]};
            float m[3] = {s.m[0], s.m[1], s.m[2]};
            switch (++step % 17) {
            case 3:
                a[1] = nan;
                break;
            case 7:
                m[2] = inf;
                break;
            case 11:
                g[0] = -inf;
                break;
            case 13:
                a[0] = 3e19f;
                break;
            default:
                break;
            }
            if (round == 2) {
                robust.filter.period = plain.period = 0.01f;
                robust.settings.beta = plain.beta = 0.5f;
            }
            const bool nine = s.axes == 9;
            const RobustStatus r =
                nine ? robust.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2])
                     : robust.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
            const quarvel::UpdateResult p =
                nine ? plain.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2])
                     : plain.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
            ASSERT_TRUE(sameBits(robust.filter.q, plain.q)) << "step " << step;
            ASSERT_EQ(r.result, p) << "step " << step;
            ASSERT_EQ(r.flags, 0) << "step " << step;
        }
    }
}

// The defaults on the simulation (120 s, 5 seeds, the same runs as bench/accuracy.cpp): every
// bound is what the layer promises in docs/accuracy.md, in degrees, mean over the seeds.
struct Bound {
    int scenario;
    bool nine;
    double inclination, heading, drift; // negative: not bounded
};

class RobustAccuracy : public ::testing::TestWithParam<Bound> {};

TEST_P(RobustAccuracy, MeetsItsBounds) {
    const Bound b = GetParam();
    const sim::Scenario& sc = sim::scenarios[b.scenario];
    double inclination = 0, heading = 0, drift = 0;
    constexpr unsigned seeds = 5;
    for (unsigned seed = 1000; seed < 1000 + seeds; ++seed) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
        const sim::Errors e = sim::run(sc, seed, 120.0, [&](const sim::Sample& s, bool) {
            apply(f, s, b.nine);
            return sim::fromFilter(f.filter.q);
        });
        inclination += e.inclination() / sim::deg / seeds;
        heading += e.heading() / sim::deg / seeds;
        drift += e.drift() / sim::deg / seeds;
    }
    if (b.inclination >= 0) {
        EXPECT_LE(inclination, b.inclination) << sc.name;
    }
    if (b.heading >= 0) {
        EXPECT_LE(heading, b.heading) << sc.name;
    }
    if (b.drift >= 0) {
        EXPECT_LE(drift, b.drift) << sc.name;
    }
}

// Issue 15's goals where the layer meets them; where it does not (the clean inclination and
// the field disturbances' that equal it, the bias run's six-axis drift, all together's six-axis
// inclination: see docs/accuracy.md), what it reaches.
INSTANTIATE_TEST_SUITE_P(Scenarios, RobustAccuracy,
                         ::testing::Values(Bound{0, false, 0.16, -1, 0.6}, // clean
                                           Bound{0, true, 0.16, 0.2, -1},
                                           Bound{1, false, 0.3, -1, 14.0}, // bias and rests
                                           Bound{1, true, 0.5, 1.5, -1},
                                           Bound{2, false, 1.5, -1, -1}, // acceleration bursts
                                           Bound{2, true, 1.5, 0.5, -1},
                                           Bound{3, true, 0.16, 0.5, -1}, // field cut by 31 %
                                           Bound{4, true, 0.16, 0.5, -1}, // field toward east
                                           Bound{5, false, 2.8, -1, -1},  // all together
                                           Bound{5, true, 2.8, 5.0, -1}));

// A tumble (the clean scenario: every orientation, no rest) read by a gyroscope with a known
// bias, nine-axis: the trusted field's heading measures the bias about the vertical, and the
// vertical moves through every sensor axis, so the whole bias is learned in motion. After 120 s
// the estimate's error is at most 0.85 of the bias on every seed and 0.7 of it on average
// (without that measurement it stays above 0.9).
TEST(Robust, TumbleLearnsTheBiasFromTheField) {
    const double truth[3] = {0.5 * sim::deg, -1.0 * sim::deg, 0.8 * sim::deg};
    const double size = std::sqrt(truth[0] * truth[0] + truth[1] * truth[1] + truth[2] * truth[2]);
    constexpr unsigned seeds = 5;
    double sum = 0.0;
    for (unsigned seed = 1000; seed < 1000 + seeds; ++seed) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
        sim::Motion motion(sim::scenarios[0], seed, 120.0);
        for (long i = 0; i < 24000; ++i) {
            sim::Sample s = motion.next();
            for (int k = 0; k < 3; ++k)
                s.g[k] = static_cast<float>(static_cast<double>(s.g[k]) + truth[k]);
            apply(f, s, true);
        }
        const quarvel::Vector3 b = f.bias();
        const double ex = static_cast<double>(b.x) - truth[0],
                     ey = static_cast<double>(b.y) - truth[1],
                     ez = static_cast<double>(b.z) - truth[2];
        const double error = std::sqrt(ex * ex + ey * ey + ez * ez);
        EXPECT_LE(error, 0.85 * size) << "seed " << seed;
        sum += error / seeds;
    }
    EXPECT_LE(sum, 0.7 * size);
}

// The flags say what happened when it happened: rest during the rests, the accelerometer
// rejected in bursts, the field rejected while disturbed; hardly ever otherwise.
TEST(Robust, FlagsFollowTheDisturbances) {
    struct Case {
        int scenario;
        RobustStatus::Flag flag;
        double from, to; // the seconds the disturbance lasts within each period (or once)
        double period;
        double inside, outside; // fraction of samples flagged: at least inside, at most outside
    };
    const Case cases[] = {
        {1, RobustStatus::rest, 25.0, 30.0, 30.0, 0.5, 0.002},
        {3, RobustStatus::magnetometerRejected, 40.0, 50.0, 1e9, 0.95, 0.002},
        {4, RobustStatus::magnetometerRejected, 40.0, 50.0, 1e9, 0.9, 0.002},
    };
    for (const Case& c : cases) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
        sim::Motion motion(sim::scenarios[c.scenario], 1000, 120.0);
        long in = 0, inFlagged = 0, out = 0, outFlagged = 0;
        for (long i = 0; i < 24000; ++i) {
            const RobustStatus r = apply(f, motion.next(), true);
            const double t = std::fmod(static_cast<double>(i + 1) / sim::Motion::rate, c.period);
            const bool inside = t >= c.from && t < c.to;
            (inside ? in : out) += 1;
            (inside ? inFlagged : outFlagged) += r.has(c.flag) ? 1 : 0;
        }
        EXPECT_GE(static_cast<double>(inFlagged) / static_cast<double>(in), c.inside)
            << sim::scenarios[c.scenario].name;
        EXPECT_LE(static_cast<double>(outFlagged) / static_cast<double>(out), c.outside)
            << sim::scenarios[c.scenario].name;
    }
}

// In bursts, the accelerometer is rejected while (and only while) it reads more than gravity
// (but for samples taken while the sensor turns fast, when the lever arm reads so too).
TEST(Robust, BurstsAreRejected) {
    RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
    sim::Motion motion(sim::scenarios[2], 1000, 120.0);
    long burst = 0, burstRejected = 0, calm = 0, calmRejected = 0;
    for (long i = 0; i < 24000; ++i) {
        const sim::Sample s = motion.next();
        const RobustStatus r = apply(f, s, false);
        const double x = static_cast<double>(s.a[0]), y = static_cast<double>(s.a[1]),
                     z = static_cast<double>(s.a[2]);
        const double n = std::sqrt(x * x + y * y + z * z);
        const bool inBurst = n > 10.5; // 5 m/s^2 sideways reads 11.0
        (inBurst ? burst : calm) += 1;
        (inBurst ? burstRejected : calmRejected) += r.has(RobustStatus::accelerometerRejected);
    }
    ASSERT_GT(burst, 2000);
    EXPECT_GE(static_cast<double>(burstRejected) / static_cast<double>(burst), 0.95);
    EXPECT_LE(static_cast<double>(calmRejected) / static_cast<double>(calm), 0.02);
}

// A wrong estimate (here written over the quaternion, in motion) cannot lock itself in: the
// accelerometer is hardly rejected afterwards and the estimate comes back.
TEST(Robust, RejectionDoesNotLockIn) {
    for (const double error : {2.0, 25.0}) {
        for (const bool nine : {false, true}) {
            RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
            sim::Motion motion(sim::scenarios[0], 1000, 60.0);
            long rejected = 0;
            double tilt = 0;
            for (long i = 0; i < 12000; ++i) {
                if (i == 4000) {
                    const sim::Quat q = sim::mul(sim::axisAngle({1, 1, 0}, error * sim::deg),
                                                 sim::fromFilter(f.filter.q));
                    f.filter.q = {static_cast<float>(q.w), static_cast<float>(q.x),
                                  static_cast<float>(q.y), static_cast<float>(q.z)};
                }
                const sim::Sample s = motion.next();
                const RobustStatus r = apply(f, s, nine);
                rejected += i >= 4000 && r.has(RobustStatus::accelerometerRejected);
                tilt = sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                         sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
                if (i == 6000) { // 10 s after
                    EXPECT_LT(tilt, 0.5 * sim::deg)
                        << error << (nine ? " nine-axis" : " six-axis") << " " << tilt / sim::deg;
                }
            }
            EXPECT_LT(rejected, 400) << error;
            EXPECT_LT(tilt, 0.5 * sim::deg) << error;
        }
    }
}

// A long turn of a vehicle (3 m/s^2 sideways for 60 s, then straight on) bends the low-passed
// gravity, but the bias learns nothing from it, and the tilt comes back once it is over.
TEST(Robust, BiasCannotRunAwayOnADisturbedAccelerometer) {
    const LongTurn turn{60.0};
    for (const bool nine : {false, true}) {
        RobustFilter f(RobustFilter::Settings{}, 0.01f);
        float largest = 0.0f;
        double tilt = 0;
        for (int i = 0; i < 12000; ++i) {
            const sim::Sample s = turn.at(i * 0.01);
            apply(f, s, nine);
            const quarvel::Vector3 b = f.bias();
            largest = std::max({largest, std::fabs(b.x), std::fabs(b.y), std::fabs(b.z)});
            tilt = sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                     sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
        }
        EXPECT_LT(largest, static_cast<float>(0.1 * sim::deg)) << (nine ? "nine-axis" : "six-axis");
        EXPECT_LT(tilt, 0.5 * sim::deg) << (nine ? "nine-axis" : "six-axis");
    }
}

// A vehicle's long turn (3 m/s^2 sideways for 40 s, the heading turning at 0.1 rad/s): the
// accelerometer alone bends the tilt by up to atan(3 / 9.81), about the vehicle's forward
// axis; nine-axis, the field's dip holds the part of it across the field. A field that turns
// by 30 degrees about the vertical meanwhile, its strength and dip unchanged, is still
// rejected: its heading departs from the estimate's while the tilt is in doubt.
TEST(Robust, FieldDipHoldsTheTiltInALongTurn) {
    const LongTurn turn{40.0};
    const sim::Vec turnedField =
        sim::toSensor(sim::conj(sim::axisAngle({0, 0, 1}, 30 * sim::deg)), sim::earthField());
    double meanTilt[2] = {0, 0};
    long turnedRejected = 0;
    for (const bool turnField : {false, true}) {
        for (const bool nine : {false, true}) {
            RobustFilter f(RobustFilter::Settings{}, 0.01f);
            double sum = 0;
            long n = 0;
            for (int i = 0; i < 6000; ++i) {
                const double t = i * 0.01;
                const bool fieldTurned = turnField && t >= 30.0 && t < 40.0;
                const sim::Sample s = fieldTurned ? turn.at(t, turnedField) : turn.at(t);
                const RobustStatus status = apply(f, s, nine);
                if (nine && fieldTurned && t >= 31.0)
                    turnedRejected += status.has(RobustStatus::magnetometerRejected);
                if (!turnField && turn.turning(t) && t >= 20.0) {
                    sum += sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                             sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
                    ++n;
                }
            }
            if (!turnField)
                meanTilt[nine] = sum / static_cast<double>(n);
        }
    }
    EXPECT_GT(meanTilt[0], 14.0 * sim::deg);
    EXPECT_LT(meanTilt[1], meanTilt[0] - 1.0 * sim::deg)
        << meanTilt[1] / sim::deg << " against " << meanTilt[0] / sim::deg;
    EXPECT_GT(turnedRejected, 850) << "of 900 readings with the field turned";
}

// Rest ends as soon as the motion starts (here a turn speeding up at 2 rad/s^2): the flag is
// off before the rate reaches 0.04 rad/s, and the bias keeps what the rest measured. At 200 Hz
// and at 512 Hz, where rest is judged on every other sample.
TEST(Robust, RestEndsWhenMotionStarts) {
    for (const int rate : {100, 200, 512}) {
        const float dt = 1.0f / static_cast<float>(rate);
        RobustFilter f(RobustFilter::Settings{}, dt);
        const sim::Reading r = sim::readingAt(sim::Pose{20, 10, -5}.quat());
        const float bias = 0.01f;
        bool rested = false;
        for (int i = 0; i < 5 * rate; ++i)
            rested |=
                f.update(bias, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz).has(RobustStatus::rest);
        ASSERT_TRUE(rested) << rate;
        for (int i = 1; i < rate; ++i) {
            const float w = 2.0f * dt * static_cast<float>(i);
            const RobustStatus s = f.update(bias, 0, w, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
            if (w >= 0.04f) {
                ASSERT_FALSE(s.has(RobustStatus::rest)) << rate << " Hz, rate " << w;
            }
        }
        EXPECT_NEAR(f.bias().x, bias, 1e-4) << rate;
        EXPECT_NEAR(f.bias().z, 0.0f, 1e-4) << rate;
    }
}

// Rest begins soon after restSeconds once the motion stops, at every rate: a turn about the
// vertical at 1 rad/s for 3 s, then stillness. In motion rest is judged on every other sample
// at 100 and 200 Hz, on every fourth at 512 and 1000 Hz: those find it no later than 200 Hz
// does.
TEST(Robust, RestBeginsWhenMotionStops) {
    double first[4] = {0, 0, 0, 0};
    const int rates[4] = {100, 200, 512, 1000};
    for (int n = 0; n < 4; ++n) {
        const int rate = rates[n];
        const float dt = 1.0f / static_cast<float>(rate);
        RobustFilter f(RobustFilter::Settings{}, dt);
        const float bias = 0.005f;
        for (int i = 0; i < 3 * rate; ++i)
            ASSERT_FALSE(f.updateIMU(bias, 0, 1.0f, 0, 0, 9.81f).has(RobustStatus::rest)) << rate;
        for (int i = 1; i <= 3 * rate && first[n] == 0; ++i)
            if (f.updateIMU(bias, 0, 0, 0, 0, 9.81f).has(RobustStatus::rest))
                first[n] = static_cast<double>(i) / rate;
        EXPECT_GT(first[n], static_cast<double>(f.settings.restSeconds)) << rate;
        EXPECT_LT(first[n], static_cast<double>(f.settings.restSeconds) + 0.25) << rate;
    }
    for (int n = 2; n < 4; ++n)
        EXPECT_LE(first[n], first[1] + 0.005) << rates[n] << " Hz against 200 Hz";
}

// A field change that persists becomes the new reference: rejected for the timeout, then used.
TEST(Robust, PersistentFieldChangeBecomesTheReference) {
    RobustFilter f(RobustFilter::Settings{}, 0.005f);
    const sim::Quat truth = sim::Pose{-60, 5, 15}.quat();
    const sim::Reading r = sim::readingAt(truth);
    const sim::Vec shifted = sim::toSensor(truth, sim::Vec{25.0, 0.0, -30.0}); // weaker, shallower
    const float mx = static_cast<float>(shifted.x), my = static_cast<float>(shifted.y),
                mz = static_cast<float>(shifted.z);
    for (int i = 0; i < 1000; ++i)
        f.update(0, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
    long rejected = 0;
    RobustStatus last{};
    const float timeout = f.settings.magNewFieldSeconds;
    for (int i = 0; i < static_cast<int>(2 * timeout / 0.005f); ++i) {
        last = f.update(0, 0, 0, r.ax, r.ay, r.az, mx, my, mz);
        rejected += last.has(RobustStatus::magnetometerRejected);
    }
    EXPECT_NEAR(static_cast<double>(rejected) * 0.005, static_cast<double>(timeout), 0.1);
    EXPECT_FALSE(last.has(RobustStatus::magnetometerRejected));
    EXPECT_EQ(last.result, quarvel::UpdateResult::nineAxis);
}

// The bias learned at rest is the gyroscope's, and a saved one restored at start-up removes
// the drift before the first rest.
TEST(Robust, BiasIsLearnedAtRestAndCanBeRestored) {
    const float bias[3] = {0.02f, -0.015f, 0.01f};
    // At 100 and 200 Hz, where rest is judged on every sample while it may begin or lasts, and
    // at 512 Hz where on every other sample.
    for (const int rate : {100, 200, 512}) {
        RobustFilter f(RobustFilter::Settings{}, 1.0f / static_cast<float>(rate));
        const sim::Reading r = sim::readingAt(sim::Pose{10, 20, 30}.quat());
        bool rest = false;
        for (int i = 0; i < 10 * rate; ++i)
            rest |= f.update(bias[0], bias[1], bias[2], r.ax, r.ay, r.az, r.mx, r.my, r.mz)
                        .has(RobustStatus::rest);
        EXPECT_TRUE(rest) << rate;
        const quarvel::Vector3 learned = f.bias();
        EXPECT_NEAR(learned.x, bias[0], 2e-4) << rate;
        EXPECT_NEAR(learned.y, bias[1], 2e-4) << rate;
        EXPECT_NEAR(learned.z, bias[2], 2e-4) << rate;
    }

    // Six-axis heading drift over the first 25 s of the bias scenario (before its first rest),
    // with and without it, mean of 5 runs.
    auto drift = [](bool restore) {
        double sum = 0;
        for (unsigned seed = 1000; seed < 1005; ++seed) {
            RobustFilter g(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
            if (restore)
                g.setBias({static_cast<float>(sim::deg), static_cast<float>(sim::deg),
                           static_cast<float>(sim::deg)});
            sum += sim::run(sim::scenarios[1], seed, 25.0, [&](const sim::Sample& s, bool) {
                       apply(g, s, false);
                       return sim::fromFilter(g.filter.q);
                   }).drift();
        }
        return sum / 5 / sim::deg;
    };
    EXPECT_LT(drift(true), 0.5);
    EXPECT_GT(drift(false), 1.0);
}

// No reading, however broken, corrupts the state: the quaternion stays unit and finite, the
// bias finite, and good readings afterwards bring back the accuracy.
TEST(Robust, BrokenReadingsCorruptNothing) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::max(),
                         3e19f,
                         1e19f,
                         -1e15f,
                         1e-30f};
    for (const bool nine : {false, true}) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
        sim::Motion motion(sim::scenarios[1], 1000, 120.0);
        double lastTilt = 0;
        for (long i = 0; i < 24000; ++i) {
            sim::Sample s = motion.next();
            if (i < 12000 && i % 7 == 3) {
                float* values[9] = {&s.g[0], &s.g[1], &s.g[2], &s.a[0], &s.a[1],
                                    &s.a[2], &s.m[0], &s.m[1], &s.m[2]};
                *values[(i / 7) % 9] = bad[static_cast<std::size_t>(i / 63) % std::size(bad)];
            }
            apply(f, s, nine);
            ASSERT_TRUE(finiteUnit(f.filter.q)) << "sample " << i;
            const quarvel::Vector3 b = f.bias();
            ASSERT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.z));
            lastTilt = sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                         sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
        }
        EXPECT_LT(lastTilt, 1.0 * sim::deg) << (nine ? "nine-axis" : "six-axis");
    }
}

// Whole readings absent or broken, and periods no clock should give, for 2 s in motion: every
// sample keeps the state finite and unit, and the estimate comes back afterwards.
TEST(Robust, NoReadingOrPeriodMakesItNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    struct Case {
        int channel; // 0 gyroscope, 1 accelerometer, 2 magnetometer, 3 the period
        float value[3];
    };
    const Case cases[] = {
        {0, {nan, nan, nan}},  {0, {inf, -inf, 0}},    {0, {big, big, big}}, {0, {1e19f, 0, 0}},
        {1, {0, 0, 0}},        {1, {-0.0f, 0, -0.0f}}, {1, {nan, 1, 1}},     {1, {big, big, 0}},
        {1, {1e-30f, 0, 0}},   {1, {inf, inf, inf}},   {2, {0, 0, 0}},       {2, {nan, 0, 0}},
        {2, {big, -big, big}}, {2, {1e-35f, 0, 0}},    {3, {0, 0, 0}},       {3, {-0.01f, 0, 0}},
        {3, {nan, 0, 0}},      {3, {inf, 0, 0}},       {3, {1e30f, 0, 0}},   {3, {1e-30f, 0, 0}},
    };
    for (const Case& c : cases) {
        for (const bool nine : {false, true}) {
            RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
            sim::Motion motion(sim::scenarios[0], 1000, 40.0);
            double tilt = 0;
            for (long i = 0; i < 8000; ++i) {
                sim::Sample s = motion.next();
                const bool broken = i >= 2000 && i < 2400;
                f.filter.period = broken && c.channel == 3
                                      ? c.value[0]
                                      : static_cast<float>(1.0 / sim::Motion::rate);
                if (broken && c.channel < 3) {
                    float* v = c.channel == 0 ? s.g : (c.channel == 1 ? s.a : s.m);
                    v[0] = c.value[0];
                    v[1] = c.value[1];
                    v[2] = c.value[2];
                }
                apply(f, s, nine);
                ASSERT_TRUE(finiteUnit(f.filter.q)) << "case " << &c - cases << " sample " << i;
                const quarvel::Vector3 b = f.bias();
                ASSERT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.z));
                tilt = sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                         sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
            }
            // A broken period freezes the estimate while the body turns on: it comes back.
            EXPECT_LT(tilt, 1.0 * sim::deg) << "case " << &c - cases;
        }
    }
}

// A period no clock should give from the very first updates, while the layer starts up: the
// state stays finite and unit, and the estimate settles once the period is sound.
TEST(Robust, BrokenPeriodAtStartUp) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float period : {0.0f, -0.01f, nan, 1e-30f}) {
        for (const bool nine : {false, true}) {
            RobustFilter f;
            sim::Motion motion(sim::scenarios[0], 1000, 20.0);
            double tilt = 0;
            for (long i = 0; i < 4000; ++i) {
                const sim::Sample s = motion.next();
                f.filter.period = i < 100 ? period : static_cast<float>(1.0 / sim::Motion::rate);
                apply(f, s, nine);
                ASSERT_TRUE(finiteUnit(f.filter.q)) << period << " sample " << i;
                tilt = sim::angleBetween(sim::toSensor(s.truth, {0, 0, 1}),
                                         sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1}));
            }
            EXPECT_LT(tilt, 1.0 * sim::deg) << period;
        }
    }
}

// A magnetometer slower than the gyroscope (absent field rows, three in four) still gives the
// heading.
TEST(Robust, SlowerMagnetometer) {
    RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / sim::Motion::rate));
    sim::Motion motion(sim::scenarios[0], 1000, 60.0);
    double squares = 0;
    long n = 0;
    for (long i = 0; i < 12000; ++i) {
        sim::Sample s = motion.next();
        if (i % 4 != 0)
            s.m[0] = s.m[1] = s.m[2] = 0.0f;
        apply(f, s, true);
        if (i >= 2000) {
            const double h = sim::headingError(s.truth, sim::fromFilter(f.filter.q));
            squares += h * h;
            ++n;
        }
    }
    EXPECT_LT(std::sqrt(squares / static_cast<double>(n)), 0.3 * sim::deg);
}

// Settings at their edges (zero gains and times, every threshold zero) keep the state finite: a
// zero gain must not become a division by zero anywhere.
TEST(Robust, ZeroSettingsStayFinite) {
    RobustFilter::Settings zero;
    zero.beta = 0.0f;
    zero.startSeconds = zero.accSeconds = zero.accCorrelationSeconds = 0.0f;
    zero.restFilterSeconds = zero.restGyroThreshold = zero.restAccThreshold = 0.0f;
    zero.restSeconds = zero.restBiasNoise = 0.0f;
    zero.motionBiasNoise = zero.biasSigma = zero.biasDrift = 0.0f;
    zero.accSampleThreshold = zero.accSampleRate = zero.accNormThreshold = 0.0f;
    zero.accRejectionSeconds = zero.accRefill = zero.headingSeconds = zero.headingNoise = 0.0f;
    zero.magNormThreshold = zero.magDipThreshold = zero.magHeadingThreshold = 0.0f;
    zero.magReferenceSeconds = zero.magNewFieldSeconds = zero.magRejectionSeconds = 0.0f;
    RobustFilter::Settings plainZero = zero;
    plainZero.inertial = false; // the plain path with a zero gain
    for (const RobustFilter::Settings& s : {zero, plainZero}) {
        RobustFilter f(s, static_cast<float>(1.0 / sim::Motion::rate));
        sim::Motion motion(sim::scenarios[5], 1000, 20.0);
        for (long i = 0; i < 4000; ++i) {
            apply(f, motion.next(), i % 2 == 0);
            ASSERT_TRUE(finiteUnit(f.filter.q)) << "sample " << i;
        }
    }
}

// Starting in any orientation, the first reading aligns the estimate.
TEST(Robust, AlignsWithTheFirstReadings) {
    const sim::Pose poses[] = {{0, 0, 0},    {170, -80, 30}, {-90, 89.9, 0},
                               {45, 0, 180}, {0, -90, 0},    {120, 30, -150}};
    for (const sim::Pose& p : poses) {
        RobustFilter f;
        const sim::Reading r = sim::readingAt(p.quat());
        f.update(0, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
        EXPECT_LT(sim::angleBetween(p.quat(), sim::fromFilter(f.filter.q)), 0.05 * sim::deg) << p;
    }
}

// A magnetometer slower than the gyroscope: a start on rows without a field (one, or nine, as
// with the field on every tenth row) and the first field read aligns the heading at once, in
// any orientation (the sensor's x axis, which the start took for north, up to half a turn off).
TEST(Robust, AlignsWithTheFirstFieldAfterAStartWithout) {
    const sim::Pose poses[] = {{0, 0, 0},     {170, -80, 30}, {-90, 89.9, 0}, {45, 0, 180},
                               {179.9, 0, 0}, {-150, 20, 10}, {120, 30, -150}};
    for (const sim::Pose& p : poses) {
        for (const int without : {1, 9}) {
            RobustFilter f;
            const sim::Reading r = sim::readingAt(p.quat());
            for (int i = 0; i < without; ++i)
                f.update(0, 0, 0, r.ax, r.ay, r.az, 0, 0, 0);
            const RobustStatus s = f.update(0, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
            EXPECT_EQ(s.result, quarvel::UpdateResult::nineAxis) << p;
            EXPECT_LT(sim::angleBetween(p.quat(), sim::fromFilter(f.filter.q)), 0.05 * sim::deg)
                << p << ", " << without << " rows without a field";
        }
    }
}

// Six-axis, the first reading gives the inclination in any orientation (upside down, nearly
// so, the x axis vertical), and the sensor's x axis (when vertical, its z axis) points north.
TEST(Robust, AlignsSixAxisInAnyOrientation) {
    const sim::Pose poses[] = {{0, 0, 0},   {0, 0, 180},   {30, 0, 179.99}, {0, -90, 0},
                               {0, 90, 0},  {0, 0, -90},   {170, -80, 30},  {0, 0, 0.001},
                               {180, 0, 0}, {-135, 45, 60}};
    for (const sim::Pose& p : poses) {
        RobustFilter f;
        const sim::Reading r = sim::readingAt(p.quat());
        f.updateIMU(0, 0, 0, r.ax, r.ay, r.az);
        const sim::Quat q = sim::fromFilter(f.filter.q);
        EXPECT_LT(
            sim::angleBetween(sim::toSensor(p.quat(), {0, 0, 1}), sim::toSensor(q, {0, 0, 1})),
            0.05 * sim::deg)
            << p;
        // North in sensor axes: the x axis's horizontal part, or the z axis's.
        const sim::Vec n = sim::toSensor(q, {1, 0, 0});
        const sim::Vec up = sim::toSensor(q, {0, 0, 1});
        const sim::Vec axis = std::abs(up.x) < 0.999 ? sim::Vec{1, 0, 0} : sim::Vec{0, 0, 1};
        const double along = axis.x * up.x + axis.y * up.y + axis.z * up.z;
        const sim::Vec h{axis.x - along * up.x, axis.y - along * up.y, axis.z - along * up.z};
        EXPECT_LT(sim::angleBetween(n, h), 0.05 * sim::deg) << p;
    }
}

} // namespace

// A sensor tilted by 30 degrees spinning about its own z axis (coning: the bias on every axis
// shows as a drift of the tilt), its gyroscope off by about a degree a second on each axis,
// at high rates and slow and fast turns (the slow steps' spans longer or shorter), without a
// rest: the tilt follows the truth within a tenth of a degree, its drift removed span by span.
struct Coning {
    double rate, spin; // Hz, rad/s
};

class RobustConing : public ::testing::TestWithParam<Coning> {};

TEST_P(RobustConing, HoldsTheTiltWithABias) {
    const Coning c = GetParam();
    const sim::Vec bias{0.02, -0.015, 0.012};
    const sim::Quat tilted = sim::axisAngle({1, 0, 0}, 30 * sim::deg);
    for (const bool nine : {false, true}) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / c.rate));
        const long n = std::lround(90.0 * c.rate);
        double worst = 0;
        for (long i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / c.rate;
            const sim::Quat truth = sim::mul(tilted, sim::axisAngle({0, 0, 1}, c.spin * t));
            const sim::Reading r = sim::readingAt(truth);
            apply(f,
                  {{static_cast<float>(bias.x), static_cast<float>(bias.y),
                    static_cast<float>(c.spin + bias.z)},
                   {r.ax, r.ay, r.az},
                   {r.mx, r.my, r.mz},
                   truth,
                   {0, 0, 0}},
                  nine);
            if (t >= 80.0)
                worst = std::max(worst, sim::angleBetween(
                                            sim::toSensor(truth, {0, 0, 1}),
                                            sim::toSensor(sim::fromFilter(f.filter.q), {0, 0, 1})));
        }
        EXPECT_LT(worst, 0.1 * sim::deg)
            << (nine ? "nine-axis: " : "six-axis: ") << worst / sim::deg << " deg";
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndTurns, RobustConing,
                         ::testing::Values(Coning{512, 0.5}, Coning{512, 3.0}, Coning{1000, 1.0},
                                           Coning{1000, 4.0}, Coning{400, 0.5}, Coning{200, 0.5}));

// A bias that changed after a long rest is learned again at the next rest: the rest left the
// covariance small, and the time in motion between (turning about the vertical, six-axis, so
// that motion alone cannot see the vertical axis's part) grows it by the bias's wander, so that
// the next rest trusts its readings again. At 100 Hz (every update reads the covariance) and
// 512 Hz (every few).
TEST(Robust, ChangedBiasIsLearnedAtTheNextRest) {
    const float before[3] = {0.01f, -0.008f, 0.005f}, after[3] = {0.016f, -0.002f, -0.001f};
    const sim::Quat pose = sim::Pose{0, 20, -10}.quat();
    for (const double rate : {100.0, 512.0}) {
        RobustFilter f(RobustFilter::Settings{}, static_cast<float>(1.0 / rate));
        const long rest = std::lround(30.0 * rate), motion = std::lround(300.0 * rate);
        bool restAgain = false;
        for (long i = 0; i < 2 * rest + motion; ++i) {
            const bool moving = i >= rest && i < rest + motion;
            const double yaw = 0.3 * static_cast<double>(std::clamp(i - rest, 0L, motion)) / rate;
            const sim::Reading r = sim::readingAt(sim::mul(sim::axisAngle({0, 0, 1}, yaw), pose));
            const float* b = i < rest ? before : after;
            // (the turn about the vertical in sensor axes: Earth z seen from the pose)
            const sim::Vec w = sim::toSensor(pose, {0, 0, moving ? 0.3 : 0.0});
            const RobustStatus s =
                f.updateIMU(static_cast<float>(w.x) + b[0], static_cast<float>(w.y) + b[1],
                            static_cast<float>(w.z) + b[2], r.ax, r.ay, r.az);
            restAgain |= i >= rest + motion && s.has(RobustStatus::rest);
        }
        EXPECT_TRUE(restAgain) << rate << " Hz";
        const quarvel::Vector3 b = f.bias();
        EXPECT_NEAR(b.x, after[0], 5e-4) << rate << " Hz";
        EXPECT_NEAR(b.y, after[1], 5e-4) << rate << " Hz";
        EXPECT_NEAR(b.z, after[2], 5e-4) << rate << " Hz";
    }
}
