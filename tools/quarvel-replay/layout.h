// Where a log's channels are among its fields: from --columns, the header's names, or position.
#pragma once

#include "options.h"
#include "sensor_csv.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

// Where each channel is among a data line's fields, and how to read them.
struct Layout {
    int fields = 0;    // per data line
    int fieldLine = 0; // the line that set it: the header, else the first data row
    std::array<int, channelCount> column{}; // 0-based field per channel; -1 when absent
    bool nineAxis = false;
    bool gyroDegrees = false;
    double timeScale = 1.0;
    std::vector<signed char> role; // per field: its channel, or -1 when unused
};

struct LineError {
    int column = 0; // 1-based; 0 when the error is the line's as a whole
    std::string message;
    int line = 0;
};

// Maps the channels onto the fields: --columns, else the header's names, else by position.
bool resolveLayout(const Options& o, const std::vector<std::string>& header, int fields, Layout& l,
                   LineError& e);

} // namespace quarvel::replay
