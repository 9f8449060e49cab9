// Robust ellipsoid fits for the magnetometer and the accelerometer: calibrated = S (raw - offset),
// S symmetric positive definite, so the fit adds no rotation.
#pragma once

#include "matrix3.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::calibration {

// Readings that cannot give what was asked; the message says what is missing and what to do.
class CalibrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// offset: a sphere; diagonal: an axis-aligned ellipsoid; full: any ellipsoid; automatic: the
// largest of these that the readings determine.
enum class FitKind { offset, diagonal, full, automatic };
const char* kindName(FitKind kind); // "offset", "diagonal", "full", "auto"
std::optional<FitKind> parseKind(std::string_view text);

struct EllipsoidOptions {
    FitKind kind = FitKind::automatic;
    // > 0: the norm of the calibrated readings (a known local field, or gravity); 0: fitted.
    double fieldStrength = 0;
    // The least coverage at which `automatic` takes (and an explicit kind accepts) each kind.
    double minCoverageDiagonal = 0.35;
    double minCoverageFull = 0.6;
    // Readings whose residual exceeds this many robust standard deviations are left out.
    double trim = 5;
    // Named in messages: "magnetometer", "accelerometer".
    std::string sensor = "magnetometer";
    // What a reading's direction is along, in messages: "the field", "gravity".
    std::string along = "the field";
};

struct EllipsoidFit {
    FitKind kind = FitKind::offset;
    Vec3 offset{};
    Mat3 matrix = identity3;
    double fieldStrength = 0;
    double coverage = 0;     // fraction of equal-area cells of the sphere holding readings
    double spreadBefore = 0; // standard deviation of the norms over their mean, %, readings used
    double spreadAfter = 0;
    std::size_t used = 0;
    std::size_t leftOut = 0;
    std::vector<double> residuals;  // every reading: calibrated norm minus field strength
    std::vector<bool> inlier;       // every reading: used by the fit
    double rmsResidual = 0;         // over the readings used
    double conditioning = 0;        // smallest eigenvalue of the normalised normal matrix
    std::vector<std::string> notes; // why a larger kind was not taken, low coverage

    Vec3 apply(const Vec3& raw) const;
};

EllipsoidFit fitEllipsoid(std::span<const Vec3> readings, const EllipsoidOptions& options = {});

// Fraction of the sphere's equal-area cells (100, around a Fibonacci lattice) that hold at least
// one of the directions (need not be unit length; zero vectors are skipped).
double sphereCoverage(std::span<const Vec3> directions);
inline constexpr int coverageCells = 100;
// The centre of cell k, and the cell of a unit direction.
Vec3 coverageCellCentre(int k);
int coverageCell(const Vec3& unit);

// The readings' norms: standard deviation over mean, in percent.
double normSpread(std::span<const Vec3> v);

} // namespace quarvel::calibration
