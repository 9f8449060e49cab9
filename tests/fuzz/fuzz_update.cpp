// libFuzzer target: the updates on arbitrary 32-bit patterns. The input is a starting
// quaternion (4 floats, scaled to unit norm; the identity when that is impossible), a gain, then
// any number of samples of one selector byte and nine readings. Invariants after every sample:
// the quaternion is finite, its norm stays within [0.99, 1.01], and the C interface, fed the
// same, holds the same bits.
#include "QuarvelAHRS.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

float floatAt(const std::uint8_t* p) {
    std::uint32_t u;
    std::memcpy(&u, p, sizeof u);
    return std::bit_cast<float>(u);
}

quarvel::Quaternion unitFrom(const float v[4]) {
    double n = 0.0;
    for (int i = 0; i < 4; ++i) {
        n += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    }
    if (!std::isfinite(n) || n < 1e-30) {
        return {};
    }
    n = std::sqrt(n);
    return {static_cast<float>(v[0] / n), static_cast<float>(v[1] / n),
            static_cast<float>(v[2] / n), static_cast<float>(v[3] / n)};
}

bool same(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

void check(const quarvel::Quaternion& q) {
    const double n =
        std::sqrt(static_cast<double>(q.q0) * q.q0 + static_cast<double>(q.q1) * q.q1
                  + static_cast<double>(q.q2) * q.q2 + static_cast<double>(q.q3) * q.q3);
    if (!(n >= 0.99 && n <= 1.01)) { // also catches NaN
        std::abort();
    }
    if (!same(q.q0, q0) || !same(q.q1, q1) || !same(q.q2, q2) || !same(q.q3, q3)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 5 * 4, sample = 1 + 9 * 4;
    if (size < header) {
        return 0;
    }
    const float start[4] = {floatAt(data), floatAt(data + 4), floatAt(data + 8),
                            floatAt(data + 12)};
    quarvel::Filter f;
    f.q = unitFrom(start);
    f.beta = floatAt(data + 16);
    q0 = f.q.q0;
    q1 = f.q.q1;
    q2 = f.q.q2;
    q3 = f.q.q3;
    beta = f.beta;
    for (std::size_t at = header; at + sample <= size; at += sample) {
        float r[9];
        for (int i = 0; i < 9; ++i) {
            r[i] = floatAt(data + at + 1 + 4 * static_cast<std::size_t>(i));
        }
        if (data[at] & 1) {
            f.update(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
            QuarvelAHRSupdate(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
        } else {
            f.updateIMU(r[0], r[1], r[2], r[3], r[4], r[5]);
            QuarvelAHRSupdateIMU(r[0], r[1], r[2], r[3], r[4], r[5]);
        }
        check(f.q);
    }
    return 0;
}
