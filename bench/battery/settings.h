// NAME=VALUE into the robust layer's settings, by the names of src/QuarvelAHRSRobustSettings.h
// (true/false for the switches): the --set option of the benchmarks.
#pragma once

#include "QuarvelAHRSRobustSettings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace battery {

// False when the name is unknown or the value does not fit it.
inline bool applySetting(quarvel::RobustFilter::Settings& s, const char* assignment) {
    const char* eq = std::strchr(assignment, '=');
    if (!eq)
        return false;
    const quarvel::RobustSettingName* n =
        quarvel::findRobustSetting(assignment, static_cast<std::size_t>(eq - assignment));
    if (!n)
        return false;
    const char* value = eq + 1;
    if (n->flag) {
        if (std::strcmp(value, "true") != 0 && std::strcmp(value, "false") != 0)
            return false;
        s.*(n->flag) = std::strcmp(value, "true") == 0;
        return true;
    }
    char* end = nullptr;
    const float x = std::strtof(value, &end);
    if (end == value || *end != '\0' || !std::isfinite(x))
        return false;
    s.*(n->number) = x;
    return true;
}

} // namespace battery
