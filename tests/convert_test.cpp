// Euler angles, rotation matrix, gravity direction and aligned starts.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "scenario.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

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

// Output frames, heading and linear acceleration.

using quarvel::Frame;

constexpr Frame frames[] = {Frame::nwu, Frame::enu, Frame::ned};

// a - b wrapped into [-180, 180] degrees (either may be float or double).
template <class A, class B> double angleDifference(A a, B b) {
    return std::remainder(static_cast<double>(a) - static_cast<double>(b), 360.0);
}

void expectAnglesNear(const quarvel::Euler& got, const quarvel::Euler& want, double tol,
                      const char* what) {
    EXPECT_NEAR(angleDifference(got.roll, want.roll), 0.0, tol) << what << " roll " << got.roll;
    EXPECT_NEAR(angleDifference(got.pitch, want.pitch), 0.0, tol) << what << " pitch " << got.pitch;
    EXPECT_NEAR(angleDifference(got.yaw, want.yaw), 0.0, tol) << what << " yaw " << got.yaw;
}

// Half a turn about x: the rotation between a sensor (x forward, y left, z up) and a
// front-right-down body, and between NWU and NED.
constexpr sim::Quat halfTurnX{0, 1, 0, 0};

// A sensor (x forward, y left, z up) carried as the body, described as a pilot would: the
// magnetic heading of its nose, nose up, rolled right; then what each frame reads, degrees.
struct Known {
    const char* name;
    double magneticHeading, noseUp, rollRight, declination;
    quarvel::Euler nwu, enu, ned; // the sensor's own axes, true north
    quarvel::Euler nedBody;       // a front-right-down body: the sensor's x, -y, -z
    float heading;
    sim::Vec noseEnu; // the sensor's x axis, true east, north, up

    // The filter's quaternion: Earth x magnetic north, y west, z up.
    sim::Quat magneticNwu() const {
        return sim::fromYawPitchRoll(-magneticHeading * sim::deg, -noseUp * sim::deg,
                                     rollRight * sim::deg);
    }
    friend std::ostream& operator<<(std::ostream& os, const Known& k) { return os << k.name; }
};

const double c20 = std::cos(20 * sim::deg), s20 = std::sin(20 * sim::deg);
const double c30 = std::cos(30 * sim::deg), s30 = std::sin(30 * sim::deg);

// The table of docs/frames.md.
const Known known[] = {
    {"level, north", 0, 0, 0, 0, {0, 0, 0}, {0, 0, 90}, {180, 0, 0}, {0, 0, 0}, 0, {0, 1, 0}},
    {"level, east", 90, 0, 0, 0, {0, 0, -90}, {0, 0, 0}, {180, 0, 90}, {0, 0, 90}, 90, {1, 0, 0}},
    {"nose up 30",
     0,
     30,
     0,
     0,
     {0, -30, 0},
     {0, -30, 90},
     {180, 30, 0},
     {0, 30, 0},
     0,
     {0, c30, s30}},
    {"rolled right 45",
     0,
     0,
     45,
     0,
     {45, 0, 0},
     {45, 0, 90},
     {-135, 0, 0},
     {45, 0, 0},
     0,
     {0, 1, 0}},
    {"upside down", 0, 0, 180, 0, {180, 0, 0}, {180, 0, 90}, {0, 0, 0}, {180, 0, 0}, 0, {0, 1, 0}},
    {"heading 90: magnetic 80, declination +10",
     80,
     0,
     0,
     10,
     {0, 0, -90},
     {0, 0, 0},
     {180, 0, 90},
     {0, 0, 90},
     90,
     {1, 0, 0}},
    {"heading 180: magnetic 190, declination -10",
     190,
     0,
     0,
     -10,
     {0, 0, 180},
     {0, 0, -90},
     {180, 0, 180},
     {0, 0, 180},
     180,
     {0, -1, 0}},
    {"heading 270: magnetic 255, declination +15",
     255,
     0,
     0,
     15,
     {0, 0, 90},
     {0, 0, 180},
     {180, 0, -90},
     {0, 0, -90},
     270,
     {-1, 0, 0}},
    {"heading 90, nose up 20, rolled right 10",
     80,
     20,
     10,
     10,
     {10, -20, -90},
     {10, -20, 0},
     {-170, 20, 90},
     {10, 20, 90},
     90,
     {c20, 0, s20}},
};

class KnownOrientation : public ::testing::TestWithParam<Known> {};

TEST_P(KnownOrientation, InEveryFrame) {
    const Known& k = GetParam();
    const float d = static_cast<float>(k.declination);
    const quarvel::Quaternion q = toFilter(k.magneticNwu());
    auto euler = [&](const quarvel::Quaternion& in, Frame f) {
        return quarvel::degrees(quarvel::toEuler(quarvel::toFrame(in, f, d)));
    };
    expectAnglesNear(euler(q, Frame::nwu), k.nwu, 1e-3, "nwu");
    expectAnglesNear(euler(q, Frame::enu), k.enu, 1e-3, "enu");
    expectAnglesNear(euler(q, Frame::ned), k.ned, 1e-3, "ned");
    // The body's readings are the sensor's with y and z negated; its orientation is q * (x 180).
    const quarvel::Quaternion body = toFilter(sim::mul(k.magneticNwu(), halfTurnX));
    expectAnglesNear(euler(body, Frame::ned), k.nedBody, 1e-3, "ned body");

    // The compass heading does not depend on which axes the body calls its own, nor on the
    // filter's quaternion being short.
    EXPECT_NEAR(angleDifference(quarvel::heading(q, d), k.heading), 0.0, 1e-3);
    EXPECT_NEAR(angleDifference(quarvel::heading(body, d), k.heading), 0.0, 1e-3);
    const quarvel::Quaternion shortQ{q.q0 * 0.9983f, q.q1 * 0.9983f, q.q2 * 0.9983f,
                                     q.q3 * 0.9983f};
    EXPECT_NEAR(angleDifference(quarvel::heading(shortQ, d), k.heading), 0.0, 1e-3);
    const float h = quarvel::heading(q, d);
    EXPECT_TRUE(h >= 0.0f && h < 360.0f) << h;

    // Where the nose points, in true ENU: the first column of the rotation.
    const quarvel::RotationMatrix r = quarvel::toRotationMatrix(quarvel::toFrame(q, Frame::enu, d));
    EXPECT_NEAR(r.m[0][0], k.noseEnu.x, 1e-6);
    EXPECT_NEAR(r.m[1][0], k.noseEnu.y, 1e-6);
    EXPECT_NEAR(r.m[2][0], k.noseEnu.z, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, KnownOrientation, ::testing::ValuesIn(known));

std::uint32_t bitsOf(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

void expectSameBits(const quarvel::Quaternion& a, const quarvel::Quaternion& b) {
    EXPECT_EQ(bitsOf(a.q0), bitsOf(b.q0));
    EXPECT_EQ(bitsOf(a.q1), bitsOf(b.q1));
    EXPECT_EQ(bitsOf(a.q2), bitsOf(b.q2));
    EXPECT_EQ(bitsOf(a.q3), bitsOf(b.q3));
}

// Without a declination the filter's frame is the quaternion itself and NED a swap of its
// components with sign flips: the same bits, however short the quaternion.
TEST(ToFrame, ExactWithoutDeclination) {
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss;
    std::vector<quarvel::Quaternion> qs = {
        {0.0f, 1.0f, 0.0f, 0.0f}, {-0.0f, -0.0f, 0.0f, -1.0f}, {0.0f, -0.0f, -1.0f, 0.0f}};
    for (int i = 0; i < 200; ++i) {
        qs.push_back({gauss(rng), gauss(rng), gauss(rng), gauss(rng)});
    }
    // Zeros keep their signs: atan2 tells -0 from 0 (yaw -180 from 180).
    for (const quarvel::Quaternion& q : qs) {
        expectSameBits(quarvel::toFrame(q, Frame::nwu), q);
        expectSameBits(quarvel::toFrame(q, Frame::ned), {-q.q1, q.q0, -q.q3, q.q2});
    }
}

// The Earth rotation keeps the norm (the conversions divide by it) and is applied on the left:
// a vector in sensor axes lands where the frame's axes say.
TEST(ToFrame, TurnsTheEarthFrameOnly) {
    const sim::Quat truth = sim::fromYawPitchRoll(-50 * sim::deg, 35 * sim::deg, -120 * sim::deg);
    const quarvel::Quaternion q = toFilter(truth);
    const sim::Vec v{0.3, -1.2, 2.5}; // sensor axes
    const sim::Quat rq = sim::mul(sim::mul(truth, {0, v.x, v.y, v.z}), sim::conj(truth));
    const sim::Vec nwu{rq.x, rq.y, rq.z};
    const struct {
        Frame frame;
        sim::Vec want;
    } cases[] = {{Frame::nwu, nwu},
                 {Frame::enu, {-nwu.y, nwu.x, nwu.z}},
                 {Frame::ned, {nwu.x, -nwu.y, -nwu.z}}};
    for (const auto& c : cases) {
        const quarvel::Quaternion f = quarvel::toFrame(q, c.frame);
        const sim::Quat d = sim::fromFilter(f);
        EXPECT_NEAR(std::sqrt(d.w * d.w + d.x * d.x + d.y * d.y + d.z * d.z), 1.0, 1e-6);
        const quarvel::RotationMatrix r = quarvel::toRotationMatrix(f);
        for (int i = 0; i < 3; ++i) {
            const double got = static_cast<double>(r.m[i][0]) * v.x
                               + static_cast<double>(r.m[i][1]) * v.y
                               + static_cast<double>(r.m[i][2]) * v.z;
            const double want = i == 0 ? c.want.x : i == 1 ? c.want.y : c.want.z;
            EXPECT_NEAR(got, want, 1e-5) << quarvel::frameName(c.frame) << " axis " << i;
        }
    }
}

TEST(ToFrame, Names) {
    for (const Frame f : frames) {
        Frame back = f == Frame::nwu ? Frame::ned : Frame::nwu;
        ASSERT_TRUE(quarvel::frameFromName(quarvel::frameName(f), back));
        EXPECT_EQ(back, f);
    }
    Frame untouched = Frame::enu;
    for (const char* bad : {"", "NED", "ned ", "sensor", "xyz"}) {
        EXPECT_FALSE(quarvel::frameFromName(bad, untouched)) << bad;
    }
    EXPECT_EQ(untouched, Frame::enu);
}

// Heading wraps into [0, 360): just west of north is near 360, never 360 itself.
TEST(Heading, WrapsIntoOneTurn) {
    const struct {
        double magneticHeading, declination;
        float want;
    } cases[] = {{359.5, 0, 359.5f}, {0.5, -1, 359.5f}, {350, 20, 10},
                 {180, 180, 0},      {90, -450, 0},     {1e-6, 0, 0.0f}};
    for (const auto& c : cases) {
        const quarvel::Quaternion q =
            toFilter(sim::axisAngle({0, 0, 1}, -c.magneticHeading * sim::deg));
        const float h = quarvel::heading(q, static_cast<float>(c.declination));
        EXPECT_TRUE(h >= 0.0f && h < 360.0f) << h;
        EXPECT_NEAR(angleDifference(h, c.want), 0.0, 1e-3)
            << c.magneticHeading << " " << c.declination;
    }
    // A sliver west of north rounds to 360 when wrapped; it is reported as 0.
    const float h = quarvel::heading(toFilter(sim::axisAngle({0, 0, 1}, 1e-9)));
    EXPECT_EQ(bitsOf(h), bitsOf(0.0f));
}

// The worked example: a sensor with x forward, y left, z up, mounted in a front-right-down body
// (the body's axes are the sensor's x, -y, -z). The filter runs on the readings with y and z
// negated; NED then gives the body's roll, pitch and yaw as an aircraft's instruments read them.
TEST(WorkedExample, FrontRightDownBodyInNed) {
    const sim::Pose poses[] = {{120, 20, 10}, {-60, -15, -30}, {0, 0, 0}, {200, 60, 5}};
    for (const sim::Pose& truth : poses) {
        // The body's orientation in NED; the sensor's in the filter's frame.
        const sim::Quat bodyNed = truth.quat();
        const sim::Quat sensor = sim::mul(sim::mul(halfTurnX, bodyNed), halfTurnX);
        const sim::Reading r = sim::readingAt(sensor);
        const float ax = r.ax, ay = -r.ay, az = -r.az, mx = r.mx, my = -r.my, mz = -r.mz;
        quarvel::Filter f{quarvel::alignedOrientation(ax, ay, az, mx, my, mz)};
        for (int i = 0; i < 512; ++i) {
            f.update(0.0f, 0.0f, 0.0f, ax, ay, az, mx, my, mz);
        }
        const quarvel::Euler ned =
            quarvel::degrees(quarvel::toEuler(quarvel::toFrame(f.q, Frame::ned)));
        expectAnglesNear(ned,
                         {static_cast<float>(truth.roll), static_cast<float>(truth.pitch),
                          static_cast<float>(truth.yaw)},
                         0.2, "ned");
        EXPECT_NEAR(angleDifference(quarvel::heading(f.q), truth.yaw), 0.0, 0.2);
    }
}

// At rest the accelerometer reads gravity alone: nothing is left, in any orientation, frame or
// declination, also from the filter's short quaternions (unnormalised, 0.17 % short leaves
// 0.03 m/s^2).
TEST(LinearAcceleration, ZeroAtRest) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    for (int i = 0; i < 300; ++i) {
        const sim::Quat truth = sim::fromYawPitchRoll(
            angle(rng) * sim::deg, angle(rng) / 2 * sim::deg, angle(rng) * sim::deg);
        const sim::Vec a = sim::toSensor(truth, {0, 0, 9.80665});
        const float ax = static_cast<float>(a.x), ay = static_cast<float>(a.y),
                    az = static_cast<float>(a.z);
        quarvel::Quaternion q = toFilter(truth);
        const float shrink = i % 2 ? 0.9983f : 1.0f;
        q = {q.q0 * shrink, q.q1 * shrink, q.q2 * shrink, q.q3 * shrink};
        const quarvel::Vector3 s = quarvel::linearAcceleration(q, ax, ay, az);
        EXPECT_LT(std::hypot(s.x, s.y, s.z), 2e-5f);
        for (const Frame f : frames) {
            const quarvel::Vector3 e =
                quarvel::earthLinearAcceleration(q, ax, ay, az, f, static_cast<float>(angle(rng)));
            EXPECT_LT(std::hypot(e.x, e.y, e.z), 2e-5f) << quarvel::frameName(f);
        }
    }
    // The gravity given is the one removed: a reading in g.
    const quarvel::Vector3 g = quarvel::linearAcceleration({}, 0.0f, 0.0f, 1.0f, 1.0f);
    EXPECT_EQ(g.z, 0.0f);
}

// A body moving and turning with a known acceleration, readings exact: the sensor-axes result
// is the applied acceleration in sensor axes, the Earth ones the applied acceleration in each
// frame (true north turned by the declination).
TEST(LinearAcceleration, EqualsTheAppliedAcceleration) {
    const double declination = 12.0;
    for (int i = 0; i < 400; ++i) {
        const double t = i * 0.01;
        const sim::Quat truth =
            sim::fromYawPitchRoll(2.0 * t, 0.6 * std::sin(1.3 * t), 1.1 * std::cos(0.7 * t));
        // Applied acceleration, magnetic NWU, m/s^2.
        const sim::Vec a{3.0 * std::sin(2.1 * t), -2.0 * std::cos(1.7 * t),
                         1.5 * std::sin(0.9 * t)};
        const sim::Vec reading = sim::toSensor(truth, {a.x, a.y, a.z + 9.80665});
        const quarvel::Quaternion q = toFilter(truth);
        const float rx = static_cast<float>(reading.x), ry = static_cast<float>(reading.y),
                    rz = static_cast<float>(reading.z);
        const sim::Vec inSensor = sim::toSensor(truth, a);
        const quarvel::Vector3 s = quarvel::linearAcceleration(q, rx, ry, rz);
        EXPECT_NEAR(s.x, inSensor.x, 1e-4);
        EXPECT_NEAR(s.y, inSensor.y, 1e-4);
        EXPECT_NEAR(s.z, inSensor.z, 1e-4);
        // True NWU: magnetic NWU turned clockwise (seen from above) by the declination.
        const double c = std::cos(declination * sim::deg), sn = std::sin(declination * sim::deg);
        const sim::Vec nwu{c * a.x + sn * a.y, -sn * a.x + c * a.y, a.z};
        const struct {
            Frame frame;
            sim::Vec want;
        } cases[] = {{Frame::nwu, nwu},
                     {Frame::enu, {-nwu.y, nwu.x, nwu.z}},
                     {Frame::ned, {nwu.x, -nwu.y, -nwu.z}}};
        for (const auto& k : cases) {
            const quarvel::Vector3 e = quarvel::earthLinearAcceleration(
                q, rx, ry, rz, k.frame, static_cast<float>(declination));
            EXPECT_NEAR(e.x, k.want.x, 1e-4) << quarvel::frameName(k.frame) << " t " << t;
            EXPECT_NEAR(e.y, k.want.y, 1e-4) << quarvel::frameName(k.frame) << " t " << t;
            EXPECT_NEAR(e.z, k.want.z, 1e-4) << quarvel::frameName(k.frame) << " t " << t;
        }
    }
}

// From the robust filter's estimate on simulated motion with noise and bursts of 5 m/s^2
// horizontal acceleration: the Earth-frame result follows the bursts and is near zero between
// them (the error is the estimate's tilt times g, and the accelerometer's noise).
TEST(LinearAcceleration, FollowsTheBurstsFromTheEstimate) {
    quarvel::RobustFilter f(quarvel::RobustFilter::Settings{},
                            static_cast<float>(1.0 / sim::Motion::rate));
    sim::Motion motion(sim::scenarios[2], 1000, 120.0);
    double burstSquares = 0.0, calmSquares = 0.0;
    long bursts = 0, calm = 0;
    for (long i = 0; i < static_cast<long>(120 * sim::Motion::rate); ++i) {
        const sim::Sample s = motion.next();
        f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
        if (i < static_cast<long>(5 * sim::Motion::rate)) {
            continue; // the start-up
        }
        const quarvel::Vector3 e = quarvel::earthLinearAcceleration(
            f.filter.q, s.a[0], s.a[1], s.a[2], Frame::nwu, 0.0f, static_cast<float>(sim::gravity));
        const double dx = static_cast<double>(e.x) - s.linear.x,
                     dy = static_cast<double>(e.y) - s.linear.y,
                     dz = static_cast<double>(e.z) - s.linear.z;
        const double square = dx * dx + dy * dy + dz * dz;
        const bool inBurst = sim::norm(s.linear) > 0.0;
        (inBurst ? burstSquares : calmSquares) += square;
        ++(inBurst ? bursts : calm);
    }
    ASSERT_GT(bursts, 1000);
    const double burstRms = std::sqrt(burstSquares / static_cast<double>(bursts));
    const double calmRms = std::sqrt(calmSquares / static_cast<double>(calm));
    std::printf("linear acceleration error rms: %.3f m/s^2 in bursts, %.3f between\n", burstRms,
                calmRms);
    EXPECT_LT(burstRms, 0.5);
    EXPECT_LT(calmRms, 0.2);
}

} // namespace
