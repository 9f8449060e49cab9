// The replay tool's number text: formatFloat must give printf's "%.9g" bytes and parseFloat
// std::from_chars' float, on a spread of every float and on the cases their shortcuts refuse.
#include "number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

using quarvel::replay::FieldStatus;
using quarvel::replay::formatFloat;
using quarvel::replay::parseFloat;
using quarvel::replay::scanFloat;

std::string printed(float x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(x));
    return text;
}

std::string formatted(float x) {
    char text[64];
    return std::string(text, formatFloat(x, text));
}

// std::from_chars' float, or NaN where it has none (out of range).
float fromChars(const std::string& s) {
    float f = 0.0f;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    return ec == std::errc() ? f : NAN;
}

TEST(NumberText, FormatAndParseEveryFloatOfASpread) {
    // Every 4099th bit pattern (a million floats of every exponent), each read back as well.
    for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 4099) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(u));
        if (!std::isfinite(x)) {
            continue;
        }
        const std::string want = printed(x);
        ASSERT_EQ(formatted(x), want) << std::hex << u;
        float back = 0.0f;
        ASSERT_EQ(parseFloat(want, back), FieldStatus::ok) << want;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), static_cast<std::uint32_t>(u)) << want;
    }
}

TEST(NumberText, FormatTheCasesTheShortcutRefuses) {
    const float cases[] = {
        0.0f,          -0.0f,         1.0f,          -1.0f,         0.1f,
        1e-5f,         1e-4f,         9.9999999e-5f, 123456789.0f,  1e9f,
        999999999.0f,
        123456.0625f, // ten digits ending in 5: a tie at nine, broken to even
        123456.1875f,  0.0009765625f, 1.5e-10f,      3.4028235e38f, 1.17549435e-38f,
        1e-45f,        5.9e-39f,      16777216.0f,   0.5f,          2.5e-5f,
        9.99999944e8f, 9.9999998e8f};
    for (float x : cases) {
        EXPECT_EQ(formatted(x), printed(x)) << printed(x);
    }
    // Ties: floats with ten significant digits ending in 5, everywhere they occur.
    for (int scale = -10; scale <= 8; ++scale) {
        for (std::uint32_t m = 1; m < 4096; m += 2) {
            const float x = std::ldexp(static_cast<float>(m), -scale);
            EXPECT_EQ(formatted(x), printed(x)) << printed(x);
        }
    }
    // Non-finite values, which the tool never writes, still print as printf would.
    for (float x : {INFINITY, -INFINITY, NAN}) {
        EXPECT_EQ(formatted(x), printed(x));
    }
}

TEST(NumberText, ParseGivesFromCharsFloat) {
    // Random decimals of every length and exponent, against std::from_chars.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300000; ++i) {
        char text[64];
        const int digits = 1 + static_cast<int>(rng() % 18);
        std::uint64_t m = rng();
        const std::string all = std::to_string(m).substr(0, static_cast<std::size_t>(digits));
        const auto point = static_cast<std::size_t>(rng() % (all.size() + 1));
        const std::string d = all.substr(0, point) + "." + all.substr(point);
        const int e = static_cast<int>(rng() % 90) - 45;
        std::snprintf(text, sizeof text, "%s%se%d", rng() % 2 ? "-" : "", d.c_str(), e);
        float got = 0.0f;
        const FieldStatus s = parseFloat(text, got);
        const float want = fromChars(text);
        if (std::isfinite(want)) {
            ASSERT_EQ(s, FieldStatus::ok) << text;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                << text;
        }
    }
    // Decimals exactly halfway between two floats (ties to even), and a hair either side.
    for (float x : {1.0f, 0.3f, 9.81f, 40.7577248f, 1e-20f, 1e20f}) {
        const double mid =
            (static_cast<double>(x) + static_cast<double>(std::nextafter(x, 2 * x))) / 2;
        for (double v : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e300)}) {
            char text[64];
            std::snprintf(text, sizeof text, "%.17g", v);
            float got = 0.0f;
            ASSERT_EQ(parseFloat(text, got), FieldStatus::ok) << text;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got),
                      std::bit_cast<std::uint32_t>(fromChars(text)))
                << text;
        }
    }
}

TEST(NumberText, ParseRefusesWhatIsNotAFiniteFloat) {
    struct Case {
        const char* text;
        FieldStatus status;
    };
    const Case cases[] = {
        {"", FieldStatus::notNumber},     {"-", FieldStatus::notNumber},
        {".", FieldStatus::notNumber},    {"1.2.3", FieldStatus::notNumber},
        {"1e", FieldStatus::notNumber},   {"+-1", FieldStatus::notNumber},
        {"0x10", FieldStatus::notNumber}, {"1,5", FieldStatus::notNumber},
        {"nan", FieldStatus::notFinite},  {"-inf", FieldStatus::notFinite},
        {"1e39", FieldStatus::notFinite}, {"3.5e38", FieldStatus::notFinite},
        {"1e-400", FieldStatus::ok},      {"+1.5", FieldStatus::ok},
        {"-0", FieldStatus::ok},          {".5", FieldStatus::ok},
        {"5.", FieldStatus::ok},          {"00000000000000000000001", FieldStatus::ok}};
    for (const Case& c : cases) {
        float v = 0.0f;
        EXPECT_EQ(parseFloat(c.text, v), c.status) << c.text;
    }
    float v = 1.0f;
    ASSERT_EQ(parseFloat("-1e-400", v), FieldStatus::ok);
    EXPECT_TRUE(v == 0.0f && std::signbit(v)); // the nearest float: zero, of the sign given
}

TEST(NumberText, ScanStopsAtTheTerminator) {
    float v = 0.0f;
    const char text[] = "-12.5e-1,7";
    EXPECT_EQ(scanFloat(text, v), text + 8);
    EXPECT_EQ(v, -1.25f);
    const char spaced[] = "3 \n";
    EXPECT_EQ(scanFloat(spaced, v), spaced + 1);
    EXPECT_EQ(v, 3.0f);
}

} // namespace
