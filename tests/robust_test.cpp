// The robust layer: with every feature off it is the plain filter, bit for bit; with its
// defaults it meets its accuracy bounds on simulated motion with known truth, tells what it
// did, survives any reading, and keeps or restores its bias estimate.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"
#include "data/mixed_samples.h"
#include "scenario.h"

#include <gtest/gtest.h>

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
    return std::isfinite(n) && std::fabs(n - 1.0) < 1e-5;
}

RobustStatus apply(RobustFilter& f, const sim::Sample& s, bool nine) {
    return nine ? f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2])
                : f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
}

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

INSTANTIATE_TEST_SUITE_P(Scenarios, RobustAccuracy,
                         ::testing::Values(Bound{0, false, 0.08, -1, -1}, // clean
                                           Bound{0, true, 0.08, -1, -1},
                                           Bound{1, false, -1, -1, 5.0}, // bias and rests
                                           Bound{1, true, 0.5, 1.5, -1},
                                           Bound{2, false, 1.5, -1, -1}, // acceleration bursts
                                           Bound{2, true, 1.5, -1, -1},
                                           Bound{3, true, 0.1, 0.5, -1}, // field cut by 31 %
                                           Bound{4, true, -1, 5.0, -1},  // field toward east
                                           Bound{5, false, 2.0, -1, -1}, // all together
                                           Bound{5, true, -1, 5.0, -1}));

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

// In bursts, the accelerometer is rejected while (and only while) it reads more than gravity.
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
    EXPECT_GE(static_cast<double>(burstRejected) / static_cast<double>(burst), 0.98);
    EXPECT_LE(static_cast<double>(calmRejected) / static_cast<double>(calm), 0.02);
}

// A wrong estimate (here written over the quaternion) cannot lock itself in: the accelerometer
// disagrees, is rejected, the timeout forces a recovery, and the estimate comes back.
TEST(Robust, RejectionTimesOutAndRecovers) {
    RobustFilter f(RobustFilter::Settings{}, 0.005f);
    const sim::Quat truth = sim::Pose{30, 10, -20}.quat();
    const sim::Reading r = sim::readingAt(truth);
    for (int i = 0; i < 1000; ++i)
        f.update(0, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
    const sim::Quat wrong = sim::mul(truth, sim::axisAngle({1, 0, 0}, 25 * sim::deg));
    f.filter.q = {static_cast<float>(wrong.w), static_cast<float>(wrong.x),
                  static_cast<float>(wrong.y), static_cast<float>(wrong.z)};
    bool rejected = false, recovering = false;
    for (int i = 0; i < 4000; ++i) {
        const RobustStatus s = f.update(0, 0, 0, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
        rejected |= s.has(RobustStatus::accelerometerRejected);
        recovering |= s.has(RobustStatus::recovering);
    }
    EXPECT_TRUE(rejected);
    EXPECT_TRUE(recovering);
    EXPECT_LT(sim::angleBetween(truth, sim::fromFilter(f.filter.q)), 0.5 * sim::deg);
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
    const float timeout = f.settings.magTimeoutSeconds;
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
    RobustFilter f(RobustFilter::Settings{}, 0.005f);
    const sim::Reading r = sim::readingAt(sim::Pose{10, 20, 30}.quat());
    bool rest = false;
    for (int i = 0; i < 2000; ++i)
        rest |= f.update(bias[0], bias[1], bias[2], r.ax, r.ay, r.az, r.mx, r.my, r.mz)
                    .has(RobustStatus::rest);
    EXPECT_TRUE(rest);
    const quarvel::Vector3 learned = f.bias();
    EXPECT_NEAR(learned.x, bias[0], 2e-4);
    EXPECT_NEAR(learned.y, bias[1], 2e-4);
    EXPECT_NEAR(learned.z, bias[2], 2e-4);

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

// Settings at their edges (zero gains and times, every threshold zero) keep the state finite: a
// zero gain must not become a division by zero anywhere.
TEST(Robust, ZeroSettingsStayFinite) {
    RobustFilter::Settings zero;
    zero.beta = 0.0f;
    zero.startSeconds = 0.0f;
    zero.restFilterSeconds = zero.restSeconds = zero.restBiasSeconds = 0.0f;
    zero.accNormThreshold = zero.accAngleThreshold = zero.accTimeoutSeconds = 0.0f;
    zero.recoverySeconds = zero.magNormThreshold = zero.magDipThreshold = 0.0f;
    zero.magReferenceSeconds = zero.magTimeoutSeconds = 0.0f;
    RobustFilter::Settings startOnly;
    startOnly.beta = 0.0f; // the start-up ramp divides by nothing either
    for (const RobustFilter::Settings& s : {zero, startOnly}) {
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

} // namespace
