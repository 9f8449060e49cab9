// Reading a calibration file into the apply step's numbers, for tools that need nothing else of
// the file (quarvel-replay --calibration).
#pragma once

#include "QuarvelAHRSCalibration.h"

#include <string>

namespace quarvel::calibration {

// False with a message when the file cannot be read or is not a valid calibration (or when
// the tools were built without calibration support).
bool loadCalibration(const std::string& path, quarvel::Calibration& out, std::string& error);

} // namespace quarvel::calibration
