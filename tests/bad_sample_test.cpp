// Readings a faulty driver can hand over: NaN, infinities, signalling NaNs, values whose squares
// overflow, the largest float. None may make the quaternion non-finite; each must give exactly
// the state of skipping what the rule says it skips, and the filter must go on from there.
#include "QuarvelAHRS.h"
#include "data/mixed_samples.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using quarvel::Filter;
using quarvel::UpdateResult;
using Bits = std::array<std::uint32_t, 4>;

Bits bitsOf(const quarvel::Quaternion& q) {
    return {std::bit_cast<std::uint32_t>(q.q0), std::bit_cast<std::uint32_t>(q.q1),
            std::bit_cast<std::uint32_t>(q.q2), std::bit_cast<std::uint32_t>(q.q3)};
}

Bits globalBits() {
    return bitsOf({q0, q1, q2, q3});
}

bool finite(const quarvel::Quaternion& q) {
    return std::isfinite(q.q0) && std::isfinite(q.q1) && std::isfinite(q.q2) && std::isfinite(q.q3);
}

struct Bad {
    const char* name;
    float value;
};

const Bad badValues[] = {
    {"nan", std::numeric_limits<float>::quiet_NaN()},
    {"-nan", -std::numeric_limits<float>::quiet_NaN()},
    {"inf", std::numeric_limits<float>::infinity()},
    {"-inf", -std::numeric_limits<float>::infinity()},
    {"square overflows", 3e19f},
    {"negative square overflows", -2e19f},
    {"snan 7f800001", std::bit_cast<float>(0x7f800001u)},
    {"snan 7fbfffff", std::bit_cast<float>(0x7fbfffffu)},
    {"snan ff800001", std::bit_cast<float>(0xff800001u)},
    {"max", std::numeric_limits<float>::max()},
    {"-max", -std::numeric_limits<float>::max()},
};

// Nine arguments in call order: gyroscope 0-2, accelerometer 3-5, magnetometer 6-8.
using Args = std::array<float, 9>;

Args argsOf(const quarvel_sample& s) {
    return {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]};
}

UpdateResult apply(Filter& f, const Args& a, bool nine) {
    return nine ? f.update(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8])
                : f.updateIMU(a[0], a[1], a[2], a[3], a[4], a[5]);
}

void applyC(const Args& a, bool nine) {
    if (nine) {
        QuarvelAHRSupdate(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    } else {
        QuarvelAHRSupdateIMU(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
}

// What the rule makes of a reading with one bad component, as an update on good readings:
// a gyroscope component that is not finite leaves the quaternion as it was (a finite one is a
// rate like any other, and so is integrated, unless the step overflows); a bad accelerometer is
// an absent one (its field reading is then unused too); a bad field is an absent one.
struct Expected {
    bool unchanged;
    Args args;
    bool nine;
};

Expected ruleFor(int position, const Args& faulty, bool nine) {
    Args skipped = faulty;
    if (position < 3) {
        return {!std::isfinite(faulty[static_cast<std::size_t>(position)]), faulty, nine};
    }
    if (position < 6) {
        skipped[3] = skipped[4] = skipped[5] = 0.0f;
        return {false, skipped, false};
    }
    skipped[6] = skipped[7] = skipped[8] = 0.0f;
    return {false, skipped, false};
}

void resetGlobals() {
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
    beta = quarvel::defaultBeta;
}

// Every bad value in every component, through both interfaces and both updates (the six-axis
// one has no field), from a state 20 samples into the table, then 20 good samples more.
TEST(BadSample, EachBadValueInEachPosition) {
    constexpr int warmUp = 20, after = 20;
    for (const Bad& bad : badValues) {
        for (const bool nine : {false, true}) {
            for (int position = 0; position < (nine ? 9 : 6); ++position) {
                const std::string where = std::string(bad.name)
                                          + (nine ? " nine-axis" : " six-axis") + ", argument "
                                          + std::to_string(position);
                Filter f, reference;
                resetGlobals();
                for (int i = 0; i < warmUp; ++i) {
                    const Args a = argsOf(quarvel_mixed_samples[i]);
                    apply(f, a, true);
                    apply(reference, a, true);
                    applyC(a, true);
                }
                const Bits before = bitsOf(f.q);
                const Args good = argsOf(quarvel_mixed_samples[warmUp]);
                Args faulty = good;
                faulty[static_cast<std::size_t>(position)] = bad.value;

                const Expected rule = ruleFor(position, faulty, nine);
                const UpdateResult ran = apply(f, faulty, nine);
                applyC(faulty, nine);
                const UpdateResult want = rule.unchanged ? UpdateResult::rejected
                                                         : apply(reference, rule.args, rule.nine);
                ASSERT_EQ(ran, want) << where;
                ASSERT_TRUE(finite(f.q)) << where;
                ASSERT_EQ(bitsOf(f.q), bitsOf(reference.q)) << where;
                ASSERT_EQ(globalBits(), bitsOf(f.q)) << where << " (C interface)";
                if (rule.unchanged) {
                    ASSERT_EQ(bitsOf(f.q), before) << where;
                }
                for (int i = warmUp + 1; i <= warmUp + after; ++i) {
                    const Args a = argsOf(quarvel_mixed_samples[i]);
                    apply(f, a, true);
                    apply(reference, a, true);
                    applyC(a, true);
                    ASSERT_TRUE(finite(f.q)) << where << ", sample " << i;
                    ASSERT_EQ(bitsOf(f.q), bitsOf(reference.q)) << where << ", sample " << i;
                    ASSERT_EQ(globalBits(), bitsOf(f.q)) << where << ", sample " << i;
                }
            }
        }
    }
    resetGlobals();
}

// Several readings bad at once, and bad readings beside absent ones: the most that is unusable
// decides, in the order gyroscope, accelerometer, field.
TEST(BadSample, CombinationsAndAbsentReadings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Args good = argsOf(quarvel_mixed_samples[7]);
    struct Case {
        const char* name;
        Args args;
        UpdateResult result;
        Args same; // good readings whose update gives the same state
    };
    const Args g = good;
    const Case cases[] = {
        {"bad gyroscope, absent accelerometer",
         {nan, g[1], g[2], 0, 0, 0, g[6], g[7], g[8]},
         UpdateResult::rejected,
         g},
        {"bad gyroscope and accelerometer",
         {g[0], inf, g[2], nan, g[4], g[5], g[6], g[7], g[8]},
         UpdateResult::rejected,
         g},
        {"bad accelerometer and field",
         {g[0], g[1], g[2], g[3], -inf, g[5], nan, g[7], g[8]},
         UpdateResult::gyroscopeOnly,
         {g[0], g[1], g[2], 0, 0, 0, 0, 0, 0}},
        {"absent accelerometer, bad field",
         {g[0], g[1], g[2], 0, -0.0f, 0, g[6], inf, g[8]},
         UpdateResult::gyroscopeOnly,
         {g[0], g[1], g[2], 0, 0, 0, 0, 0, 0}},
        {"every field component bad",
         {g[0], g[1], g[2], g[3], g[4], g[5], nan, inf, -inf},
         UpdateResult::sixAxis,
         {g[0], g[1], g[2], g[3], g[4], g[5], 0, 0, 0}},
        {"accelerometer squares overflow in the sum only",
         {g[0], g[1], g[2], 1.5e19f, 1.5e19f, 1.5e19f, g[6], g[7], g[8]},
         UpdateResult::gyroscopeOnly,
         {g[0], g[1], g[2], 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Filter f, reference;
        f.q = reference.q = {0.8f, 0.3f, -0.4f, 0.33f};
        const UpdateResult ran = apply(f, c.args, true);
        if (c.result != UpdateResult::rejected) {
            apply(reference, c.same, true);
        }
        EXPECT_EQ(ran, c.result) << c.name;
        EXPECT_EQ(bitsOf(f.q), bitsOf(reference.q)) << c.name;
    }
}

// The result of the good paths, and readings that are tiny or large but normalisable, which are
// used as given (the table has a field too small to square: it stays a nine-axis update).
TEST(BadSample, GoodPathsSayWhatRan) {
    const Args g = argsOf(quarvel_mixed_samples[2]);
    struct Case {
        Args args;
        bool nine;
        UpdateResult result;
    };
    const Case cases[] = {
        {g, true, UpdateResult::nineAxis},
        {g, false, UpdateResult::sixAxis},
        {{g[0], g[1], g[2], g[3], g[4], g[5], 0, -0.0f, 0}, true, UpdateResult::sixAxis},
        {{g[0], g[1], g[2], 0, 0, 0, g[6], g[7], g[8]}, true, UpdateResult::gyroscopeOnly},
        {{g[0], g[1], g[2], -0.0f, 0, 0, 0, 0, 0}, false, UpdateResult::gyroscopeOnly},
        {{g[0], g[1], g[2], g[3], g[4], g[5], 0, 0, 1e-30f}, true, UpdateResult::nineAxis},
        {{g[0], g[1], g[2], 1e19f, 0, 1e19f, g[6], g[7], g[8]}, true, UpdateResult::nineAxis},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, true, UpdateResult::gyroscopeOnly},
    };
    for (const Case& c : cases) {
        Filter f;
        EXPECT_EQ(apply(f, c.args, c.nine), c.result);
        EXPECT_TRUE(finite(f.q));
    }
}

// Rates so large that one step overflows leave the quaternion as it was; a large but finite
// step is renormalised as usual.
TEST(BadSample, IntegrationThatOverflowsIsNotTaken) {
    const float a[3] = {0.3f, -0.2f, 9.7f};
    for (const float rate : {1e36f, -3e37f, 2e38f}) {
        Filter f;
        f.q = {0.8f, 0.3f, -0.4f, 0.33f};
        const Bits before = bitsOf(f.q);
        EXPECT_EQ(f.updateIMU(rate, 0.5f, 0.0f, a[0], a[1], a[2]), UpdateResult::rejected) << rate;
        EXPECT_EQ(bitsOf(f.q), before) << rate;
        EXPECT_EQ(f.updateIMU(0.0f, rate, 0.0f, 0.0f, 0.0f, 0.0f), UpdateResult::rejected) << rate;
        EXPECT_EQ(bitsOf(f.q), before) << rate;
    }
    Filter f;
    EXPECT_EQ(f.updateIMU(1e6f, 0.0f, 0.0f, a[0], a[1], a[2]), UpdateResult::sixAxis);
    EXPECT_TRUE(finite(f.q));
    EXPECT_NEAR(f.q.q0 * f.q.q0 + f.q.q1 * f.q.q1 + f.q.q2 * f.q.q2 + f.q.q3 * f.q.q3, 1.0f,
                0.004f);
}

} // namespace
