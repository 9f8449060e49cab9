// The start of a log (delimiter, header, column layout) and whole logs in memory, for every tool
// that reads the logs quarvel-replay reads.
#pragma once

#include "layout.h"
#include "options.h"
#include "rows.h"

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

// What the first line that is not blank says: the delimiter (--delimiter, else detected), the
// header when no field of it is a number, and the layout of the channels.
struct LogStart {
    bool content = false; // false: the log holds only blank lines
    Delimiter delimiter = Delimiter::comma;
    bool header = false;
    std::string_view line; // the first line, valid until the reader's next call
    int lineNo = 0;
    Layout layout;
};

// Reads up to the first line that is not blank and resolves the layout; false (e set) when the
// layout cannot be resolved.
bool startLog(LineReader& reader, const Options& o, LogStart& start, LineError& e);

// A whole log: its rows, with the gyroscope in rad/s, and the layout they were read with.
struct Log {
    std::vector<Row> rows;
    Layout layout;
};

// Reads o.path (standard input for "-" or none); false with a message ("FILE:LINE: column C:
// ...") when it cannot be opened or read, or holds no data rows.
bool readLog(const Options& o, Log& log, std::string& error);

} // namespace quarvel::replay
