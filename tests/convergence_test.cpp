// Convergence to a known true orientation on simulated readings, and tracking of a turning
// body. These are the tests that catch a wrong sign or a wrong term in a gradient: a correction
// that pushes the wrong way never reaches the truth, or leaves it again.
#include "QuarvelAHRS.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

using sim::deg;

// The correction turns the estimate at most 2*beta rad/s (the unit gradient, scaled by beta, is
// a quaternion rate, half the angular rate). A turn of theta therefore takes at least
// theta / (2 beta dt) updates; the bounds below allow twice that, plus one second.
int updatesToTurn(double theta) {
    const double perUpdate = 2.0 * 0.1 * static_cast<double>(quarvel::updatePeriod);
    return static_cast<int>(2.0 * theta / perUpdate) + 512;
}

// Runs `step` (one update, returning the error after it) for `bound` updates and 10 s more:
// the error must fall below `limit` within `bound` updates and never rise above it again.
template <class Step> void expectReachesAndStays(Step step, double limit, int bound) {
    int reached = -1;
    for (int i = 0; i < bound + 5120; ++i) {
        const double err = step();
        if (reached < 0 && err < limit) {
            reached = i;
        }
        if (reached >= 0) {
            ASSERT_LT(err, limit) << "left the truth at update " << i;
        }
    }
    ASSERT_GE(reached, 0) << "never within " << limit / deg << " degree";
    EXPECT_LE(reached, bound);
}

struct Tilt {
    sim::Vec axis; // horizontal, Earth frame
    double degrees;
    friend std::ostream& operator<<(std::ostream& os, const Tilt& t) {
        return os << t.degrees << " deg about (" << t.axis.x << ", " << t.axis.y << ", " << t.axis.z
                  << ")";
    }
};

class GravityConvergence : public ::testing::TestWithParam<Tilt> {};

// From the identity, at rest: the predicted gravity direction reaches the measured one within
// 0.5 degree and stays there.
TEST_P(GravityConvergence, PredictedGravityReachesTheTrueTilt) {
    const Tilt t = GetParam();
    const sim::Quat truth = sim::axisAngle(t.axis, t.degrees * deg);
    const sim::Reading r = sim::readingAt(truth);
    const sim::Vec up = sim::toSensor(truth, {0, 0, 1});
    quarvel::Filter f;
    expectReachesAndStays(
        [&] {
            f.updateIMU(0.0f, 0.0f, 0.0f, r.ax, r.ay, r.az);
            return sim::angleBetween(sim::toSensor(sim::fromFilter(f.q), {0, 0, 1}), up);
        },
        0.5 * deg, updatesToTurn(std::fabs(t.degrees) * deg));
}

INSTANTIATE_TEST_SUITE_P(Tilts, GravityConvergence,
                         ::testing::Values(Tilt{{1, 0, 0}, 20}, Tilt{{1, 0, 0}, -80},
                                           Tilt{{0, 1, 0}, 45}, Tilt{{0, 1, 0}, 80},
                                           Tilt{{1, 1, 0}, -60}, Tilt{{-2, 1, 0}, 80},
                                           Tilt{{1, -3, 0}, 5}));

using sim::Pose;

class FieldConvergence : public ::testing::TestWithParam<Pose> {};

// From the identity, at rest in a 50 uT field inclined 60 degrees: the whole orientation,
// heading included, comes within 1 degree of the truth and stays there.
//
// Heading converges far more slowly than tilt. The reference field is built at half the
// measured magnitude, so the field mismatch keeps a large part along the quaternion itself,
// which the unit gradient spends on the norm, not on turning; the turning part shrinks with the
// error, and heading closes roughly exponentially, with a time constant of 4 to 7 s. The bound
// is 80 s of samples for every pose; the slowest of these takes about 63 s.
constexpr int headingBound = 80 * 512;
TEST_P(FieldConvergence, ReachesTheTrueOrientation) {
    const sim::Quat truth = GetParam().quat();
    const sim::Reading r = sim::readingAt(truth);
    quarvel::Filter f;
    expectReachesAndStays(
        [&] {
            f.update(0.0f, 0.0f, 0.0f, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
            return sim::angleBetween(sim::fromFilter(f.q), truth);
        },
        1.0 * deg, headingBound);
}

INSTANTIATE_TEST_SUITE_P(Poses, FieldConvergence,
                         ::testing::Values(Pose{30, 0, 0}, Pose{135, 0, 0}, Pose{-100, 0, 0},
                                           Pose{30, 20, -10}, Pose{135, 45, -45}, Pose{-100, 60, 0},
                                           Pose{10, -15, 60}, Pose{-100, -60, 30}));

// A body turning at a constant rate about a tilted axis, read by perfect sensors, the estimate
// starting at the truth. The gyroscope alone would track it to 0.002 degree over the run; the
// error comes from the correction, and has two parts:
//  - a static bias: the renormalised quaternion is short, |q|^2 = s = invSqrt(1)^2 = 0.99662,
//    while the gravity mismatch assumes unit length; the predicted gravity is s g + (1 - s) z,
//    and the estimate settles where its direction agrees with the reading, up to (1 - s) rad
//    = 0.19 degree away from the truth;
//  - a lead: each update compares the quaternion at the start of the step with the reading at
//    its end, one sample of motion later, up to w dt rad.
// Bound: 1.5 ((1 - s) + w dt), the margin covering the interplay of the two.
struct Motion {
    sim::Vec axis; // sensor frame
    double rate;   // rad/s
    bool nineAxis;
    friend std::ostream& operator<<(std::ostream& os, const Motion& m) {
        return os << m.rate << " rad/s about (" << m.axis.x << ", " << m.axis.y << ", " << m.axis.z
                  << ")" << (m.nineAxis ? " nine-axis" : " six-axis");
    }
};

class Tracking : public ::testing::TestWithParam<Motion> {};

TEST_P(Tracking, ErrorStaysWithinTheNormBiasAndOneSampleOfMotion) {
    const Motion m = GetParam();
    const sim::Vec w = sim::unit(m.axis);
    const sim::Quat start = sim::fromYawPitchRoll(40 * deg, -25 * deg, 15 * deg);
    const double dt = static_cast<double>(quarvel::updatePeriod);
    const float gx = static_cast<float>(w.x * m.rate), gy = static_cast<float>(w.y * m.rate),
                gz = static_cast<float>(w.z * m.rate);
    quarvel::Filter f;
    f.q = {static_cast<float>(start.w), static_cast<float>(start.x), static_cast<float>(start.y),
           static_cast<float>(start.z)};
    double worst = 0.0;
    for (int i = 1; i <= 20 * 512; ++i) {
        const sim::Quat truth = sim::mul(start, sim::axisAngle(w, m.rate * dt * i));
        const sim::Reading r = sim::readingAt(truth);
        if (m.nineAxis) {
            f.update(gx, gy, gz, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
        } else {
            f.updateIMU(gx, gy, gz, r.ax, r.ay, r.az);
            // Without a field, heading is free: judge the tilt only.
            const double tilt = sim::angleBetween(sim::toSensor(sim::fromFilter(f.q), {0, 0, 1}),
                                                  sim::toSensor(truth, {0, 0, 1}));
            worst = std::fmax(worst, tilt);
            continue;
        }
        worst = std::fmax(worst, sim::angleBetween(sim::fromFilter(f.q), truth));
    }
    const double s = static_cast<double>(invSqrt(1.0f)) * static_cast<double>(invSqrt(1.0f));
    const double bound = 1.5 * ((1.0 - s) + m.rate * dt);
    EXPECT_LT(worst, bound) << "worst error " << worst / deg << " degree, bound " << bound / deg;
}

INSTANTIATE_TEST_SUITE_P(Motions, Tracking,
                         ::testing::Values(Motion{{0.3, -0.5, 0.8}, 0.8, true},
                                           Motion{{1, 1, 0.2}, 3.0, true},
                                           Motion{{0, 0, 1}, 0.5, true},
                                           Motion{{0.3, -0.5, 0.8}, 0.8, false},
                                           Motion{{-1, 0.4, 0.1}, 2.0, false}));

} // namespace
