// Whole logs in memory, for tools that need every row at once (quarvel-calibrate): read as
// quarvel-replay reads them, from the same start (startLog) and the same parser.
#pragma once

#include "layout.h"
#include "options.h"
#include "rows.h"

#include <string>
#include <vector>

namespace quarvel::replay {

// A whole log: its rows, with the gyroscope in rad/s, and the layout they were read with.
struct Log {
    std::vector<Row> rows;
    Layout layout;
};

// Reads o.path (standard input for "-" or none); false with a message ("FILE:LINE: column C:
// ...") when it cannot be opened or read, or holds no data rows.
bool readLog(const Options& o, Log& log, std::string& error);

} // namespace quarvel::replay
