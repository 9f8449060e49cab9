// Edge cases of one update through the C interface.
#include "QuarvelAHRS.h"
#include "data/mixed_samples.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Bits = std::array<std::uint32_t, 4>;

Bits globalBits() {
    return {std::bit_cast<std::uint32_t>(q0), std::bit_cast<std::uint32_t>(q1),
            std::bit_cast<std::uint32_t>(q2), std::bit_cast<std::uint32_t>(q3)};
}

void setGlobals(float w, float x, float y, float z) {
    q0 = w;
    q1 = x;
    q2 = y;
    q3 = z;
}

// The globals are process-wide: every test starts from the power-on state.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        setGlobals(1.0f, 0.0f, 0.0f, 0.0f);
        beta = 0.1f;
    }
    void TearDown() override { SetUp(); }
};

// A start that is not the identity, so that a missing term would show.
constexpr float tilted[4] = {0.8f, 0.3f, -0.4f, 0.33f};

TEST_F(Update, PowerOnState) {
    // The fixture restores these; check them against the header's own constants.
    EXPECT_EQ(globalBits(), (Bits{0x3f800000u, 0u, 0u, 0u}));
    EXPECT_EQ(beta, quarvel::defaultBeta);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(beta), 0x3dcccccdu);
}

TEST_F(Update, IdentityWithGravityAlongZChangesOnlyTheNorm) {
    QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.81f);
    EXPECT_EQ(globalBits(), (Bits{std::bit_cast<std::uint32_t>(invSqrt(1.0f)), 0u, 0u, 0u}));
}

TEST_F(Update, FirstStepTowardsGravityOneOneOne) {
    QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_GT(q1, 0.0f);
    EXPECT_EQ(q2, -q1);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q3), 0u);
    EXPECT_LT(q0, 1.0f);
    EXPECT_GT(q0, 0.998f);
}

// Without an accelerometer reading the update is the gyroscope integration alone: the same as
// a gain of zero, at any rate and from any start.
TEST_F(Update, AllZeroAccelerometerIntegratesTheGyroscopeAlone) {
    const float rates[][3] = {{0.0f, 0.0f, 0.0f}, {0.3f, -1.2f, 2.5f}, {-4.0f, 0.01f, 0.0f}};
    const float zeros[][3] = {{0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, -0.0f}};
    for (const auto& g : rates) {
        for (const auto& a : zeros) {
            setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
            beta = 0.0f;
            QuarvelAHRSupdateIMU(g[0], g[1], g[2], 0.3f, 0.4f, 9.0f);
            const Bits expected = globalBits();

            setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
            beta = 0.1f;
            QuarvelAHRSupdateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
            EXPECT_EQ(globalBits(), expected) << "rate " << g[0] << " " << g[1] << " " << g[2];

            setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
            QuarvelAHRSupdate(g[0], g[1], g[2], a[0], a[1], a[2], 20.0f, -3.0f, -40.0f);
            EXPECT_EQ(globalBits(), expected) << "nine-axis, field present";
        }
    }
}

TEST_F(Update, ZeroRateAndNoAccelerometerOnlyRenormalises) {
    setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
    QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const float n = invSqrt(tilted[0] * tilted[0] + tilted[1] * tilted[1] + tilted[2] * tilted[2]
                            + tilted[3] * tilted[3]);
    EXPECT_EQ(globalBits(), (Bits{std::bit_cast<std::uint32_t>(tilted[0] * n),
                                  std::bit_cast<std::uint32_t>(tilted[1] * n),
                                  std::bit_cast<std::uint32_t>(tilted[2] * n),
                                  std::bit_cast<std::uint32_t>(tilted[3] * n)}));
}

// A nine-axis update whose field reading is all zero, of either sign, is the six-axis update,
// on every sample of the mixed table, each from the state the previous one left.
TEST_F(Update, AllZeroMagnetometerIsTheSixAxisUpdate) {
    const float zeros[][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f}};
    for (const auto& m : zeros) {
        SetUp();
        quarvel::Filter six;
        for (const auto& s : quarvel_mixed_samples) {
            QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], m[0], m[1], m[2]);
            six.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
            ASSERT_EQ(globalBits(), (Bits{std::bit_cast<std::uint32_t>(six.q.q0),
                                          std::bit_cast<std::uint32_t>(six.q.q1),
                                          std::bit_cast<std::uint32_t>(six.q.q2),
                                          std::bit_cast<std::uint32_t>(six.q.q3)}));
        }
    }
}

// The step a gain produces from the same start is proportional to it, and a gain assigned
// once governs every later update until assigned again.
TEST_F(Update, AssignedGainTakesEffectAtTheNextUpdateAndStays) {
    auto q1After = [](float gain, int updates) {
        setGlobals(1.0f, 0.0f, 0.0f, 0.0f);
        beta = gain;
        for (int i = 0; i < updates; ++i) {
            QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
        }
        return static_cast<double>(q1);
    };
    EXPECT_NEAR(q1After(0.5f, 1) / q1After(0.1f, 1), 5.0, 0.01);
    EXPECT_NEAR(q1After(0.5f, 3) / q1After(0.1f, 3), 5.0, 0.01);
    EXPECT_EQ(q1After(0.0f, 3), 0.0);

    setGlobals(1.0f, 0.0f, 0.0f, 0.0f);
    beta = 0.1f;
    QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    const double afterOne = static_cast<double>(q1);
    beta = 0.0f;
    QuarvelAHRSupdateIMU(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_NEAR(static_cast<double>(q1), afterOne, 1e-6) << "gain 0 must stop the correction";
}

// The field terms: at the identity with gravity along z, a field along +x agrees with the
// estimate, a field along +y disagrees in heading only.
TEST_F(Update, FieldAlongXAtIdentityChangesOnlyTheNorm) {
    QuarvelAHRSupdate(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(globalBits(), (Bits{std::bit_cast<std::uint32_t>(invSqrt(1.0f)), 0u, 0u, 0u}));
}

TEST_F(Update, FieldAlongYTurnsAboutZAlone) {
    for (int i = 0; i < 50; ++i) {
        QuarvelAHRSupdate(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
        ASSERT_EQ(q1, 0.0f);
        ASSERT_EQ(q2, 0.0f);
    }
    // The field reads +y in the sensor frame, so north lies along sensor +y: the sensor's x
    // is turned 90 degrees clockwise from north seen from above, and the turn is negative.
    EXPECT_LT(q3, -0.005f);
}

TEST_F(Update, FieldWithoutAccelerometerIsTheGyroscopeAlone) {
    setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
    QuarvelAHRSupdateIMU(0.4f, -0.2f, 1.1f, 0.0f, 0.0f, 0.0f);
    const Bits six = globalBits();
    setGlobals(tilted[0], tilted[1], tilted[2], tilted[3]);
    QuarvelAHRSupdate(0.4f, -0.2f, 1.1f, 0.0f, 0.0f, 0.0f, 30.0f, -7.0f, -45.0f);
    EXPECT_EQ(globalBits(), six);
}

} // namespace
