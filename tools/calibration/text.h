// printf-style formatting into a string, for the calibration's messages and reports.
#pragma once

#include <cstdio>
#include <string>

namespace quarvel::calibration {

template <class... Args> std::string format(const char* f, Args... args) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, args...);
    return buffer;
}

} // namespace quarvel::calibration
