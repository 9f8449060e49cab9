/*
 * Breaks the text of a log line into delimiter, fields and column names. startLog first passes
 * over blank and comment lines, then has the delimiter detected, and only with that can the line
 * be split and tested for being a header. A header name is reduced to a bare key and a unit, and
 * the key is looked up in the tables of spellings below. Nothing here keeps state. Fields and
 * trimmed lines are views into the caller's text and last no longer than it does, while units and
 * quoted messages are copies.
 */
#include "sensor_csv.h"

#include "number_text.h"

#include <array>
#include <cctype>

namespace quarvel::replay {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Text of nothing but spaces and tabs gives an empty view, which isBlank relies on.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Spellings of the sensors' names before the axis letter, compared as interpretName says.
constexpr std::array<std::string_view, 7> gyroscopeNames = {
    "g", "gyr", "gyro", "gyroscope", "w", "angularvelocity", "rotationrate"};
// Entries in these tables must be lowercase and free of spaces, '_', '-' and '.', since the key
// they are compared with has been reduced that way; any other spelling could never match.
constexpr std::array<std::string_view, 5> accelerometerNames = {"a", "acc", "accel",
                                                                "accelerometer", "acceleration"};
constexpr std::array<std::string_view, 6> magnetometerNames = {
    "m", "mag", "magn", "magnetometer", "magneticfield", "b"};
// Matched against the whole key or its beginning, as time has no axis letter.
constexpr std::array<std::string_view, 3> timeNames = {"t", "time", "timestamp"};
constexpr std::array<std::string_view, 4> timeUnits = {"s", "ms", "us", "ns"};

template <std::size_t n>
bool oneOf(std::string_view s, const std::array<std::string_view, n>& set) {
    for (std::string_view x : set) {
        if (s == x) {
            return true;
        }
    }
    return false;
}

// The cast matters for bytes above 127: tolower is undefined for a negative char.
std::string lowerWithout(std::string_view s, std::string_view dropped) {
    std::string out;
    for (char c : s) {
        if (dropped.find(c) == std::string_view::npos) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

} // namespace

Delimiter detectDelimiter(std::string_view line) {
    int counts[3] = {};
    for (char c : line) {
        counts[0] += c == ',';
        counts[1] += c == ';';
        counts[2] += c == '\t';
    }
    constexpr Delimiter choices[3] = {Delimiter::comma, Delimiter::semicolon, Delimiter::tab};
    int best = 0;
    for (int i = 1; i < 3; ++i) {
        // Strictly greater, so a tie keeps the earlier choice: "a;b,c" counts one comma and one
        // semicolon and stays with comma.
        best = counts[i] > counts[best] ? i : best;
    }
    return counts[best] > 0 ? choices[best] : Delimiter::spaces;
}

std::string_view stripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool isBlank(std::string_view line) {
    return trim(line).empty();
}

bool isComment(std::string_view line) {
    return trim(line).starts_with('#');
}

std::vector<std::string_view> splitFields(std::string_view line, Delimiter d) {
    std::vector<std::string_view> fields;
    if (d == Delimiter::spaces) {
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && isSpace(line[i])) {
                ++i;
            }
            const std::size_t start = i;
            while (i < line.size() && !isSpace(line[i])) {
                ++i;
            }
            // Trailing spaces leave start at the end of the line, and no empty field is added for
            // them.
            if (i > start) {
                fields.push_back(line.substr(start, i - start));
            }
        }
        return fields;
    }
    for (std::size_t start = 0;;) {
        const std::size_t next = line.find(static_cast<char>(d), start);
        const std::size_t end = next == std::string_view::npos ? line.size() : next;
        // Empty fields are kept, so columns hold their positions: "1,,3," gives four fields, the
        // second and fourth empty.
        fields.push_back(trim(line.substr(start, end - start)));
        if (next == std::string_view::npos) {
            return fields;
        }
        start = next + 1;
    }
}

bool isHeader(std::string_view line, Delimiter d) {
    // With spaces as delimiter a blank line has no fields, and the loop below would let it pass as
    // a header.
    if (isBlank(line)) {
        return false;
    }
    for (std::string_view field : splitFields(line, d)) {
        float v = 0.0f;
        // A number out of range still counts as a number, so such a line is data and its error is
        // reported there rather than hidden in a header.
        if (parseFloat(field, v) != FieldStatus::notNumber) {
            return false;
        }
    }
    return true;
}

// The names follow the order of Channel. The index is not checked, so -1 for an unknown column
// must not be passed.
const char* channelName(int channel) {
    constexpr const char* names[channelCount] = {"gx", "gy", "gz", "ax", "ay",
                                                 "az", "mx", "my", "mz", "time"};
    return names[channel];
}

ColumnName interpretName(std::string_view name) {
    ColumnName result;
    std::string key;
    // A unit in parentheses or brackets is set apart; the rest is the key.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '(' || c == '[') {
            const std::size_t close = name.find(c == '(' ? ')' : ']', i);
            const std::size_t stop = close == std::string_view::npos ? name.size() : close;
            result.unit = lowerWithout(name.substr(i + 1, stop - i - 1), " ");
            // The loop's ++i then steps over the closing bracket; when there is none, the rest of
            // the name is the unit and the loop ends.
            i = stop;
        } else {
            key += lowerWithout(std::string_view(&name[i], 1), " \t_-.");
        }
    }
    for (std::string_view micro : {"\xc2\xb5s", "\xce\xbcs"}) { // micro sign, Greek mu
        if (result.unit == micro) {
            result.unit = "us";
        }
    }
    if (oneOf(key, timeNames)) {
        result.channel = time;
        return result;
    }
    // A unit may also be joined to the name: "timestamp_ms" has the key "timestampms", which is
    // "timestamp" followed by "ms". Such a unit replaces one given in brackets.
    for (std::string_view t : timeNames) {
        const std::string_view k = key;
        if (k.size() > t.size() && k.substr(0, t.size()) == t
            && oneOf(k.substr(t.size()), timeUnits)) {
            result.channel = time;
            result.unit = std::string(k.substr(t.size()));
            return result;
        }
    }
    // An axis letter needs a sensor name before it, and back() needs a key that is not empty.
    if (key.size() < 2) {
        return result;
    }
    const char axis = key.back();
    const std::string_view sensor = std::string_view(key).substr(0, key.size() - 1);
    if (axis != 'x' && axis != 'y' && axis != 'z') {
        return result;
    }
    // Added to the sensor's x channel, which works because x, y and z are consecutive in Channel:
    // "Mag Z" has the key "magz", offset 2, and becomes mx + 2, which is mz.
    const int offset = axis - 'x';
    if (oneOf(sensor, gyroscopeNames)) {
        result.channel = gx + offset;
    } else if (oneOf(sensor, accelerometerNames)) {
        result.channel = ax + offset;
    } else if (oneOf(sensor, magnetometerNames)) {
        result.channel = mx + offset;
    }
    return result;
}

std::string quoted(std::string_view field) {
    constexpr std::size_t shown = 40;
    std::string s = "'";
    s.append(field.substr(0, shown));
    if (field.size() > shown) {
        s.append("...");
    }
    s.append("'");
    return s;
}

} // namespace quarvel::replay
