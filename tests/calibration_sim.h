// Simulated sensors with known calibration errors, for the calibration tests.
#pragma once

#include "ellipsoid.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quarvel::calibration::sim {

// A rotation about a unit axis.
inline Mat3 rotation(Vec3 axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// The distortion: raw = W field + offset, W symmetric positive definite (soft iron, scale and
// misalignment); the calibration that undoes it is S = W^-1 up to scale.
struct Distortion {
    Mat3 w;
    Vec3 offset;
};

inline Distortion typicalDistortion() {
    const Mat3 r = rotation({0.48, 0.6, 0.64}, 0.7);
    const Mat3 d{{{1.18, 0, 0}, {0, 0.91, 0}, {0, 0, 1.04}}};
    return {multiply(multiply(r, d), transpose(r)), {24.0, -13.5, 38.0}};
}

enum class Coverage { sphere, hemisphere, oneAxis };

// Readings of a field of the given strength seen from directions spread over the whole sphere,
// over the half with z > 0, or on the cone of a sensor turned flat about z under a field 60
// degrees from horizontal; Gaussian noise; a fraction replaced by wild readings.
inline std::vector<Vec3> readings(const Distortion& dist, double field, Coverage coverage,
                                  std::size_t n, double noise, double outliers, unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < n; ++i) {
        Vec3 u;
        if (coverage == Coverage::oneAxis) {
            const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
            u = {std::cos(t) * 0.5, std::sin(t) * 0.5, std::sqrt(0.75)};
        } else {
            double norm;
            do {
                u = {gauss(rng), gauss(rng), gauss(rng)};
                norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            } while (norm < 1e-6);
            for (double& c : u)
                c /= norm;
            if (coverage == Coverage::hemisphere)
                u[2] = std::abs(u[2]);
        }
        Vec3 raw = multiply(dist.w, Vec3{field * u[0], field * u[1], field * u[2]});
        for (std::size_t k = 0; k < 3; ++k)
            raw[k] += dist.offset[k] + noise * gauss(rng);
        out.push_back(raw);
    }
    const auto wild = static_cast<std::size_t>(outliers * static_cast<double>(n));
    for (std::size_t i = 0; i < wild; ++i) {
        Vec3& r = out[(i * 7919) % n];
        for (std::size_t k = 0; k < 3; ++k)
            r[k] += 3 * field * uniform(rng);
    }
    return out;
}

} // namespace quarvel::calibration::sim
