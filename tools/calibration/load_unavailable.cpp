// loadCalibration for builds without the JSON library.
#include "load_calibration.h"

namespace quarvel::calibration {

bool loadCalibration(const std::string&, quarvel::Calibration&, std::string& error) {
    error = "built without calibration file support (install nlohmann-json3-dev and "
            "libeigen3-dev, then configure again)";
    return false;
}

} // namespace quarvel::calibration
