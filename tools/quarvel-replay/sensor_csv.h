// The text of sensor logs: delimiters, fields, headers and the names of columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::replay {

// Fields are separated by one delimiter character, spaces and tabs around each field ignored;
// or, for `spaces`, by runs of spaces and tabs.
enum class Delimiter : char { comma = ',', semicolon = ';', tab = '\t', spaces = ' ' };

// The delimiter of a log from its first line: the most frequent of comma, semicolon and tab
// (in that order on a tie), else runs of spaces.
Delimiter detectDelimiter(std::string_view line);

// The line without a trailing '\r'.
std::string_view stripCr(std::string_view line);

// True for a line of nothing but spaces and tabs.
bool isBlank(std::string_view line);

// True for a comment line: '#' after any spaces and tabs.
bool isComment(std::string_view line);

// The fields of a line, trimmed.
std::vector<std::string_view> splitFields(std::string_view line, Delimiter d);

// True when no field of the line reads as a number: a header such as "gx,gy,gz,ax,ay,az".
bool isHeader(std::string_view line, Delimiter d);

// What the filter reads, in this order; a log's columns are mapped onto them.
enum Channel : int { gx, gy, gz, ax, ay, az, mx, my, mz, time, channelCount };

const char* channelName(int channel); // "gx" ... "mz", "time"

// What a header name says: the channel (or -1) and a unit given with it, lowercase ("rad/s",
// "deg/s", "ms", ...; empty when none). Names are compared without case, spaces, '_', '-' and
// '.', and without a unit in parentheses or brackets: "Gyro_X (rad/s)" is gx in rad/s.
struct ColumnName {
    int channel = -1;
    std::string unit;
};
ColumnName interpretName(std::string_view name);

// A field for a message: in single quotes, cut to 40 characters.
std::string quoted(std::string_view field);

} // namespace quarvel::replay
