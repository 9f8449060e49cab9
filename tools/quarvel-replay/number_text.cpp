#include "number_text.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace quarvel::replay {

namespace {

// 10^0 .. 10^22: every one exact in double.
constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^0 .. 10^-22, each the double nearest to it.
constexpr double negativePowersOfTen[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                          1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                          1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

bool isDigit(char c) {
    return static_cast<unsigned>(c - '0') < 10u;
}

// The general case: std::from_chars, and strtod to tell underflow from overflow.
FieldStatus parseSlow(std::string_view field, float& out) {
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
            out = std::signbit(wide) ? -0.0f : 0.0f;
            return FieldStatus::ok;
        }
        return FieldStatus::notFinite;
    }
    return std::isfinite(out) ? FieldStatus::ok : FieldStatus::notFinite;
}

char* formatSlow(float x, char* out) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(x));
    std::memcpy(out, text, static_cast<std::size_t>(n));
    return out + n;
}

} // namespace

const char* scanFloat(const char* s, float& out) {
    const bool negative = *s == '-';
    s += *s == '-' || *s == '+';
    // The digits as one integer, the point as a power of ten. The terminator ends each loop,
    // so there is no test for the end of the text per character.
    const char* const first = s;
    std::uint64_t mantissa = 0;
    for (unsigned d; (d = static_cast<unsigned>(*s - '0')) < 10u && s - first < 20; ++s) {
        mantissa = mantissa * 10 + d;
    }
    int digits = static_cast<int>(s - first), exponent = 0;
    if (*s == '.') {
        const char* const point = ++s;
        for (unsigned d; (d = static_cast<unsigned>(*s - '0')) < 10u && s - point < 20; ++s) {
            mantissa = mantissa * 10 + d;
        }
        exponent = -static_cast<int>(s - point);
        digits -= exponent;
    }
    if (digits == 0 || digits > 19) {
        return nullptr;
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        const bool down = *s == '-';
        s += *s == '-' || *s == '+';
        const char* const e0 = s;
        int e = 0;
        for (; isDigit(*s) && s - e0 < 4; ++s) {
            e = e * 10 + (*s - '0');
        }
        if (s == e0 || isDigit(*s)) {
            return nullptr;
        }
        exponent += down ? -e : e;
    }
    if (mantissa == 0) {
        out = negative ? -0.0f : 0.0f;
        return s;
    }
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
        return nullptr;
    }
    // d is the decimal value within two units of double's last place: one rounding when the
    // power is a whole one, m * 10^-k rounds 10^-k once more. Its rounding to float is then the
    // value's own, unless d lies within those units of halfway between two floats (the value
    // may lie on either side), or outside the normal range.
    const double m = static_cast<double>(mantissa);
    const double d = exponent < 0 ? m * negativePowersOfTen[-exponent] : m * powersOfTen[exponent];
    const std::uint64_t halfway =
        (std::bit_cast<std::uint64_t>(d) & 0x1fffffffu) - 0x10000000u + 4u;
    if (!(d >= static_cast<double>(FLT_MIN) && d <= static_cast<double>(FLT_MAX))
        || halfway <= 8u) {
        return nullptr;
    }
    const float f = static_cast<float>(d);
    out = negative ? -f : f;
    return s;
}

FieldStatus parseFloat(std::string_view field, float& out) {
    char text[64];
    if (!field.empty() && field.size() < sizeof text) {
        std::memcpy(text, field.data(), field.size());
        text[field.size()] = '\0';
        if (scanFloat(text, out) == text + field.size()) {
            return FieldStatus::ok;
        }
    }
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1); // from_chars takes no plus sign; a sensor log may
        if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
            return FieldStatus::notNumber;
        }
    }
    return field.empty() ? FieldStatus::notNumber : parseSlow(field, out);
}

namespace {

constexpr char digitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void twoDigits(char* out, std::uint32_t n) {
    std::memcpy(out, digitPairs + 2 * n, 2);
}

} // namespace

char* formatFloat(float x, char* out) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const int biased = static_cast<int>(bits >> 23 & 0xff);
    if (biased == 0 || biased == 0xff) {
        // Zero, subnormals, infinities and NaN: rare here, and printf knows them.
        if ((bits & 0x7fffffffu) == 0) {
            if (bits >> 31) {
                *out++ = '-';
            }
            *out++ = '0';
            return out;
        }
        return formatSlow(x, out);
    }
    char* const start = out;
    *out = '-';
    out += bits >> 31;
    const double v = std::fabs(static_cast<double>(x));
    // The decimal exponent p, 10^p <= v < 10^(p+1), from the binary one (then corrected by
    // one), and y = v * 10^(8 - p), whose rounding to an integer gives the nine digits.
    int p = ((biased - 127) * 1233) >> 12;
    double y = 0.0;
    for (int tries = 0;; ++tries) {
        const int k = 8 - p;
        if (k < -22 || k > 22 || tries == 3) {
            return formatSlow(x, start);
        }
        y = k >= 0 ? v * powersOfTen[k] : v / powersOfTen[-k];
        if (y < 1e8) {
            --p;
        } else if (y >= 1e9) {
            ++p;
        } else {
            break;
        }
    }
    // y carries a relative error of at most 2^-53 (1.1e-7 absolute at 1e9): a value that close
    // to halfway between two integers needs the exact decimal expansion.
    const std::uint32_t below = static_cast<std::uint32_t>(y);
    const double fraction = y - below;
    if (fraction > 0.5 - 2.5e-7 && fraction < 0.5 + 2.5e-7) {
        return formatSlow(x, start);
    }
    std::uint32_t n = below + (fraction > 0.5);
    if (n == 1000000000u) {
        n = 100000000u;
        ++p;
    }
    // The digits, then padding: the copies below move whole blocks of 8 or 16 characters and
    // then advance by the count that counts.
    char d[24] = {};
    d[0] = static_cast<char>('0' + n / 100000000u);
    const std::uint32_t low = n % 100000000u, high4 = low / 10000u, low4 = low % 10000u;
    twoDigits(d + 1, high4 / 100u);
    twoDigits(d + 3, high4 % 100u);
    twoDigits(d + 5, low4 / 100u);
    twoDigits(d + 7, low4 % 100u);
    int last = 8; // the last significant digit: %g drops trailing zeros
    while (last > 0 && d[last] == '0') {
        --last;
    }
    if (p < -4 || p >= 9) {
        out[0] = d[0];
        out[1] = '.';
        std::memcpy(out + 2, d + 1, 8);
        out += last > 0 ? last + 2 : 1;
        *out++ = 'e';
        *out++ = p < 0 ? '-' : '+';
        twoDigits(out, static_cast<std::uint32_t>(p < 0 ? -p : p)); // |p| <= 30 here
        out += 2;
    } else if (p >= 0) {
        std::memcpy(out, d, 16);
        out += p + 1;
        if (last > p) {
            *out = '.';
            std::memcpy(out + 1, d + p + 1, 8);
            out += 1 + last - p;
        }
    } else {
        std::memcpy(out, "0.000000", 8);
        out += 1 - p;
        std::memcpy(out, d, 16);
        out += last + 1;
    }
    return out;
}

} // namespace quarvel::replay
