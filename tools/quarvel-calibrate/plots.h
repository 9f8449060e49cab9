// The plots of quarvel-calibrate, drawn by gnuplot into PNG files.
#pragma once

#include "ellipsoid.h"
#include "inertial.h"

#include <span>
#include <string>

namespace quarvel::calibrate {

// True when gnuplot can be run.
bool gnuplotAvailable();

// Each returns an empty string when drawn, else what went wrong.
// Raw and calibrated readings on the three planes with the fitted shape, and the coverage.
std::string plotEllipsoid(const std::string& png, const std::string& title,
                          std::span<const calibration::Vec3> raw,
                          const calibration::EllipsoidFit& fit);
// The Allan deviations (log-log) with the noise figures' lines and points.
std::string plotAllan(const std::string& png, const calibration::NoiseFigures& f);
// The rate's norm over time with the stretches at rest marked.
std::string plotRest(const std::string& png, std::span<const calibration::Vec3> gyr, double rate,
                     std::span<const std::pair<std::size_t, std::size_t>> rest);

} // namespace quarvel::calibrate
