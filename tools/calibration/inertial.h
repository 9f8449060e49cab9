// Gyroscope bias, Allan deviation, noise figures and the accelerometer's calibration from logs.
#pragma once

#include "ellipsoid.h"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace quarvel::calibration {

inline constexpr double standardGravity = 9.80665;

// A sample is at rest when, over the window centred on it, every gyroscope axis varies less than
// gyroscopeStd, every accelerometer axis less than accelerometerStd, the mean rate is below
// maxRate (a larger "bias" is a steady turn) and the mean acceleration's norm is within
// gravityTolerance of gravity.
struct RestOptions {
    double rate = 0;                // Hz, required
    double window = 0.5;            // s
    double gyroscopeStd = 0.03;     // rad/s
    double accelerometerStd = 0.15; // m/s^2
    double maxRate = 0.1;           // rad/s
    double gravityTolerance = 1.5;  // m/s^2
    double gravity = standardGravity;
    double minRest = 2; // s in total, for the gyroscope bias
};

// The stretches at rest, as [begin, end) sample ranges at least one window long.
std::vector<std::pair<std::size_t, std::size_t>>
restStretches(std::span<const Vec3> gyr, std::span<const Vec3> acc, const RestOptions& options);

struct GyroscopeBias {
    Vec3 bias{};
    Vec3 std{};              // of the samples about the bias, rad/s
    std::size_t samples = 0; // at rest
    std::size_t stretches = 0;
    double seconds = 0;
};

// The mean rate over the stretches at rest; CalibrationError when they total less than minRest.
GyroscopeBias gyroscopeBias(std::span<const Vec3> gyr, std::span<const Vec3> acc,
                            const RestOptions& options);

// Overlapping Allan deviation of each column of x (rows of `columns` values) at octave-spaced
// cluster times tau = m / rate, m = 1, 2, 4, ... while 2 m < rows. adev is row-major (K, columns).
struct AllanDeviation {
    std::vector<double> tau;
    std::vector<double> adev;
    std::size_t columns = 0;
    std::vector<std::size_t> clusters; // m of each tau
};
AllanDeviation allanDeviation(std::span<const double> x, std::size_t columns, double rate);

// Noise figures of one sensor axis from its Allan deviation: white noise density N (rad/s/sqrt(Hz)
// or m/s^2/sqrt(Hz)), rate random walk K (per s, per sqrt(Hz)) from a fit of
// sigma^2 = N^2 / tau + B0 + K^2 tau / 3, and the bias instability: the smallest deviation / 0.664.
struct AxisNoise {
    double noiseDensity = 0;
    double randomWalk = 0;
    double biasInstability = 0;
    double biasInstabilityTau = 0; // s, where the deviation is smallest
};
AxisNoise axisNoise(const AllanDeviation& allan, std::size_t column, double rate);

struct NoiseFigures {
    std::array<AxisNoise, 3> gyroscope;
    std::array<AxisNoise, 3> accelerometer;
    // The largest of the axes: one figure per sensor, as filters and estimators take them.
    double gyroscopeNoiseDensity = 0, gyroscopeRandomWalk = 0, gyroscopeBiasInstability = 0;
    double accelerometerNoiseDensity = 0, accelerometerRandomWalk = 0,
           accelerometerBiasInstability = 0;
    AllanDeviation gyroscopeAllan, accelerometerAllan;
    double seconds = 0;
};

// From a stationary log (CalibrationError when shorter than minSeconds or when it moves).
NoiseFigures noiseFigures(std::span<const Vec3> gyr, std::span<const Vec3> acc, double rate,
                          double minSeconds = 10);

struct AccelerometerCalibration {
    EllipsoidFit fit;
    std::vector<Vec3> poses; // mean reading of each pose
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    std::size_t distinctPoses = 0; // more than 20 degrees apart
};

// The static poses of a log held still in several orientations, fitted with gravity as the norm.
AccelerometerCalibration accelerometerCalibration(std::span<const Vec3> gyr,
                                                  std::span<const Vec3> acc,
                                                  const RestOptions& rest, FitKind kind);

} // namespace quarvel::calibration
