#include "QuarvelAHRS.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

TEST(InvSqrt, AtOneIsSlightlyBelowOne) {
    const float y = invSqrt(1.0f);
    EXPECT_LT(y, 1.0f);
    EXPECT_GT(y, 0.998f);
}

// Every 16th bit pattern of the positive normal floats, from FLT_MIN to FLT_MAX.
TEST(InvSqrt, RelativeErrorBelowTwoTenthsOfAPercent) {
    double worst = 0.0;
    std::uint32_t worstBits = 0;
    for (std::uint32_t i = 0x00800000u; i < 0x7f800000u; i += 16) {
        const float x = std::bit_cast<float>(i);
        const double exact = 1.0 / std::sqrt(static_cast<double>(x));
        const double err = std::fabs(static_cast<double>(invSqrt(x)) - exact) / exact;
        if (err > worst) {
            worst = err;
            worstBits = i;
        }
    }
    EXPECT_LT(worst, 0.002) << "at bits 0x" << std::hex << worstBits;
    // One Newton step leaves about 0.175 %; much less means the step is not the one intended.
    EXPECT_GT(worst, 0.0017);
}

TEST(InvSqrt, AtZeroIsTheMagicConstantTimesOneAndAHalf) {
    const float y = invSqrt(0.0f);
    EXPECT_EQ(bits(y), bits(std::bit_cast<float>(0x5f3759dfu) * 1.5f));
    EXPECT_TRUE(std::isfinite(y));
    EXPECT_EQ(0.0f * y, 0.0f);
}

// Worked by hand. For x = 1 (0x3f800000): the guess is 0x5f3759df - 0x1fc00000 = 0x3f7759df,
// that is y0 = 0.96621507; half*y0*y0 = 0.46678579; 1.5 - that = 1.03321421; times y0 gives
// 0.99830717 = 0x3f7f910f. x = 4 and x = 1/4 shift the exponent by an even amount, so the guess
// and the step scale exactly: 1/2 and 2 times invSqrt(1). For x = 2 the guess 0x3f3759df
// is y0 = 0.71621507; half*y0*y0 = 0.51296401, and the step gives 0.70693004 = 0x3f34f95e.
TEST(InvSqrt, ExactBitsWorkedOutByHand) {
    const struct {
        float x;
        std::uint32_t expected;
    } cases[] = {
        {1.0f, 0x3f7f910fu},
        {4.0f, 0x3eff910fu},
        {0.25f, 0x3fff910fu},
        {2.0f, 0x3f34f95eu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(invSqrt(c.x)), c.expected) << "x = " << c.x;
    }
}

} // namespace
