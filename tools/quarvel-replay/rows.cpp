#include "rows.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quarvel::replay {

FieldStatus parseStamp(std::string_view f, Stamp& s) {
    if (!f.empty() && f.front() == '+') {
        f.remove_prefix(1);
    }
    const char* end = f.data() + f.size();
    {
        const auto [ptr, ec] = std::from_chars(f.data(), end, s.integer);
        if (ec == std::errc() && ptr == end) {
            s.integral = true;
            s.value = static_cast<double>(s.integer);
            return FieldStatus::ok;
        }
    }
    s.integral = false;
    const auto [ptr, ec] = std::from_chars(f.data(), end, s.value);
    if (f.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return FieldStatus::notNumber;
    }
    return ec == std::errc() && std::isfinite(s.value) ? FieldStatus::ok : FieldStatus::notFinite;
}

double difference(const Stamp& a, const Stamp& b) {
    if (a.integral && b.integral && (a.integer < 0) == (b.integer < 0)) {
        return static_cast<double>(b.integer - a.integer); // same signs: cannot overflow
    }
    return b.value - a.value;
}

LogStart::Result startLog(LineReader& reader, const Options& o, LogStart& s, LineError& e) {
    // The first line that is neither blank nor a comment ('#' first) sets the delimiter, and is
    // the header if no field of it is a number. A UTF-8 byte-order mark before it (spreadsheets
    // write one) is not part of it.
    bool content = false;
    while (!content && reader.next(s.first)) {
        if (++s.lineNo == 1 && s.first.starts_with("\xEF\xBB\xBF")) {
            s.first.remove_prefix(3);
        }
        content = !isBlank(s.first) && !isComment(s.first);
    }
    if (!content) {
        return LogStart::empty;
    }
    const Delimiter d =
        o.delimiter != 0 ? static_cast<Delimiter>(o.delimiter) : detectDelimiter(s.first);
    s.delimiter = d;
    s.header = isHeader(s.first, d);
    std::vector<std::string> names;
    if (s.header) {
        for (std::string_view f : splitFields(s.first, d)) {
            names.emplace_back(f);
        }
    }
    const int fields = static_cast<int>(s.header ? names.size() : splitFields(s.first, d).size());
    s.layout.fieldLine = s.lineNo;
    if (!resolveLayout(o, names, fields, s.layout, e)) {
        e.line = s.lineNo;
        return LogStart::bad;
    }
    return LogStart::ok;
}

} // namespace quarvel::replay
