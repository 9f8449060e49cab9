/*
 * Feeds synthetic gyroscope and accelerometer logs with known bias, noise, offset and scale to the
 * inertial calibration functions and checks that these figures come back within tolerance, or that
 * an unfit log is refused with an exception. A Log is built by appending rest and motion in turn;
 * poseLog chains them into one rest per orientation, while noiseLog makes the raw noise series.
 * The random generators have fixed seeds, so the tolerances are tested against repeatable data,
 * and the order of the draws is part of each test.
 */
#include "calibration_sim.h"
#include "inertial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quarvel::calibration {
namespace {

// A double, so that i / rate is a floating-point division and not a truncated one.
constexpr double rate = 100;

// A log of rest and motion: at rest the gyroscope reads its bias and gravity keeps still; in
// motion both swing (rates up to 2 rad/s).
struct Log {
    // Sample i of both vectors belongs to the same instant, so whatever appends to one must append
    // to the other.
    std::vector<Vec3> gyr, acc;
    void rest(double seconds, const Vec3& bias, const Vec3& gravity, std::mt19937_64& rng,
              double gyroNoise = 0.003, double accNoise = 0.02) {
        std::normal_distribution<double> gauss;
        // The count is truncated: 1.5 s gives 150 samples. A new stretch simply follows the
        // samples already there.
        for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
            gyr.push_back({bias[0] + gyroNoise * gauss(rng), bias[1] + gyroNoise * gauss(rng),
                           bias[2] + gyroNoise * gauss(rng)});
            acc.push_back({gravity[0] + accNoise * gauss(rng), gravity[1] + accNoise * gauss(rng),
                           gravity[2] + accNoise * gauss(rng)});
        }
    }
    void move(double seconds, const Vec3& bias) {
        for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
            // Time starts from zero on each call and no noise is added, so equal durations give
            // equal motion. At t = 0 the y rate is already 1.5 rad/s above the bias, which makes a
            // sharp edge after a rest.
            const double t = i / rate;
            gyr.push_back({bias[0] + 2 * std::sin(3 * t), bias[1] + 1.5 * std::cos(2.1 * t),
                           bias[2] + std::sin(1.3 * t + 1)});
            acc.push_back({3 * std::sin(2 * t), 9.81 * std::cos(0.5 * t), 4 * std::sin(0.5 * t)});
        }
    }
};

RestOptions restAt(double r) {
    RestOptions o;
    o.rate = r;
    return o;
}

TEST(GyroscopeBias, MeansTheStretchesAtRestOnly) {
    std::mt19937_64 rng(3);
    const Vec3 bias{0.012, -0.021, 0.0045};
    Log log;
    log.rest(2, bias, {0, 0, 9.81}, rng);
    log.move(10, bias);
    log.rest(1.5, bias, {0, 9.81, 0}, rng);
    log.move(5, bias);
    const GyroscopeBias b = gyroscopeBias(log.gyr, log.acc, restAt(rate));
    // The two rests are separated by motion and have different gravity directions, so they must be
    // counted apart while their samples share one mean.
    EXPECT_EQ(b.stretches, 2u);
    // The rests add up to 2 + 1.5 = 3.5 s; the margin leaves room for samples gained or lost at
    // the edges.
    EXPECT_NEAR(b.seconds, 3.5, 0.3);
    // The mean of 350 samples scatters by about 0.003 / sqrt(350) = 0.00016. A single moving
    // sample 1.5 rad/s off would shift it by 0.0043, so the bound also catches motion leaking into
    // the mean.
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(b.bias[k], bias[k], 0.0006);
}

// Logs in motion, or too short at rest, never give a bias.
TEST(GyroscopeBias, RefusesLogsWithoutEnoughRest) {
    std::mt19937_64 rng(4);
    const Vec3 bias{0.01, 0, 0};
    Log moving;
    moving.move(30, bias);
    EXPECT_THROW(gyroscopeBias(moving.gyr, moving.acc, restAt(rate)), CalibrationError);
    Log brief;
    brief.move(5, bias);
    brief.rest(1, bias, {0, 0, 9.81}, rng);
    brief.move(5, bias);
    EXPECT_THROW(gyroscopeBias(brief.gyr, brief.acc, restAt(rate)), CalibrationError);
    // A steady turn about the vertical: constant rate, still gravity, but no rest.
    Log turning;
    // The turn is passed as the bias, so both sensors are as quiet as in a real rest. Only the
    // size of the mean rate, 0.3 rad/s, tells them apart.
    turning.rest(10, {0, 0, 0.3}, {0, 0, 9.81}, rng);
    EXPECT_THROW(gyroscopeBias(turning.gyr, turning.acc, restAt(rate)), CalibrationError);
    // Hand tremor: small, fast wobble of the rate.
    Log shaking;
    for (int i = 0; i < 1000; ++i) {
        const double t = i / rate;
        // The swings nearly cancel over the ten seconds, so a small mean rate alone must not pass
        // for rest.
        shaking.gyr.push_back({0.2 * std::sin(40 * t), 0.15 * std::cos(37 * t), 0});
        shaking.acc.push_back({0.5 * std::sin(40 * t), 0, 9.81});
    }
    EXPECT_THROW(gyroscopeBias(shaking.gyr, shaking.acc, restAt(rate)), CalibrationError);
}

// White noise of density N and a random-walking bias of density K, sampled at `r`.
std::vector<double> noiseLog(std::size_t n, double r, double density, double walk, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    std::vector<double> x(n * 3);
    Vec3 drift{};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 3; ++k) {
            // A step of K sqrt(1/r) per sample makes the drift spread as K sqrt(t) at any rate.
            // The draw is made even when walk is 0, so the white noise for a given seed doesn't
            // depend on walk.
            drift[k] += walk * std::sqrt(1 / r) * gauss(rng);
            // Channels are interleaved, with a constant offset of 0, 0.01 and 0.02 that the
            // deviation must ignore. White noise scales with sqrt(r): N = 0.002 at 100 Hz gives
            // 0.02 per sample.
            x[i * 3 + k] =
                0.01 * static_cast<double>(k) + drift[k] + density * std::sqrt(r) * gauss(rng);
        }
    return x;
}

TEST(AllanDeviation, WhiteNoiseFallsAsOneOverRootTau) {
    const double density = 0.002;
    const auto x = noiseLog(200000, rate, density, 0, 5);
    const AllanDeviation a = allanDeviation(x, 3, rate);
    // The next doubling, m = 131072, would need 262144 samples for two clusters, more than the
    // 200000 here.
    ASSERT_EQ(a.tau.size(), 17u); // m = 1 ... 65536
    ASSERT_EQ(a.adev.size(), a.tau.size() * 3);
    EXPECT_DOUBLE_EQ(a.tau[0], 1 / rate);
    for (std::size_t k = 1; k < a.tau.size(); ++k)
        EXPECT_DOUBLE_EQ(a.tau[k], 2 * a.tau[k - 1]);
    // Where the clusters are many, sigma(tau) sqrt(tau) = N (within the estimate's scatter).
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(a.adev[k * 3 + c] * std::sqrt(a.tau[k]) / density, 1, 0.05) << k;
}

TEST(AllanDeviation, RejectsRaggedInput) {
    std::vector<double> x(10);
    // Ten values don't divide into three channels. The next call uses two, which do divide, so
    // there the zero rate is the only reason to throw.
    EXPECT_THROW(allanDeviation(x, 3, rate), std::invalid_argument);
    EXPECT_THROW(allanDeviation(x, 2, 0), std::invalid_argument);
}

struct NoiseCase {
    double density, walk;
};

class NoiseFiguresFit : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseFiguresFit, RecoversDensityAndRandomWalk) {
    const auto [density, walk] = GetParam();
    const std::size_t n = 400000; // 4000 s at 100 Hz
    const auto g = noiseLog(n, rate, density, walk, 11);
    // A separate seed keeps the two sensors' noise independent, and the factor 20 exposes any
    // mix-up between their figures.
    const auto a = noiseLog(n, rate, 20 * density, 20 * walk, 12);
    std::vector<Vec3> gyr(n), acc(n);
    for (std::size_t i = 0; i < n; ++i) {
        gyr[i] = {g[3 * i], g[3 * i + 1], g[3 * i + 2]};
        acc[i] = {a[3 * i], a[3 * i + 1], 9.81 + a[3 * i + 2]};
    }
    const NoiseFigures f = noiseFigures(gyr, acc, rate);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(f.gyroscope[k].noiseDensity / density, 1, 0.05);
        EXPECT_NEAR(f.accelerometer[k].noiseDensity / (20 * density), 1, 0.05);
        // The random walk shows only at the longest cluster times, where the clusters are few.
        if (walk > 0) {
            EXPECT_NEAR(f.gyroscope[k].randomWalk / walk, 1, 0.5);
            EXPECT_NEAR(f.accelerometer[k].randomWalk / (20 * walk), 1, 0.5);
        } else {
            // For N = 0.002 the bound is 0.00004, just under the 0.00005 of the next case, so a
            // log without a walk can't be mistaken for that one.
            EXPECT_LT(f.gyroscope[k].randomWalk, density * 0.02);
        }
        EXPECT_GT(f.gyroscope[k].biasInstability, 0);
    }
    EXPECT_NEAR(f.gyroscopeNoiseDensity / density, 1, 0.05);
    std::printf("N %.3g K %.3g: N %.4g %.4g %.4g, K %.4g %.4g %.4g, B %.4g\n", density, walk,
                f.gyroscope[0].noiseDensity, f.gyroscope[1].noiseDensity,
                f.gyroscope[2].noiseDensity, f.gyroscope[0].randomWalk, f.gyroscope[1].randomWalk,
                f.gyroscope[2].randomWalk, f.gyroscopeBiasInstability);
}

// The white noise and walk lines cross near tau = sqrt(3) N / K: about 69 s in the second case and
// 9 s in the third, where the walk is far easier to see.
INSTANTIATE_TEST_SUITE_P(Cases, NoiseFiguresFit,
                         ::testing::Values(NoiseCase{0.002, 0}, NoiseCase{0.002, 5e-5},
                                           NoiseCase{0.0005, 1e-4}));

TEST(NoiseFigures, RefusesShortOrMovingLogs) {
    std::mt19937_64 rng(8);
    Log shortLog;
    shortLog.rest(5, {0, 0, 0}, {0, 0, 9.81}, rng);
    EXPECT_THROW(noiseFigures(shortLog.gyr, shortLog.acc, rate), CalibrationError);
    Log moving;
    // Ten seconds of rest come first, so the log must be refused for its later motion although
    // part of it is still.
    moving.rest(10, {0, 0, 0}, {0, 0, 9.81}, rng);
    moving.move(20, {0, 0, 0});
    EXPECT_THROW(noiseFigures(moving.gyr, moving.acc, rate), CalibrationError);
}

// Poses held still for two seconds each, with motion between them; the accelerometer reads
// W^-1-distorted gravity plus an offset.
Log poseLog(const std::vector<Vec3>& directions, const sim::Distortion& d, unsigned seed) {
    std::mt19937_64 rng(seed);
    Log log;
    for (const Vec3& u : directions) {
        // Directions need not be unit vectors: {1, 1, 0} is divided by sqrt(2), so every pose
        // carries the same gravity.
        const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        Vec3 g = multiply(d.w, Vec3{standardGravity * u[0] / n, standardGravity * u[1] / n,
                                    standardGravity * u[2] / n});
        for (std::size_t k = 0; k < 3; ++k)
            g[k] += d.offset[k];
        log.rest(2, {0.01, 0, 0}, g, rng);
        // The motion ends the pose; without it neighbouring rests would run together.
        log.move(1, {0, 0, 0});
    }
    return log;
}

std::vector<Vec3> axisPoses() {
    // Opposite poses separate offset from scale: half the sum of the two readings on an axis is
    // its offset, half the difference its scale times gravity.
    return {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
}

TEST(AccelerometerCalibration, RecoversOffsetScaleAndMisalignment) {
    // Gravity's norm fixes the matrix only up to a rotation. W is symmetric, so a symmetric S can
    // be compared with its inverse directly.
    const Mat3 w{{{1.02, 0.008, -0.005}, {0.008, 0.985, 0.004}, {-0.005, 0.004, 1.01}}};
    const sim::Distortion d{w, {0.12, -0.25, 0.18}};
    auto poses = axisPoses();
    for (Vec3 u : std::vector<Vec3>{{1, 1, 0},
                                    {-1, 0, 1},
                                    {0, 1, -1},
                                    {1, -1, 1},
                                    {-1, -1, -1},
                                    {1, 0, -1},
                                    {0, -1, 1},
                                    {-1, 1, 1}})
        poses.push_back(u);
    const Log log = poseLog(poses, d, 21);
    const auto cal = accelerometerCalibration(log.gyr, log.acc, restAt(rate), FitKind::automatic);
    EXPECT_EQ(cal.poses.size(), poses.size());
    EXPECT_EQ(cal.fit.kind, FitKind::full);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(cal.fit.offset[k], d.offset[k], 0.01);
    // S W is the identity: S undoes scale and misalignment, and calibrated norms are gravity.
    const Mat3 sw = multiply(cal.fit.matrix, w);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(sw[i][j], i == j ? 1 : 0, 0.002);
    EXPECT_DOUBLE_EQ(cal.fit.fieldStrength, standardGravity);
    double offsetError = 0, matrixError = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        offsetError = std::max(offsetError, std::abs(cal.fit.offset[i] - d.offset[i]));
        for (std::size_t j = 0; j < 3; ++j)
            matrixError = std::max(matrixError, std::abs(sw[i][j] - (i == j ? 1 : 0)));
    }
    std::printf("accelerometer, %zu poses: offset error %.5f m/s^2, largest |S W - I| %.5f\n",
                cal.poses.size(), offsetError, matrixError);
}

// Six poses along the axes determine offset and scale, not the cross terms.
TEST(AccelerometerCalibration, SixPosesGiveTheDiagonalKind) {
    const sim::Distortion d{{{{1.02, 0, 0}, {0, 0.98, 0}, {0, 0, 1.01}}}, {0.1, -0.2, 0.05}};
    const Log log = poseLog(axisPoses(), d, 22);
    const auto cal = accelerometerCalibration(log.gyr, log.acc, restAt(rate), FitKind::automatic);
    EXPECT_EQ(cal.fit.kind, FitKind::diagonal);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(cal.fit.offset[k], d.offset[k], 0.01);
        EXPECT_NEAR(cal.fit.matrix[k][k] * d.w[k][k], 1, 0.002);
    }
    // The same log that automatic settles with the diagonal kind must throw when the full kind is
    // demanded, not fall back silently.
    EXPECT_THROW(accelerometerCalibration(log.gyr, log.acc, restAt(rate), FitKind::full),
                 CalibrationError);
}

TEST(AccelerometerCalibration, RefusesTooFewPoses) {
    const sim::Distortion d{identity3, {0, 0, 0}};
    // Three rests but only two distinct directions, as {0, 0, 1} comes twice. The distortion is
    // the identity, so the poses alone cause the refusal.
    const Log log = poseLog({{0, 0, 1}, {1, 0, 0}, {0, 0, 1}}, d, 23);
    EXPECT_THROW(accelerometerCalibration(log.gyr, log.acc, restAt(rate), FitKind::automatic),
                 CalibrationError);
}

} // namespace
} // namespace quarvel::calibration
