// Three-vectors and 3x3 matrices in double precision, as the calibration code passes them.
#pragma once

#include <array>
#include <cstddef>

namespace quarvel::calibration {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

inline constexpr Mat3 identity3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Expands along the first row. A zero result means that inverse would divide by zero.
inline double determinant(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
           - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
           + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// By cofactors (the matrix must be invertible).
inline Mat3 inverse(const Mat3& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2],
                 g = m[2][0], h = m[2][1], i = m[2][2];
    const double det = determinant(m);
    // Each entry is the cofactor of the mirrored position over the determinant, so the rows here
    // already include the transposition. For a diagonal of 2, 4, 5 the determinant is 40 and the
    // first entry is 4 * 5 / 40 = 0.5.
    return {{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
             {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
             {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// Applied to a vector, the product acts with b first and then a, so the argument order matters.
// The result must start at zero because the loops accumulate into it.
inline Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 3; ++k)
                c[i][j] += a[i][k] * b[k][j];
    return c;
}

inline Vec3 multiply(const Mat3& a, const Vec3& v) {
    Vec3 out{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < 3; ++k)
            out[i] += a[i][k] * v[k];
    return out;
}

inline Mat3 transpose(const Mat3& a) {
    Mat3 t{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            t[i][j] = a[j][i];
    return t;
}

} // namespace quarvel::calibration
