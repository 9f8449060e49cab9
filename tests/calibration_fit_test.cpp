/*
 * Checks the ellipsoid fit of magnetometer readings and the measure of how much of the sphere they
 * cover. Simulated readings pass a known field through a matrix W and an offset, and the fit has
 * to find the offset and a matrix S that undoes W, or refuse with CalibrationError. Readings alone
 * leave the overall scale open, so matrices are compared by shape. A table varies coverage, noise
 * and outliers, and separate tests cover a real recording, rotation, a given field strength, the
 * refusal text and the coverage cells.
 */
#include "calibration_sim.h"
#include "ellipsoid.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarvel::calibration {
namespace {

using sim::Coverage;

// The root of the sum of squared entries, used as the size of a matrix when its scale is divided
// out.
double frobenius(const Mat3& a) {
    double s = 0;
    for (const auto& row : a)
        for (double v : row)
            s += v * v;
    return std::sqrt(s);
}

// The relative difference of two matrices once both have unit norm.
double relativeShapeError(const Mat3& a, const Mat3& b) {
    // Dividing each matrix by its own norm removes the scale: if a is 2b, na is 2nb and the result
    // is 0. The sign still counts, so a = -b gives 2. Neither matrix may be all zeros.
    const double na = frobenius(a), nb = frobenius(b);
    Mat3 d{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            d[i][j] = a[i][j] / na - b[i][j] / nb;
    return frobenius(d);
}

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1])
                     + (a[2] - b[2]) * (a[2] - b[2]));
}

// For a refused case the test returns before it reads the expected kind or the tolerances, so
// those entries are only placeholders. The shape tolerance is read for full fits alone, which is
// why other kinds carry a plain 1. The last member has a default so that rows can omit it.
struct MagCase {
    const char* name;
    Coverage coverage;
    double noise;    // uT
    double outliers; // fraction
    FitKind kind;
    bool refused;
    FitKind expected;
    double offsetTolerance; // uT
    double shapeTolerance;  // relative, up to scale
    bool aligned = false;   // a distortion along the sensor's axes
};

class MagnetometerFit : public ::testing::TestWithParam<MagCase> {};

TEST_P(MagnetometerFit, RecoversTheDistortionOrRefuses) {
    const MagCase& c = GetParam();
    auto dist = sim::typicalDistortion();
    // A diagonal W stretches along the sensor's axes only, which a diagonal fit can undo
    // completely. This lets the aligned hemisphere case demand an offset within 1 uT where the
    // general one allows 6.
    if (c.aligned)
        dist.w = {{{1.15, 0, 0}, {0, 0.92, 0}, {0, 0, 1.03}}};
    const auto mag = sim::readings(dist, 48, c.coverage, 3000, c.noise, c.outliers);
    EllipsoidOptions options;
    options.kind = c.kind;
    if (c.refused) {
        EXPECT_THROW(fitEllipsoid(mag, options), CalibrationError);
        return;
    }
    const EllipsoidFit fit = fitEllipsoid(mag, options);
    EXPECT_EQ(fit.kind, c.expected) << kindName(fit.kind);
    EXPECT_LT(distance(fit.offset, dist.offset), c.offsetTolerance);
    if (c.expected == FitKind::full) {
        // S is symmetric, so it can match the inverse of W directly only when W contains no
        // rotation. NoRotationInTheMatrix below covers a rotated W.
        EXPECT_LT(relativeShapeError(fit.matrix, inverse(dist.w)), c.shapeTolerance);
        // The field strength is the mean semi-axis: the true one times the mean eigenvalue of W.
        EXPECT_NEAR(fit.fieldStrength, 48 * (dist.w[0][0] + dist.w[1][1] + dist.w[2][2]) / 3, 0.2);
    }
    for (const auto& note : fit.notes)
        std::printf("  note: %s\n", note.c_str());
    // The wild readings are the ones left out (and hardly any more).
    const auto wild = static_cast<std::size_t>(c.outliers * 3000);
    // At least nine tenths of the wild readings must go, and at most 30 more than their number.
    // With 5 percent of 3000, wild is 150 and the accepted range is 135 to 180; with no outliers
    // it is 0 to 30.
    EXPECT_GE(fit.leftOut, wild * 9 / 10);
    EXPECT_LE(fit.leftOut, wild + 30);
    EXPECT_EQ(fit.used + fit.leftOut, mag.size());
    EXPECT_LT(fit.spreadAfter, fit.spreadBefore);
    if (c.coverage == Coverage::sphere) {
        EXPECT_GT(fit.coverage, 0.95);
    } else {
        // A fit from part of the sphere may succeed, but it has to report the low coverage and
        // attach at least one note for the user.
        EXPECT_LT(fit.coverage, 0.6);
        EXPECT_FALSE(fit.notes.empty());
    }
    std::printf("%-22s kind %-8s offset error %.3f uT, shape error %.4f, coverage %.2f, "
                "spread %.2f%% -> %.2f%%, used %zu, left out %zu, rms %.3f, cond %.4f\n",
                c.name, kindName(fit.kind), distance(fit.offset, dist.offset),
                relativeShapeError(fit.matrix, inverse(dist.w)), fit.coverage, fit.spreadBefore,
                fit.spreadAfter, fit.used, fit.leftOut, fit.rmsResidual, fit.conditioning);
}

// The automatic kind falls back as the data gets poorer: full on a sphere, diagonal or offset on a
// hemisphere, refusal about one axis. Asking for full on a hemisphere is refused rather than
// downgraded, and one axis is refused even without noise, since the gap is in the geometry. The
// offset tolerance grows with the noise, from 0.15 at 0.1 uT to 2.0 at 2 uT. An offset fit on the
// sphere is allowed 8 because it leaves the stretch in the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, MagnetometerFit,
    ::testing::Values(MagCase{"sphere_noise_0_4", Coverage::sphere, 0.4, 0, FitKind::automatic,
                              false, FitKind::full, 0.5, 0.01},
                      MagCase{"sphere_outliers_1pc", Coverage::sphere, 0.4, 0.01,
                              FitKind::automatic, false, FitKind::full, 0.5, 0.01},
                      MagCase{"sphere_outliers_5pc", Coverage::sphere, 0.4, 0.05,
                              FitKind::automatic, false, FitKind::full, 0.5, 0.01},
                      MagCase{"sphere_noise_0_1", Coverage::sphere, 0.1, 0, FitKind::automatic,
                              false, FitKind::full, 0.15, 0.003},
                      MagCase{"sphere_noise_2", Coverage::sphere, 2.0, 0, FitKind::automatic, false,
                              FitKind::full, 2.0, 0.04},
                      MagCase{"sphere_offset_kind", Coverage::sphere, 0.4, 0, FitKind::offset,
                              false, FitKind::offset, 8.0, 1},
                      MagCase{"hemisphere_auto", Coverage::hemisphere, 0.4, 0, FitKind::automatic,
                              false, FitKind::offset, 6.0, 1},
                      MagCase{"hemisphere_aligned_auto", Coverage::hemisphere, 0.4, 0,
                              FitKind::automatic, false, FitKind::diagonal, 1.0, 1, true},
                      MagCase{"hemisphere_full_refused", Coverage::hemisphere, 0.4, 0,
                              FitKind::full, true, FitKind::full, 0, 0},
                      MagCase{"one_axis_refused", Coverage::oneAxis, 0.4, 0, FitKind::automatic,
                              true, FitKind::offset, 0, 0},
                      MagCase{"one_axis_noiseless_refused", Coverage::oneAxis, 0, 0,
                              FitKind::offset, true, FitKind::offset, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quarvel::calibration

namespace quarvel::calibration {
namespace {

// The real recording (a sensor in motion, magnetometer in uT).
TEST(MagnetometerFit, RealRecordingNarrowsTheNormSpread) {
    std::vector<Vec3> mag;
    // The directory macro has to expand to a string literal, because it is joined to the file name
    // at compile time.
    std::FILE* f = std::fopen(QUARVEL_TEST_DATA "/imu-recording-285hz.csv", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr); // the header
    double v[9];
    // Stops at the end of the file or at the first row that does not yield nine numbers. The exact
    // count checked below therefore also catches a damaged or shortened recording.
    while (std::fscanf(f, "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                       &v[5], &v[6], &v[7], &v[8])
           == 9)
        mag.push_back({v[6], v[7], v[8]});
    std::fclose(f);
    ASSERT_EQ(mag.size(), 13500u);
    const EllipsoidFit fit = fitEllipsoid(mag);
    std::printf("recording: kind %s, coverage %.2f, spread %.2f%% -> %.2f%%, field %.2f uT, "
                "used %zu, left out %zu\n",
                kindName(fit.kind), fit.coverage, fit.spreadBefore, fit.spreadAfter,
                fit.fieldStrength, fit.used, fit.leftOut);
    // The recording was calibrated already: what is left is mostly the sensor's noise (0.7 uT
    // within any 3.5 s), and its motion covers less than half of the sphere.
    EXPECT_NEAR(fit.spreadBefore, 1.87, 0.01);
    EXPECT_LT(fit.spreadAfter, 1.70);
    EXPECT_NEAR(fit.coverage, 0.39, 0.05);
    // Coverage near 0.39 does not support a full matrix, so the automatic choice is expected to
    // settle one step lower.
    EXPECT_EQ(fit.kind, FitKind::diagonal);
    EXPECT_NEAR(fit.fieldStrength, 45, 1);
    // At most 2 percent may be left out, fewer than 270 of the 13500 readings.
    EXPECT_LT(fit.leftOut, mag.size() / 50);
}

// A wrongly rotated copy of a symmetric fit: S adds no rotation, so a distortion with a rotation
// in it is recovered up to that rotation, S W orthogonal up to scale.
TEST(MagnetometerFit, NoRotationInTheMatrix) {
    auto dist = sim::typicalDistortion();
    // The rotation R acts after W. For a symmetric W the symmetric matrix that undoes R W is R
    // times the inverse of W times R transposed, so S R W comes out as R itself, up to scale.
    dist.w = multiply(sim::rotation({0, 0, 1}, 0.3), dist.w);
    const auto mag = sim::readings(dist, 48, Coverage::sphere, 3000, 0.4, 0);
    const EllipsoidFit fit = fitEllipsoid(mag);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_DOUBLE_EQ(fit.matrix[i][j], fit.matrix[j][i]);
    const Mat3 sw = multiply(fit.matrix, dist.w);
    // For a rotation times a scale s, the transpose times the matrix is s squared times the
    // identity. Dividing by the first entry removes s, leaving 1 on the diagonal and 0 elsewhere.
    const Mat3 gram = multiply(transpose(sw), sw);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(gram[i][j] / gram[0][0], i == j ? 1 : 0, 0.01);
}

TEST(MagnetometerFit, KnownFieldStrengthScalesTheMatrix) {
    const auto dist = sim::typicalDistortion();
    const auto mag = sim::readings(dist, 48, Coverage::sphere, 3000, 0.4, 0);
    EllipsoidOptions o;
    const EllipsoidFit fitted = fitEllipsoid(mag, o);
    o.fieldStrength = 50;
    // Both fits see the same readings and differ in this option alone, so the two matrices may
    // differ only by the factor 50 / fitted.fieldStrength.
    const EllipsoidFit known = fitEllipsoid(mag, o);
    EXPECT_EQ(known.fieldStrength, 50);
    EXPECT_NEAR(known.matrix[0][0] / fitted.matrix[0][0], 50 / fitted.fieldStrength, 1e-9);
    // The mean corrected length must come out at the given strength. The simulation has no
    // outliers here, so all readings can be averaged without leaving some out.
    double norm = 0;
    for (const Vec3& m : mag) {
        const Vec3 c = known.apply(m);
        norm += std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    }
    EXPECT_NEAR(norm / static_cast<double>(mag.size()), 50, 0.05);
}

TEST(MagnetometerFit, RefusalSaysWhatIsMissing) {
    const auto mag = sim::readings(sim::typicalDistortion(), 48, Coverage::oneAxis, 500, 0.4, 0);
    try {
        fitEllipsoid(mag);
        FAIL() << "no refusal";
    } catch (const CalibrationError& e) {
        // The message is checked in three parts: what failed, what the readings look like and what
        // the user should do. Its remaining wording is free to change.
        const std::string m = e.what();
        EXPECT_NE(m.find("cannot determine even an offset"), std::string::npos) << m;
        EXPECT_NE(m.find("about one axis"), std::string::npos) << m;
        EXPECT_NE(m.find("turn the sensor"), std::string::npos) << m;
    }
    // Two readings are too few to fix an offset. The next line has 100 of them but all at one
    // point, so a check on the count alone would not be enough.
    EXPECT_THROW(fitEllipsoid(std::vector<Vec3>{{1, 2, 3}, {1, 2, 3}}), CalibrationError);
    EXPECT_THROW(fitEllipsoid(std::vector<Vec3>(100, Vec3{1, 2, 3})), CalibrationError);
}

TEST(Coverage, EqualAreaCells) {
    // Every cell is hit by its own centre; a half sphere fills half the cells.
    std::vector<Vec3> centres, upper;
    // Going from cell to centre and back must return the same index, which ties the two functions
    // to one numbering.
    for (int k = 0; k < coverageCells; ++k) {
        centres.push_back(coverageCellCentre(k));
        if (centres.back()[2] > 0)
            upper.push_back(centres.back());
        EXPECT_EQ(coverageCell(centres.back()), k);
    }
    EXPECT_EQ(sphereCoverage(centres), 1.0);
    // Exact equality needs the centres split evenly about the equator. A centre with z = 0 would
    // not be in the upper set, and the share would fall below one half.
    EXPECT_EQ(sphereCoverage(upper), 0.5);
    // The zero vector has no direction, so it must count for no cell and must not turn the result
    // into a NaN.
    EXPECT_EQ(sphereCoverage(std::vector<Vec3>{{0, 0, 0}}), 0.0);
}

} // namespace
} // namespace quarvel::calibration
