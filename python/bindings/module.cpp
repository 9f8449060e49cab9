// quarvel._core: the Python module, put together from the bindings of each type.
#include "common.h"

PYBIND11_MODULE(_core, mod) {
    mod.doc() = "QuarvelAHRS orientation filter, bit for bit the C++ library.";
    mod.attr("__version__") = QUARVEL_VERSION;
    mod.attr("UPDATE_PERIOD") = quarvel::updatePeriod;
    mod.attr("DEFAULT_BETA") = quarvel::defaultBeta;

    quarvel::bind::bindCalibration(mod);
    quarvel::bind::bindFilter(mod);
    quarvel::bind::bindRobust(mod);
    quarvel::bind::bindBank(mod);
    quarvel::bind::bindConvert(mod);
#if defined(QUARVEL_PYTHON_REPLAY)
    quarvel::bind::bindReplay(mod);
#endif
    quarvel::bind::bindCalibrationFits(mod);
}
