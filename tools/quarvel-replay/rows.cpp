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

} // namespace quarvel::replay
