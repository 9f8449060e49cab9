// The apply step: axis strings, mounting and magnetometer axes bit for bit against the filter
// run on flipped readings, the order of the steps, absent readings, mounting from a quaternion.
#include "QuarvelAHRSCalibration.h"
#include "data/mixed_samples.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

using Bits = std::array<std::uint32_t, 4>;

Bits bitsOf(const quarvel::Quaternion& q) {
    return {std::bit_cast<std::uint32_t>(q.q0), std::bit_cast<std::uint32_t>(q.q1),
            std::bit_cast<std::uint32_t>(q.q2), std::bit_cast<std::uint32_t>(q.q3)};
}

// What a reading flipped by hand looks like: target axis k is the source's |axes[k]|, signed.
std::array<float, 3> flipped(const char* axes, const float v[3]) {
    std::array<float, 3> out{};
    std::string s(axes);
    std::size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t end = s.find(',', pos);
        const std::string token = s.substr(pos, end - pos);
        pos = end + 1;
        const bool negative = token[0] == '-';
        const int from = token.back() - 'x';
        out[static_cast<std::size_t>(k)] = negative ? -v[from] : v[from];
    }
    return out;
}

// A nine-axis filter fed through the apply step, and one fed the same readings flipped by hand,
// give the same bits after every sample of the mixed table (six- and nine-axis, absent and
// negative-zero readings), in two passes under different gains.
struct FlipCase {
    const char* mounting;
    const char* magAxes;
};

class FlipsAreExact : public ::testing::TestWithParam<FlipCase> {};

TEST_P(FlipsAreExact, SameBitsAsTheFilterOnFlippedReadings) {
    const FlipCase c = GetParam();
    quarvel::Calibration cal;
    ASSERT_TRUE(quarvel::mountingFromAxes(c.mounting, cal.mounting));
    ASSERT_TRUE(quarvel::parseAxes(c.magAxes, cal.magAxes));
    quarvel::Filter applied{quarvel::Quaternion{0.8f, 0.3f, -0.4f, 0.33f}};
    quarvel::Filter byHand = applied;
    quarvel::Filter plain = applied;
    int differs = 0;
    for (const float gain : {0.1f, 2.0f}) {
        applied.beta = byHand.beta = plain.beta = gain;
        for (const quarvel_sample& s : quarvel_mixed_samples) {
            float g[3] = {s.g[0], s.g[1], s.g[2]}, a[3] = {s.a[0], s.a[1], s.a[2]},
                  m[3] = {s.m[0], s.m[1], s.m[2]};
            quarvel::applyCalibration(cal, g, a, s.axes == 9 ? m : nullptr);
            const auto hg = flipped(c.mounting, s.g);
            const auto ha = flipped(c.mounting, s.a);
            const auto sensorMag = flipped(c.magAxes, s.m);
            const auto hm = flipped(c.mounting, sensorMag.data());
            if (s.axes == 9) {
                applied.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
                byHand.update(hg[0], hg[1], hg[2], ha[0], ha[1], ha[2], hm[0], hm[1], hm[2]);
                plain.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                             s.m[2]);
            } else {
                applied.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
                byHand.updateIMU(hg[0], hg[1], hg[2], ha[0], ha[1], ha[2]);
                plain.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
            }
            ASSERT_EQ(bitsOf(applied.q), bitsOf(byHand.q));
            differs += bitsOf(applied.q) != bitsOf(plain.q);
        }
    }
    // The flips did something (except for the identity, which must do nothing).
    const bool identity = std::string(c.mounting) == "x,y,z" && std::string(c.magAxes) == "x,y,z";
    EXPECT_EQ(differs == 0, identity);
}

INSTANTIATE_TEST_SUITE_P(Table, FlipsAreExact,
                         ::testing::Values(FlipCase{"x,y,z", "x,y,z"}, FlipCase{"x,-y,-z", "x,y,z"},
                                           FlipCase{"-x,-y,z", "x,y,z"},
                                           FlipCase{"y,x,-z", "x,y,z"}, FlipCase{"-y,x,z", "x,y,z"},
                                           FlipCase{"z,x,y", "x,y,z"}, FlipCase{"-z,y,x", "x,y,z"},
                                           FlipCase{"y,-z,-x", "x,y,z"},
                                           FlipCase{"x,y,z", "y,x,-z"}, FlipCase{"x,y,z", "x,y,-z"},
                                           FlipCase{"x,y,z", "-z,x,-y"},
                                           FlipCase{"z,-y,x", "y,-x,z"}));

// The identity changes no bit of any reading, the special values included (a signalling NaN
// stays signalling: zero offsets are not subtracted).
TEST(Calibration, IdentityChangesNoBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float signalling = std::numeric_limits<float>::signaling_NaN();
    const float cases[][3] = {{-0.0f, 0.0f, -0.0f}, {inf, -inf, 1.0f},
                              {nan, 2.0f, -nan},    {signalling, 1.0f, -signalling},
                              {tiny, -tiny, 3e38f}, {1.5f, -2.25f, 9.80665f}};
    const quarvel::Calibration identity;
    for (const auto& v : cases) {
        float g[3], a[3], m[3];
        std::memcpy(g, v, sizeof g);
        std::memcpy(a, v, sizeof a);
        std::memcpy(m, v, sizeof m);
        quarvel::applyCalibration(identity, g, a, m);
        EXPECT_EQ(std::memcmp(g, v, sizeof g), 0);
        EXPECT_EQ(std::memcmp(a, v, sizeof a), 0);
        EXPECT_EQ(std::memcmp(m, v, sizeof m), 0);
    }
}

// Magnetometer axes, then offset and matrix in sensor axes, then mounting; every value below is
// exact in float, so any other order gives other numbers.
TEST(Calibration, AppliesMagnetometerAxesThenCalibrationThenMounting) {
    quarvel::Calibration cal;
    ASSERT_TRUE(quarvel::parseAxes("y,x,-z", cal.magAxes));
    cal.magOffset = {1.0f, 2.0f, 3.0f};
    const float magMatrix[3][3] = {{2.0f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f}, {0.0f, 0.0f, 4.0f}};
    std::memcpy(cal.magMatrix, magMatrix, sizeof magMatrix);
    cal.accOffset = {0.5f, 0.0f, -1.0f};
    const float accMatrix[3][3] = {{1.0f, 0.5f, 0.0f}, {0.0f, 2.0f, 0.0f}, {0.25f, 0.0f, 1.0f}};
    std::memcpy(cal.accMatrix, accMatrix, sizeof accMatrix);
    cal.gyroBias = {0.125f, -0.25f, 0.5f};
    ASSERT_TRUE(quarvel::mountingFromAxes("z,x,y", cal.mounting));

    float g[3] = {1.0f, 2.0f, 3.0f}, a[3] = {4.5f, 2.0f, 8.0f}, m[3] = {10.0f, 20.0f, 30.0f};
    quarvel::applyCalibration(cal, g, a, m);
    // mag: axes (20, 10, -30); offset (19, 8, -33); matrix (38, 24, -132); mounting (z, x, y).
    EXPECT_EQ((std::array<float, 3>{m[0], m[1], m[2]}),
              (std::array<float, 3>{-132.0f, 38.0f, 24.0f}));
    // acc: offset (4, 2, 9); matrix (4 + 1, 4, 1 + 9); mounting.
    EXPECT_EQ((std::array<float, 3>{a[0], a[1], a[2]}), (std::array<float, 3>{10.0f, 5.0f, 4.0f}));
    // gyro: bias (0.875, 2.25, 2.5); mounting.
    EXPECT_EQ((std::array<float, 3>{g[0], g[1], g[2]}),
              (std::array<float, 3>{2.5f, 0.875f, 2.25f}));

    // A six-axis sample leaves the magnetometer alone (null) and calibrates the rest the same.
    float g6[3] = {1.0f, 2.0f, 3.0f}, a6[3] = {4.5f, 2.0f, 8.0f};
    quarvel::applyCalibration(cal, g6, a6, nullptr);
    EXPECT_EQ(std::memcmp(g6, g, sizeof g), 0);
    EXPECT_EQ(std::memcmp(a6, a, sizeof a), 0);
}

// An absent accelerometer or magnetometer reading stays absent, so that the filter still knows;
// a zero rate is a real reading and gets its bias removed.
TEST(Calibration, AbsentReadingsStayAbsent) {
    quarvel::Calibration cal;
    cal.accOffset = {0.1f, 0.2f, 0.3f};
    cal.magOffset = {5.0f, -5.0f, 20.0f};
    cal.gyroBias = {0.01f, 0.0f, 0.0f};
    ASSERT_TRUE(quarvel::mountingFromAxes("x,-y,-z", cal.mounting));
    float g[3] = {0.0f, 0.0f, 0.0f}, a[3] = {0.0f, -0.0f, 0.0f}, m[3] = {0.0f, 0.0f, 0.0f};
    quarvel::applyCalibration(cal, g, a, m);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a[k], 0.0f);
        EXPECT_EQ(m[k], 0.0f);
    }
    EXPECT_EQ(g[0], -0.01f);
    quarvel::Filter f;
    EXPECT_EQ(f.update(g[0], g[1], g[2], 0.0f, 0.0f, 9.8f, m[0], m[1], m[2]),
              quarvel::UpdateResult::sixAxis);
}

struct AxesCase {
    const char* text;
    bool valid;
    std::array<signed char, 3> axes; // when valid
    const char* error;               // a word of the message, when invalid
};

class AxesStrings : public ::testing::TestWithParam<AxesCase> {};

TEST_P(AxesStrings, ParseOrSayWhy) {
    const AxesCase c = GetParam();
    signed char out[3] = {7, 7, 7};
    EXPECT_EQ(quarvel::parseAxes(c.text, out), c.valid);
    const char* error = quarvel::axesError(c.text);
    if (c.valid) {
        EXPECT_EQ((std::array<signed char, 3>{out[0], out[1], out[2]}), c.axes);
        EXPECT_EQ(error, nullptr);
    } else {
        EXPECT_EQ((std::array<signed char, 3>{out[0], out[1], out[2]}),
                  (std::array<signed char, 3>{7, 7, 7}));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AxesStrings,
    ::testing::Values(
        AxesCase{"x,y,z", true, {1, 2, 3}, ""}, AxesCase{"x,-y,-z", true, {1, -2, -3}, ""},
        AxesCase{" Y , +X ,-z ", true, {2, 1, -3}, ""}, AxesCase{"-z,-x,y", true, {-3, -1, 2}, ""},
        AxesCase{"x,y", false, {}, "three"}, AxesCase{"x,y,z,x", false, {}, "three"},
        AxesCase{"", false, {}, "three"}, AxesCase{"x,y,", false, {}, "x, y or z"},
        AxesCase{"x,x,z", false, {}, "twice"}, AxesCase{"x,-x,z", false, {}, "twice"},
        AxesCase{"x,y,w", false, {}, "x, y or z"}, AxesCase{"x,y,zz", false, {}, "x, y or z"},
        AxesCase{"x y z", false, {}, "x, y or z"}, AxesCase{"--x,y,z", false, {}, "x, y or z"},
        AxesCase{"x,,z", false, {}, "x, y or z"}, AxesCase{"1,2,3", false, {}, "x, y or z"},
        AxesCase{nullptr, false, {}, "x, y or z"}));

// A mounting must be a rotation; magnetometer axes may be mirrored.
TEST(Calibration, MirroredAxesAreMagnetometerAxesOnly) {
    for (const char* mirrored : {"x,y,-z", "y,x,z", "-x,-y,-z", "z,y,x"}) {
        signed char axes[3];
        EXPECT_TRUE(quarvel::parseAxes(mirrored, axes)) << mirrored;
        EXPECT_FALSE(quarvel::axesAreRotation(axes)) << mirrored;
        EXPECT_EQ(quarvel::axesError(mirrored, false), nullptr);
        ASSERT_NE(quarvel::axesError(mirrored, true), nullptr);
        EXPECT_NE(std::string(quarvel::axesError(mirrored, true)).find("rotation"),
                  std::string::npos);
        float m[3][3] = {{7.0f}};
        EXPECT_FALSE(quarvel::mountingFromAxes(mirrored, m)) << mirrored;
        EXPECT_EQ(m[0][0], 7.0f);
    }
    for (const char* rotation : {"x,y,z", "x,-y,-z", "y,-x,z", "z,x,y", "-y,-z,x"}) {
        signed char axes[3];
        ASSERT_TRUE(quarvel::parseAxes(rotation, axes));
        EXPECT_TRUE(quarvel::axesAreRotation(axes)) << rotation;
    }
}

// Quarter turns given as quaternions are the axis strings' exact flips and swaps.
TEST(Calibration, QuarterTurnQuaternionsAreExactAxes) {
    const float h = std::sqrt(0.5f);
    const struct {
        quarvel::Quaternion q;
        const char* axes;
    } cases[] = {{{1.0f, 0.0f, 0.0f, 0.0f}, "x,y,z"}, {{0.0f, 1.0f, 0.0f, 0.0f}, "x,-y,-z"},
                 {{h, 0.0f, 0.0f, h}, "-y,x,z"},      {{h, 0.0f, 0.0f, -h}, "y,-x,z"},
                 {{h, h, 0.0f, 0.0f}, "x,-z,y"},      {{h, 0.0f, h, 0.0f}, "z,y,-x"},
                 {{0.5f, 0.5f, 0.5f, 0.5f}, "z,x,y"}, {{-0.7f, 0.0f, 0.0f, -0.7f}, "-y,x,z"}};
    for (const auto& c : cases) {
        float fromQ[3][3], fromAxes[3][3];
        ASSERT_TRUE(quarvel::mountingFromQuaternion(c.q, fromQ)) << c.axes;
        ASSERT_TRUE(quarvel::mountingFromAxes(c.axes, fromAxes)) << c.axes;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(fromQ[i][j]),
                          std::bit_cast<std::uint32_t>(fromAxes[i][j]))
                    << c.axes << " [" << i << "][" << j << "]";
            }
        }
    }
    float m[3][3];
    EXPECT_FALSE(quarvel::mountingFromQuaternion({0.0f, 0.0f, 0.0f, 0.0f}, m));
    EXPECT_FALSE(quarvel::mountingFromQuaternion(
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f}, m));
    EXPECT_FALSE(quarvel::mountingFromQuaternion(
        {std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f}, m));
}

// A matrix mounting is accepted when it is a rotation and refused otherwise.
TEST(Calibration, MatrixMountingMustBeARotation) {
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const float rotation[3][3] = {{c, -s, 0.0f}, {s, c, 0.0f}, {0.0f, 0.0f, 1.0f}};
    float out[3][3];
    ASSERT_TRUE(quarvel::mountingFromMatrix(rotation, out));
    EXPECT_EQ(out[0][0], c);
    EXPECT_EQ(out[2][2], 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float refused[][3][3] = {
        {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -1.0f}}, // a mirror
        {{2.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},  // a scale
        {{1.0f, 0.1f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},  // a shear
        {{nan, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}};
    for (const auto& m : refused) {
        EXPECT_FALSE(quarvel::mountingFromMatrix(m, out));
    }
}

// A sensor mounted at an arbitrary angle on a body held still: with the mounting given as a
// quaternion (sensor axes to body axes), the filter converges to the body's orientation.
TEST(Calibration, MountedSensorGivesTheBodysOrientation) {
    const sim::Quat mount = sim::axisAngle({0.3, -0.5, 0.8}, 2.1);
    const sim::Quat body = sim::fromYawPitchRoll(40 * sim::deg, -20 * sim::deg, 30 * sim::deg);
    const sim::Quat sensor = sim::mul(body, mount);
    const sim::Reading r = sim::readingAt(sensor);
    quarvel::Calibration cal;
    ASSERT_TRUE(
        quarvel::mountingFromQuaternion({static_cast<float>(mount.w), static_cast<float>(mount.x),
                                         static_cast<float>(mount.y), static_cast<float>(mount.z)},
                                        cal.mounting));
    quarvel::Filter f{quarvel::Quaternion{}, 2.0f, 0.01f};
    for (int i = 0; i < 3000; ++i) {
        float g[3] = {0.0f, 0.0f, 0.0f}, a[3] = {r.ax, r.ay, r.az}, m[3] = {r.mx, r.my, r.mz};
        quarvel::applyCalibration(cal, g, a, m);
        f.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
    }
    EXPECT_LT(sim::angleBetween(sim::fromFilter(f.q), body), 0.2 * sim::deg);
    EXPECT_GT(sim::angleBetween(sim::fromFilter(f.q), sensor), 30 * sim::deg);
}

// The C interface is the same step: same numbers as the C++ one for a general calibration.
TEST(Calibration, CInterfaceMatchesCpp) {
    QuarvelCalibration c;
    QuarvelCalibrationInit(&c);
    quarvel::Calibration cpp;
    ASSERT_EQ(QuarvelParseAxes("y,-x,z", c.magAxes), 1);
    ASSERT_TRUE(quarvel::parseAxes("y,-x,z", cpp.magAxes));
    ASSERT_EQ(QuarvelMountingFromQuaternion(0.9f, 0.1f, -0.3f, 0.2f, c.mounting), 1);
    ASSERT_TRUE(quarvel::mountingFromQuaternion({0.9f, 0.1f, -0.3f, 0.2f}, cpp.mounting));
    const float bias[3] = {0.01f, -0.02f, 0.03f}, offset[3] = {3.0f, -7.0f, 12.5f};
    for (int k = 0; k < 3; ++k) {
        c.gyroBias[k] = bias[k];
        c.magOffset[k] = offset[k];
        c.accOffset[k] = bias[k];
        c.magMatrix[k][k] = 1.1f - 0.1f * static_cast<float>(k);
        cpp.magMatrix[k][k] = c.magMatrix[k][k];
        c.accMatrix[k][(k + 1) % 3] = 0.01f;
        cpp.accMatrix[k][(k + 1) % 3] = 0.01f;
    }
    cpp.gyroBias = {bias[0], bias[1], bias[2]};
    cpp.accOffset = {bias[0], bias[1], bias[2]};
    cpp.magOffset = {offset[0], offset[1], offset[2]};
    EXPECT_EQ(QuarvelAxesError("x,y,-z", 1) != nullptr, true);
    EXPECT_EQ(QuarvelAxesError("x,y,-z", 0), nullptr);
    for (const quarvel_sample& s : quarvel_mixed_samples) {
        float g1[3] = {s.g[0], s.g[1], s.g[2]}, a1[3] = {s.a[0], s.a[1], s.a[2]},
              m1[3] = {s.m[0], s.m[1], s.m[2]};
        float g2[3], a2[3], m2[3];
        std::memcpy(g2, g1, sizeof g1);
        std::memcpy(a2, a1, sizeof a1);
        std::memcpy(m2, m1, sizeof m1);
        QuarvelApplyCalibration(&c, g1, a1, m1);
        quarvel::applyCalibration(cpp, g2, a2, m2);
        EXPECT_EQ(std::memcmp(g1, g2, sizeof g1), 0);
        EXPECT_EQ(std::memcmp(a1, a2, sizeof a1), 0);
        EXPECT_EQ(std::memcmp(m1, m2, sizeof m1), 0);
    }
}

} // namespace
