// quarvel-replay's command line: what it accepts and what it means.
#pragma once

#include "QuarvelAHRS.h"
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

extern const char* const usage;

// One group of output columns, in the order given.
enum class Output { q, roll, pitch, yaw, time, gravity, heading, linear, linearEarth };

struct Options {
    double rate = 512.0;
    bool rateGiven = false;
    float beta = defaultBeta;
    int gyroDegrees = -1;   // -1: the header's unit, else rad/s
    double timeScale = 0.0; // seconds per unit of the time column; 0: the header's unit, else s
    double maxGap = 10.0;
    char delimiter = 0; // 0: detected
    bool init = false;
    bool euler = false;
    bool robust = false;
    bool betaGiven = false;
    RobustFilter::Settings settings;
    const char* settingGiven = nullptr; // the first --robust-setting, which needs --robust
    bool settingsHelp = false;          // --robust-setting help
    // Applied to every row before the filter (magnetometer axes, calibration, mounting) when
    // calibrated; --mount and --mag-axes set its mounting and magnetometer axes.
    Calibration calibration;
    bool calibrated = false;
    std::string columns, time;
    // --calibration: the file whose numbers fill `calibration` (the given --mount and
    // --mag-axes kept).
    std::string calibrationPath;
    bool mountGiven = false, magAxesGiven = false;
    std::vector<Output> outputs;
    Frame frame = Frame::nwu;        // the Earth frame of q, the angles and linear_earth
    float declination = 0.0f;        // degrees, east positive: true north when not 0
    float gravity = standardGravity; // in the accelerometer's unit, removed for linear
    const char* path = nullptr;      // the first input
    std::vector<const char*> paths;  // every input (more than one only with --output-dir)
    const char* outputDir = nullptr; // --output-dir: each input to its own file there
    unsigned jobs = 0;               // --jobs: logs at once; 0, the machine's cores
};

// A finite number, the whole of s.
bool parseNumber(std::string_view s, double& out);

// The items of a comma-separated list, trimmed.
std::vector<std::string_view> splitList(std::string_view list);

// Seconds per unit for s, ms, us and ns; 0 for anything else.
double unitScale(std::string_view unit);

// The robust layer's settings, one a line with what each does.
void listRobustSettings(std::FILE* f);

// Fills o from argv; on a usage error writes what is wrong and returns false.
bool parseOptions(int argc, const char* const* argv, Options& o, bool& help, std::FILE* err);

} // namespace quarvel::replay
