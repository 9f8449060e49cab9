// quarvel-calibrate: fits calibrations from sensor logs into the calibration file, and checks it.
#pragma once

#include <cstdio>

namespace quarvel::calibrate {

// The whole program; returns the exit status: 0 done, 1 the data was refused (nothing written),
// 2 a usage error or unreadable input, 3 the plot could not be drawn (the file was written).
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

} // namespace quarvel::calibrate
