// Decimal text to float and float to "%.9g" text, exact and fast: the replay tool's inner loop.
#pragma once

#include <string_view>

namespace quarvel::replay {

enum class FieldStatus { ok, notNumber, notFinite };

// A whole field (no spaces) as the float nearest its decimal value, as std::from_chars gives
// it; a leading '+' is allowed. Values too small for a float read as zero (of the sign given);
// values too large, infinities and NaNs are notFinite.
FieldStatus parseFloat(std::string_view field, float& out);

// The fast path of parseFloat, for a number at s that is followed in memory by a character
// that ends it (a delimiter, a space, a newline or a '\0'; never a digit): returns the end of
// the number, or nullptr when the text is not in the common form [-|+]digits[.digits][e[+-]digits]
// with at most 19 digits (or its float is not certain without from_chars); the caller then
// parses the whole field with parseFloat. Whether the number fills its field is the caller's
// to check.
const char* scanFloat(const char* s, float& out);

// Writes x as printf("%.9g", (double)x) would (9 significant digits, which read back to the
// same float) and returns the end. It writes at most 15 characters, but stores whole blocks:
// out needs room for 32.
char* formatFloat(float x, char* out);

} // namespace quarvel::replay
