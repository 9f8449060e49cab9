// std::from_chars for float and double where the C++ library lacks them (libc++ 14, which the
// wasm32-wasi build uses): the same syntax (general format: [-]digits[.digits][e[+-]digits],
// inf, infinity, nan, nan(...), no leading space or '+', no hex), the longest such prefix,
// read by strtof/strtod, which round correctly in wasi-libc. Out of range as libstdc++ reports
// it: a value that overflows to infinity or underflows to zero. Included ahead of every
// source of the module's log reader by web/CMakeLists.txt.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000

namespace quarvel::detail {

inline bool isDigit(char c) {
    return static_cast<unsigned>(c - '0') < 10u;
}

inline bool startsWithNoCase(const char* s, const char* end, const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - s) < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if ((s[i] | 0x20) != word[i]) {
            return false;
        }
    }
    return true;
}

// The end of the longest prefix of [s, end) in from_chars' general format, or s for none.
inline const char* numberEnd(const char* s, const char* end) {
    const char* p = s;
    if (p != end && *p == '-') {
        ++p;
    }
    if (startsWithNoCase(p, end, "infinity")) {
        return p + 8;
    }
    if (startsWithNoCase(p, end, "inf")) {
        return p + 3;
    }
    if (startsWithNoCase(p, end, "nan")) {
        const char* q = p + 3;
        if (q != end && *q == '(') {
            const char* r = q + 1;
            while (r != end
                   && (isDigit(*r) || ((*r | 0x20) >= 'a' && (*r | 0x20) <= 'z') || *r == '_')) {
                ++r;
            }
            if (r != end && *r == ')') {
                return r + 1;
            }
        }
        return q;
    }
    const char* digits = p;
    while (p != end && isDigit(*p)) {
        ++p;
    }
    bool any = p != digits;
    if (p != end && *p == '.') {
        const char* fraction = ++p;
        while (p != end && isDigit(*p)) {
            ++p;
        }
        any = any || p != fraction;
    }
    if (!any) {
        return s;
    }
    if (p != end && (*p | 0x20) == 'e') {
        const char* q = p + 1;
        if (q != end && (*q == '+' || *q == '-')) {
            ++q;
        }
        const char* exponent = q;
        while (q != end && isDigit(*q)) {
            ++q;
        }
        if (q != exponent) {
            p = q;
        }
    }
    return p;
}

template <class T, class Read>
std::from_chars_result fromChars(const char* first, const char* last, T& value, Read read) {
    const char* end = numberEnd(first, last);
    if (end == first) {
        return {first, std::errc::invalid_argument};
    }
    char text[128];
    const std::size_t n = static_cast<std::size_t>(end - first);
    std::string copy;
    const char* c = text;
    if (n < sizeof text) {
        std::memcpy(text, first, n);
        text[n] = '\0';
    } else {
        copy.assign(first, n);
        c = copy.c_str();
    }
    errno = 0;
    const T x = read(c);
    if (errno == ERANGE && (std::isinf(x) || x == 0)) {
        return {end, std::errc::result_out_of_range};
    }
    value = x;
    return {end, std::errc()};
}

} // namespace quarvel::detail

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format = chars_format::general) {
    return quarvel::detail::fromChars(first, last, value,
                                      [](const char* s) { return std::strtof(s, nullptr); });
}

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    return quarvel::detail::fromChars(first, last, value,
                                      [](const char* s) { return std::strtod(s, nullptr); });
}

} // namespace std

#endif
