// The C++ interface: the same bits as the C interface, independent filters, any sample rate.
#include "QuarvelAHRS.h"
#include "data/mixed_samples.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

void resetGlobals() {
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
    beta = quarvel::defaultBeta;
}

void apply(quarvel::Filter& f, const quarvel_sample& s) {
    if (s.axes == 9) {
        f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
    } else {
        f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
    }
}

TEST(CppInterface, DefaultsMatchTheGlobals) {
    const quarvel::Filter f;
    EXPECT_EQ(f.q.q0, 1.0f);
    EXPECT_EQ(f.q.q1, 0.0f);
    EXPECT_EQ(f.q.q2, 0.0f);
    EXPECT_EQ(f.q.q3, 0.0f);
    EXPECT_EQ(bits(f.beta), bits(0.1f));
    EXPECT_EQ(f.period, 1.0f / 512.0f);
}

// Both interfaces, the same table, gains changed between passes: identical bits throughout.
TEST(CppInterface, SameBitsAsTheCInterface) {
    resetGlobals();
    quarvel::Filter f;
    for (const float gain : {0.1f, 0.5f, 0.033f, 2.0f}) {
        beta = gain;
        f.beta = gain;
        for (const auto& s : quarvel_mixed_samples) {
            if (s.axes == 9) {
                QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                                  s.m[2]);
            } else {
                QuarvelAHRSupdateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
            }
            apply(f, s);
            ASSERT_EQ(bits(f.q.q0), bits(q0));
            ASSERT_EQ(bits(f.q.q1), bits(q1));
            ASSERT_EQ(bits(f.q.q2), bits(q2));
            ASSERT_EQ(bits(f.q.q3), bits(q3));
        }
    }
    resetGlobals();
}

TEST(CppInterface, FiltersAreIndependentOfEachOtherAndOfTheGlobals) {
    resetGlobals();
    quarvel::Filter a, b, fresh;
    for (const auto& s : quarvel_mixed_samples) {
        apply(a, s);
    }
    apply(b, quarvel_mixed_samples[0]);
    apply(fresh, quarvel_mixed_samples[0]);
    EXPECT_EQ(bits(b.q.q1), bits(fresh.q.q1));
    EXPECT_EQ(bits(b.q.q3), bits(fresh.q.q3));
    EXPECT_EQ(q0, 1.0f);
    EXPECT_EQ(q1, 0.0f);
}

// A body turning at 1 rad/s, sampled at 100 and 1000 Hz: a filter told the true period tracks
// it (the static bias of the short norm plus one sample of motion, with margin); one left at
// the default 1/512 s integrates the wrong angle per sample and falls far behind.
TEST(CppInterface, AnySampleRate) {
    for (const double hz : {100.0, 1000.0}) {
        for (const bool rightPeriod : {true, false}) {
            const double dt = 1.0 / hz, rate = 1.0;
            const sim::Vec w = sim::unit({0.2, -0.6, 0.7});
            const sim::Quat start =
                sim::fromYawPitchRoll(-20 * sim::deg, 10 * sim::deg, 5 * sim::deg);
            quarvel::Filter f;
            if (rightPeriod) {
                f.period = static_cast<float>(dt);
            }
            f.q = {static_cast<float>(start.w), static_cast<float>(start.x),
                   static_cast<float>(start.y), static_cast<float>(start.z)};
            double worst = 0.0;
            for (int i = 1; i <= static_cast<int>(10 * hz); ++i) {
                const sim::Quat truth = sim::mul(start, sim::axisAngle(w, rate * dt * i));
                const sim::Reading r = sim::readingAt(truth);
                f.update(static_cast<float>(w.x * rate), static_cast<float>(w.y * rate),
                         static_cast<float>(w.z * rate), r.ax, r.ay, r.az, r.mx, r.my, r.mz);
                worst = std::fmax(worst, sim::angleBetween(sim::fromFilter(f.q), truth));
            }
            const double bound = 1.5 * (0.0034 + rate * dt);
            if (rightPeriod) {
                EXPECT_LT(worst, bound) << hz << " Hz: worst " << worst / sim::deg << " degree";
            } else {
                EXPECT_GT(worst, 5 * bound) << hz << " Hz with the 512 Hz period";
            }
        }
    }
}

} // namespace
