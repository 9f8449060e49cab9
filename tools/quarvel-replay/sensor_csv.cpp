#include "sensor_csv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quarvel::replay {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

enum class FieldStatus { ok, notNumber, notFinite };

FieldStatus parseField(std::string_view field, float& out) {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1); // from_chars takes no plus sign; a sensor log may
        if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
            return FieldStatus::notNumber;
        }
    }
    if (field.empty()) {
        return FieldStatus::notNumber;
    }
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, out);
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return FieldStatus::notNumber;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too small underflows harmlessly to zero; too large has no float. strtod tells which
        // (it returns 0 or HUGE_VAL), whatever the magnitude of the exponent.
        const double wide = std::strtod(std::string(field).c_str(), nullptr);
        if (std::fabs(wide) < 1.0) {
            out = 0.0f;
            return FieldStatus::ok;
        }
        return FieldStatus::notFinite;
    }
    return std::isfinite(out) ? FieldStatus::ok : FieldStatus::notFinite;
}

std::string_view stripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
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

// Calls visit(field) for each comma-separated field, trimmed, until it returns false.
template <class Visit> void forEachField(std::string_view line, Visit visit) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        if (!visit(trim(line.substr(start, end - start))) || comma == std::string_view::npos) {
            return;
        }
        start = comma + 1;
    }
}

} // namespace

LineKind parseLine(std::string_view line, Row& row, LineError& error) {
    line = stripCr(line);
    if (trim(line).empty()) {
        return LineKind::blank;
    }
    int column = 0;
    bool ok = true;
    forEachField(line, [&](std::string_view field) {
        ++column;
        if (column > 9) {
            error = {column, "more than 9 columns"};
            return ok = false;
        }
        switch (parseField(field, row.value[column - 1])) {
        case FieldStatus::ok:
            return true;
        case FieldStatus::notNumber:
            error = {column, field.empty() ? "empty field" : quoted(field) + " is not a number"};
            break;
        case FieldStatus::notFinite:
            error = {column, quoted(field) + " is not a finite single-precision number"};
            break;
        }
        return ok = false;
    });
    row.columns = ok ? column : 0;
    return ok ? LineKind::data : LineKind::error;
}

bool isHeader(std::string_view line) {
    line = stripCr(line);
    bool anyNumber = false;
    forEachField(line, [&](std::string_view field) {
        float v = 0.0f;
        anyNumber = parseField(field, v) != FieldStatus::notNumber;
        return !anyNumber;
    });
    return !anyNumber && !trim(line).empty();
}

} // namespace quarvel::replay
