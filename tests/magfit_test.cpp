// The board-side magnetometer fit on simulated distortions with known offset and scale: full
// sphere, offset only, hemisphere, one axis, too few readings, noise levels.
#include "QuarvelAHRSMagFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

enum class Motion { sphere, hemisphere, oneAxis };

struct Distortion {
    float offset[3];
    float scale[3]; // calibrated = scale * (raw - offset)
};

// Readings of a 50 uT field seen from random directions, distorted and with Gaussian noise; a
// fraction of them wild (80 uT more noise per axis).
void collect(quarvel::MagCollector& collector, const Distortion& d, Motion motion, int count,
             double noise, unsigned seed, double outliers = 0.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 2.0 * 3.14159265358979);
    for (int i = 0; i < count; ++i) {
        double f[3];
        if (motion == Motion::oneAxis) {
            // Turned about z only: the field (60 degrees dip) sweeps a cone.
            const double a = uniform(rng);
            f[0] = 25.0 * std::cos(a);
            f[1] = 25.0 * std::sin(a);
            f[2] = -43.3;
        } else {
            double n = 0.0;
            for (double& v : f) {
                v = normal(rng);
                n += v * v;
            }
            for (double& v : f) {
                v *= 50.0 / std::sqrt(n);
            }
            if (motion == Motion::hemisphere) {
                f[2] = std::fabs(f[2]);
            }
        }
        float raw[3];
        for (int k = 0; k < 3; ++k) {
            raw[k] =
                static_cast<float>(static_cast<double>(d.offset[k])
                                   + f[k] / static_cast<double>(d.scale[k]) + noise * normal(rng));
        }
        if (uniform(rng) < outliers * 2.0 * 3.14159265358979) {
            for (float& v : raw) {
                v = static_cast<float>(static_cast<double>(v) + 80.0 * normal(rng));
            }
        }
        collector.add(raw[0], raw[1], raw[2]);
    }
}

struct FitCase {
    const char* name;
    Motion motion;
    Distortion distortion;
    double noise;
    quarvel::MagFitKind asked;
    quarvel::MagFitStatus status;
    quarvel::MagFitKind kind;
    float minCoverage, maxCoverage;
    double outliers = 0.0;
};

class BoardFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(BoardFit, RecoversOffsetAndScaleOrRefuses) {
    const FitCase c = GetParam();
    quarvel::MagCollector collector;
    collect(collector, c.distortion, c.motion, 3000, c.noise, 7, c.outliers);
    const quarvel::MagFit fit = collector.fit(c.asked);
    EXPECT_EQ(fit.status, c.status);
    EXPECT_GE(fit.coverage, c.minCoverage);
    EXPECT_LE(fit.coverage, c.maxCoverage);
    if (c.status != quarvel::MagFitStatus::ok) {
        return;
    }
    EXPECT_EQ(fit.kind, c.kind);
    EXPECT_GT(fit.readings, 2000u);
    // Wild readings are left out (most of them: a few fall near the sphere), few others.
    EXPECT_GE(fit.rejected, static_cast<std::uint32_t>(3000 * c.outliers * 0.7));
    EXPECT_LE(fit.rejected, static_cast<std::uint32_t>(3000 * c.outliers * 2.0) + 10);
    const float offset[3] = {fit.offset.x, fit.offset.y, fit.offset.z};
    const float scale[3] = {fit.scale.x, fit.scale.y, fit.scale.z};
    const double tolerance = c.motion == Motion::sphere ? 0.5 : 2.0;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(offset[k], c.distortion.offset[k], tolerance) << "axis " << k;
    }
    // S within 1 % relative, up to its overall scale.
    double ratio = 0.0;
    for (int k = 0; k < 3; ++k) {
        ratio += static_cast<double>(scale[k] / c.distortion.scale[k]) / 3.0;
    }
    if (c.motion == Motion::sphere) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(static_cast<double>(scale[k] / c.distortion.scale[k]) / ratio, 1.0, 0.01)
                << "axis " << k;
        }
        EXPECT_LT(fit.spreadAfter, 0.5f * fit.spreadBefore);
        // What the noise alone leaves: its rms over the field, in percent, with a margin.
        EXPECT_LT(static_cast<double>(fit.spreadAfter), 150.0 * c.noise / 50.0 + 0.5);
    }
}

const Distortion soft{{12.0f, -30.0f, 41.5f}, {1.15f, 0.9f, 1.02f}};
const Distortion hard{{-20.0f, 8.0f, 3.0f}, {1.0f, 1.0f, 1.0f}};
using K = quarvel::MagFitKind;
using S = quarvel::MagFitStatus;

INSTANTIATE_TEST_SUITE_P(
    Table, BoardFit,
    ::testing::Values(
        FitCase{"sphere", Motion::sphere, soft, 0.4, K::automatic, S::ok, K::diagonal, 0.95f, 1.0f},
        FitCase{"quiet", Motion::sphere, soft, 0.05, K::diagonal, S::ok, K::diagonal, 0.95f, 1.0f},
        FitCase{"noisy", Motion::sphere, soft, 1.0, K::automatic, S::ok, K::diagonal, 0.95f, 1.0f},
        FitCase{"outliers", Motion::sphere, soft, 0.4, K::automatic, S::ok, K::diagonal, 0.95f,
                1.0f, 0.01},
        FitCase{"outliersOffset", Motion::sphere, hard, 0.4, K::offset, S::ok, K::offset, 0.95f,
                1.0f, 0.03},
        FitCase{"offsetOnly", Motion::sphere, hard, 0.4, K::offset, S::ok, K::offset, 0.95f, 1.0f},
        FitCase{"hemisphere", Motion::hemisphere, hard, 0.4, K::offset, S::ok, K::offset, 0.4f,
                0.65f},
        FitCase{"oneAxis", Motion::oneAxis, soft, 0.4, K::automatic, S::undetermined, K::offset,
                0.0f, 0.4f},
        FitCase{"oneAxisDiagonal", Motion::oneAxis, soft, 0.4, K::diagonal, S::undetermined,
                K::diagonal, 0.0f, 0.4f}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// A sensor left still adds one reading, not thousands; too few readings are refused.
TEST(BoardFit, StillSensorAddsOneReading) {
    quarvel::MagCollector collector;
    for (int i = 0; i < 1000; ++i) {
        collector.add(20.0f, -5.0f, -40.0f);
    }
    EXPECT_EQ(collector.count(), 1u);
    EXPECT_EQ(collector.fit().status, quarvel::MagFitStatus::tooFew);
    // Absent and unusable readings are not taken at all.
    EXPECT_FALSE(collector.add(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(collector.add(NAN, 1.0f, 1.0f));
    EXPECT_FALSE(collector.add(INFINITY, 1.0f, 1.0f));
    EXPECT_FALSE(collector.add(3e38f, 3e38f, 0.0f));
    EXPECT_EQ(collector.count(), 1u);
}

// The fit is scaled to a given field strength, and written into a calibration it turns the
// readings into vectors of that strength.
TEST(BoardFit, GivenFieldStrengthAndWrite) {
    quarvel::MagCollector collector;
    collect(collector, soft, Motion::sphere, 3000, 0.4, 3);
    const quarvel::MagFit fit = collector.fit(K::automatic, 48.0f);
    ASSERT_EQ(fit.status, S::ok);
    EXPECT_EQ(fit.fieldStrength, 48.0f);
    quarvel::Calibration cal;
    fit.writeTo(cal);
    // A raw reading of a known field direction comes back at 48 uT, within the noise.
    float m[3] = {soft.offset[0] + 50.0f / soft.scale[0], soft.offset[1], soft.offset[2]};
    float g[3] = {0.0f, 0.0f, 0.0f}, a[3] = {0.0f, 0.0f, 9.8f};
    quarvel::applyCalibration(cal, g, a, m);
    EXPECT_NEAR(m[0], 48.0f, 0.5f);
    EXPECT_NEAR(m[1], 0.0f, 0.5f);
    EXPECT_NEAR(m[2], 0.0f, 0.5f);
    // A refused fit writes nothing.
    quarvel::MagCollector empty;
    quarvel::Calibration untouched;
    empty.fit().writeTo(untouched);
    EXPECT_EQ(untouched.magOffset.x, 0.0f);
    EXPECT_EQ(untouched.magMatrix[0][0], 1.0f);
}

// The fit works in any unit: the same readings in gauss (1 G = 100 uT) give the same fit,
// scaled.
TEST(BoardFit, AnyUnit) {
    quarvel::MagCollector microtesla, gauss;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        float v[3];
        for (float& x : v) {
            x = normal(rng);
        }
        const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const float raw[3] = {10.0f + 45.0f * v[0] / n, -4.0f + 55.0f * v[1] / n,
                              30.0f + 50.0f * v[2] / n};
        microtesla.add(raw[0], raw[1], raw[2]);
        gauss.add(raw[0] / 100.0f, raw[1] / 100.0f, raw[2] / 100.0f);
    }
    const quarvel::MagFit a = microtesla.fit(), b = gauss.fit();
    ASSERT_EQ(a.status, S::ok);
    ASSERT_EQ(b.status, S::ok);
    EXPECT_NEAR(b.offset.x * 100.0f, a.offset.x, 1e-3f);
    EXPECT_NEAR(b.fieldStrength * 100.0f, a.fieldStrength, 1e-3f);
    EXPECT_NEAR(b.scale.y, a.scale.y, 1e-5f);
    EXPECT_NEAR(a.offset.y, -4.0f, 1e-3f);
    EXPECT_NEAR(a.scale.x / a.scale.y, 55.0f / 45.0f, 1e-4f);
}

} // namespace
