// Euler angles, rotation matrix, gravity direction and aligned starts.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using sim::deg;

quarvel::Quaternion toFilter(const sim::Quat& q) {
    return {static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y),
            static_cast<float>(q.z)};
}

void expectMatrixNear(const quarvel::RotationMatrix& a, const quarvel::RotationMatrix& b,
                      float tol) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(a.m[i][j], b.m[i][j], tol) << "element " << i << "," << j;
        }
    }
}

TEST(RotationMatrix, TurnsSensorAxesIntoEarthAxes) {
    // Yaw +90 degrees: the sensor's x points west (Earth +y), its y south (Earth -x).
    const quarvel::RotationMatrix r =
        quarvel::toRotationMatrix(toFilter(sim::axisAngle({0, 0, 1}, 90 * deg)));
    const quarvel::RotationMatrix expected{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
    expectMatrixNear(r, expected, 1e-6f);
}

TEST(RotationMatrix, IgnoresTheShortNorm) {
    const sim::Quat q = sim::fromYawPitchRoll(30 * deg, -20 * deg, 70 * deg);
    quarvel::Quaternion shortQ = toFilter(q);
    const quarvel::RotationMatrix unit = quarvel::toRotationMatrix(shortQ);
    shortQ = {shortQ.q0 * 0.9983f, shortQ.q1 * 0.9983f, shortQ.q2 * 0.9983f, shortQ.q3 * 0.9983f};
    expectMatrixNear(quarvel::toRotationMatrix(shortQ), unit, 1e-6f);
}

TEST(GravityDirection, IsEarthUpInSensorAxes) {
    const sim::Quat q = sim::fromYawPitchRoll(-50 * deg, 35 * deg, -120 * deg);
    const quarvel::Vector3 g = quarvel::gravityDirection(toFilter(q));
    const sim::Vec want = sim::toSensor(q, {0, 0, 1});
    EXPECT_NEAR(g.x, want.x, 1e-6);
    EXPECT_NEAR(g.y, want.y, 1e-6);
    EXPECT_NEAR(g.z, want.z, 1e-6);
}

using sim::Pose;

class EulerAngles : public ::testing::TestWithParam<Pose> {};

TEST_P(EulerAngles, RoundTripThroughTheQuaternion) {
    const Pose a = GetParam();
    const sim::Quat q = a.quat();
    const quarvel::Euler e = quarvel::degrees(quarvel::toEuler(toFilter(q)));
    EXPECT_NEAR(e.roll, a.roll, 1e-3);
    EXPECT_NEAR(e.pitch, a.pitch, 1e-3);
    EXPECT_NEAR(e.yaw, a.yaw, 1e-3);
    const quarvel::Quaternion back =
        quarvel::fromEuler({static_cast<float>(a.roll * deg), static_cast<float>(a.pitch * deg),
                            static_cast<float>(a.yaw * deg)});
    EXPECT_LT(sim::angleBetween(sim::fromFilter(back), q), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(KnownRotations, EulerAngles,
                         ::testing::Values(Pose{0, 0, 0}, Pose{0, 0, 30}, Pose{0, 45, 0},
                                           Pose{90, 0, 0}, Pose{-179, 0, 0}, Pose{30, 20, 10},
                                           Pose{135, -80, -170}, Pose{-45, 89, 90}));

// At pitch +-90 degrees roll and yaw share one axis: the angles must stay finite and still
// describe the same rotation.
TEST(EulerAngles, FiniteAndFaithfulAtPitchNinety) {
    for (const double pitch : {90.0, -90.0}) {
        for (const double roll : {0.0, 25.0, -140.0}) {
            const sim::Quat q = sim::fromYawPitchRoll(40 * deg, pitch * deg, roll * deg);
            const quarvel::Quaternion fq = toFilter(q);
            const quarvel::Euler e = quarvel::toEuler(fq);
            ASSERT_TRUE(std::isfinite(e.roll) && std::isfinite(e.pitch) && std::isfinite(e.yaw));
            EXPECT_NEAR(quarvel::degrees(e.pitch), pitch, 0.05);
            expectMatrixNear(quarvel::toRotationMatrix(quarvel::fromEuler(e)),
                             quarvel::toRotationMatrix(fq), 2e-3f);
        }
    }
}

class Aligned : public ::testing::TestWithParam<Pose> {};

// From one reading of a body at rest: tilt from gravity and, with the field, heading too; one
// update from there with the same reading and zero rate moves the estimate by < 0.1 degree.
TEST_P(Aligned, AgreesWithTheReading) {
    const sim::Quat truth = GetParam().quat();
    const sim::Reading r = sim::readingAt(truth);

    const quarvel::Quaternion full =
        quarvel::alignedOrientation(r.ax, r.ay, r.az, r.mx, r.my, r.mz);
    EXPECT_LT(sim::angleBetween(sim::fromFilter(full), truth), 0.01 * deg);
    quarvel::Filter f{full};
    f.update(0.0f, 0.0f, 0.0f, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
    EXPECT_LT(sim::angleBetween(sim::fromFilter(f.q), sim::fromFilter(full)), 0.1 * deg);

    const quarvel::Quaternion tilt = quarvel::alignedOrientation(r.ax, r.ay, r.az);
    EXPECT_LT(sim::angleBetween(sim::toSensor(sim::fromFilter(tilt), {0, 0, 1}),
                                sim::toSensor(truth, {0, 0, 1})),
              0.01 * deg);
    EXPECT_NEAR(quarvel::degrees(quarvel::toEuler(tilt).yaw), 0.0, 1e-4);
    quarvel::Filter g{tilt};
    g.updateIMU(0.0f, 0.0f, 0.0f, r.ax, r.ay, r.az);
    EXPECT_LT(sim::angleBetween(sim::fromFilter(g.q), sim::fromFilter(tilt)), 0.1 * deg);
}

INSTANTIATE_TEST_SUITE_P(Poses, Aligned,
                         ::testing::Values(Pose{0, 0, 0}, Pose{30, 10, -5}, Pose{135, -45, 60},
                                           Pose{-100, 60, 170}, Pose{-170, -80, 20}));

TEST(Aligned, DegenerateReadings) {
    const quarvel::Quaternion none = quarvel::alignedOrientation(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(none.q0, 1.0f);
    // A field along gravity carries no heading: heading zero, tilt still from gravity.
    const quarvel::Quaternion q = quarvel::alignedOrientation(0.0f, 0.0f, 9.8f, 0.0f, 0.0f, -40.0f);
    EXPECT_LT(sim::angleBetween(sim::fromFilter(q), {1, 0, 0, 0}), 1e-6);
}

// Readings an aligned start cannot use: never NaN, and the start says what it used.
TEST(Aligned, UnusableReadingsAreReported) {
    const float nan = std::nanf(""), inf = INFINITY, big = 3e38f;
    struct Case {
        float a[3], m[3];
        quarvel::AlignedFrom from;
    };
    const Case cases[] = {
        {{0, 0, 9.8f}, {20, 0, -40}, quarvel::AlignedFrom::gravityAndField},
        {{nan, 0, 1}, {20, 0, -40}, quarvel::AlignedFrom::nothing},
        {{0, inf, 1}, {20, 0, -40}, quarvel::AlignedFrom::nothing},
        {{0, 0, 0}, {20, 0, -40}, quarvel::AlignedFrom::nothing},
        {{0, 0, 9.8f}, {nan, 0, -40}, quarvel::AlignedFrom::gravity},
        {{0, 0, 9.8f}, {20, -inf, -40}, quarvel::AlignedFrom::gravity},
        {{0, 0, 9.8f}, {0, 0, 0}, quarvel::AlignedFrom::gravity},
        {{0, 0, 9.8f}, {0, 0, -40}, quarvel::AlignedFrom::gravity},
        {{0, 4, 4}, {0, big, big}, quarvel::AlignedFrom::gravity},
    };
    for (const Case& c : cases) {
        const quarvel::AlignedStart s =
            quarvel::alignedStart(c.a[0], c.a[1], c.a[2], c.m[0], c.m[1], c.m[2]);
        const quarvel::AlignedStart tilt = quarvel::alignedStart(c.a[0], c.a[1], c.a[2]);
        EXPECT_EQ(s.from, c.from) << c.a[0] << "," << c.a[1] << "," << c.a[2] << " / " << c.m[0]
                                  << "," << c.m[1] << "," << c.m[2];
        EXPECT_EQ(tilt.from, c.from == quarvel::AlignedFrom::nothing
                                 ? quarvel::AlignedFrom::nothing
                                 : quarvel::AlignedFrom::gravity);
        for (const quarvel::Quaternion& q :
             {s.q, tilt.q,
              quarvel::alignedOrientation(c.a[0], c.a[1], c.a[2], c.m[0], c.m[1], c.m[2])}) {
            ASSERT_TRUE(std::isfinite(q.q0) && std::isfinite(q.q1) && std::isfinite(q.q2)
                        && std::isfinite(q.q3));
        }
        if (c.from == quarvel::AlignedFrom::nothing) {
            EXPECT_EQ(s.q.q0, 1.0f);
            EXPECT_EQ(s.q.q1 * s.q.q1 + s.q.q2 * s.q.q2 + s.q.q3 * s.q.q3, 0.0f);
        } else if (c.from == quarvel::AlignedFrom::gravity) {
            // Heading zero: the same orientation as the tilt alone.
            EXPECT_LT(sim::angleBetween(sim::fromFilter(s.q), sim::fromFilter(tilt.q)), 1e-6);
        }
    }
}

} // namespace
