// Building blocks of the battery's motion models: smooth signals known in closed form with
// their first two time derivatives, and a portable random source (the same numbers on every
// compiler and library, unlike the standard distributions).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace battery {

inline constexpr double pi = 3.14159265358979323846;
inline constexpr double deg = pi / 180.0;

// A value and its first and second time derivatives.
struct Jet {
    double v = 0.0, d1 = 0.0, d2 = 0.0;
};

inline Jet operator+(const Jet& a, const Jet& b) {
    return {a.v + b.v, a.d1 + b.d1, a.d2 + b.d2};
}
inline Jet operator-(const Jet& a, const Jet& b) {
    return {a.v - b.v, a.d1 - b.d1, a.d2 - b.d2};
}
inline Jet operator*(double k, const Jet& a) {
    return {k * a.v, k * a.d1, k * a.d2};
}
inline Jet operator*(const Jet& a, const Jet& b) {
    return {a.v * b.v, a.d1 * b.v + a.v * b.d1, a.d2 * b.v + 2.0 * a.d1 * b.d1 + a.v * b.d2};
}
inline Jet constant(double c) {
    return {c, 0.0, 0.0};
}
// f(g(t)) from f's jet taken at g(t) and g's jet at t.
inline Jet compose(const Jet& f, const Jet& g) {
    return {f.v, f.d1 * g.d1, f.d2 * g.d1 * g.d1 + f.d1 * g.d2};
}
// a sin(w t + p) and its two derivatives.
inline Jet tone(double t, double a, double w, double p) {
    const double s = std::sin(w * t + p), c = std::cos(w * t + p);
    return {a * s, a * w * c, -a * w * w * s};
}

// splitmix64: a small generator whose output is fixed by its seed alone.
class Random {
public:
    explicit Random(std::uint64_t seed)
        : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Standard normal (Box-Muller, one of the pair).
    double normal() {
        const double u = 1.0 - uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * pi * v);
    }
    // A random unit vector, as three components.
    void direction(double out[3]) {
        double n = 0.0;
        do {
            for (int i = 0; i < 3; ++i)
                out[i] = uniform(-1.0, 1.0);
            n = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        } while (n < 0.1 || n > 1.0);
        for (int i = 0; i < 3; ++i)
            out[i] /= n;
    }

private:
    std::uint64_t state;
};

// Band-limited random signal: `count` sinusoids at random frequencies in [lo, hi] Hz and random
// phases, of equal amplitude in their derivative of order `order` (0: the value, 1: its rate,
// 2: its acceleration), which then has the rms `rms`.
class Band {
public:
    Band() = default;
    Band(Random& r, double lo, double hi, double rms, int order = 0, int count = 8) {
        const double a = rms * std::sqrt(2.0 / count);
        for (int i = 0; i < count; ++i) {
            const double w = 2.0 * pi * r.uniform(lo, hi);
            tones.push_back({a / std::pow(w, order), w, r.uniform(0.0, 2.0 * pi)});
        }
    }
    Jet operator()(double t) const {
        Jet j;
        for (const Tone& k : tones)
            j = j + tone(t, k.a, k.w, k.p);
        return j;
    }

private:
    struct Tone {
        double a, w, p;
    };
    std::vector<Tone> tones;
};

// A smooth pulse: rises from 0 to 1 over `ramp` seconds from `start` (3x^2 - 2x^3, so its rate
// is continuous), holds, and falls back to 0 over `ramp` seconds from start + length. Its
// integral over all time is `length`.
struct Pulse {
    double start, length, ramp, weight = 1.0;

    // The pulse (times weight) and its two derivatives.
    Jet at(double t) const { return weight * (edge(t - start) - edge(t - start - length)); }
    // Its integral from the far past, the pulse and its derivative (times weight).
    Jet integral(double t) const {
        return weight * (edgeIntegral(t - start) - edgeIntegral(t - start - length));
    }

private:
    Jet edge(double dt) const {
        const double x = dt / ramp;
        if (x <= 0.0)
            return {};
        if (x >= 1.0)
            return {1.0, 0.0, 0.0};
        return {x * x * (3.0 - 2.0 * x), 6.0 * x * (1.0 - x) / ramp,
                (6.0 - 12.0 * x) / (ramp * ramp)};
    }
    Jet edgeIntegral(double dt) const {
        const double x = dt / ramp;
        if (x <= 0.0)
            return {};
        if (x >= 1.0)
            return {ramp * (x - 0.5), 1.0, 0.0};
        return {ramp * x * x * x * (1.0 - 0.5 * x), x * x * (3.0 - 2.0 * x),
                6.0 * x * (1.0 - x) / ramp};
    }
};

// A sum of pulses: at(t) and integral(t) of all of them.
struct Pulses {
    std::vector<Pulse> list;
    Jet at(double t) const {
        Jet j;
        for (const Pulse& p : list)
            j = j + p.at(t);
        return j;
    }
    Jet integral(double t) const {
        Jet j;
        for (const Pulse& p : list)
            j = j + p.integral(t);
        return j;
    }
};

} // namespace battery
