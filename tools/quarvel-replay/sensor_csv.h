// Parsing of sensor-log lines: gx, gy, gz, ax, ay, az [, mx, my, mz], comma separated.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::replay {

struct Row {
    float value[9] = {};
    int columns = 0;
};

enum class LineKind { data, blank, error };

struct LineError {
    int column = 0; // 1-based
    std::string message;
};

// Splits one line (without its newline; a trailing '\r' is ignored) into numbers. Fields may
// carry spaces or tabs around them. A data line has any count of fields; the caller checks it.
// Every field must be a whole decimal (or hexadecimal) float that is finite in single
// precision; the first one that is not is reported with its 1-based column.
LineKind parseLine(std::string_view line, Row& row, LineError& error);

// True when no field of the line reads as a number: a header such as "gx,gy,gz,ax,ay,az".
bool isHeader(std::string_view line);

} // namespace quarvel::replay
