/*
 * Turns gyroscope and accelerometer logs into a gyroscope bias, Allan deviations with noise
 * figures, and an accelerometer fit. restStretches finds the spans where the sensor lay still, and
 * the functions that take both logs build on it: the bias averages the samples in those spans, the
 * accelerometer fit takes one mean reading from each, and noiseFigures uses them to check that the
 * log is stationary before it computes Allan curves and hands each axis to axisNoise. No state is
 * kept between calls. Bad arguments raise std::invalid_argument, while well-formed data that does
 * not suffice raises CalibrationError.
 */
#include "inertial.h"

#include "text.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace quarvel::calibration {
namespace {

// Running sums of each axis and its square, for window means and deviations in O(1).
struct PrefixSums {
    // Entry i holds the total of the first i samples, so both vectors are one longer than the
    // input and entry 0 stays zero. The total over [b, e) is then entry e minus entry b, even for
    // b = 0.
    std::vector<Vec3> sum, sum2;
    explicit PrefixSums(std::span<const Vec3> v) : sum(v.size() + 1), sum2(v.size() + 1) {
        for (std::size_t i = 0; i < v.size(); ++i)
            for (std::size_t k = 0; k < 3; ++k) {
                sum[i + 1][k] = sum[i][k] + v[i][k];
                sum2[i + 1][k] = sum2[i][k] + v[i][k] * v[i][k];
            }
    }
    // The range [b, e) must not be empty, as its length is the divisor. For values 1, 2, 3, 4 on
    // an axis the sums are 0, 1, 3, 6, 10, so mean(1, 3) is (6 - 1) / 2 = 2.5.
    Vec3 mean(std::size_t b, std::size_t e) const {
        const double n = static_cast<double>(e - b);
        return {(sum[e][0] - sum[b][0]) / n, (sum[e][1] - sum[b][1]) / n,
                (sum[e][2] - sum[b][2]) / n};
    }
    // Deviation of the noisiest axis. worst holds a variance until the final root, and starting it
    // at zero drops the slightly negative value that rounding can leave for a constant signal.
    double maxStd(std::size_t b, std::size_t e) const {
        const double n = static_cast<double>(e - b);
        double worst = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const double m = (sum[e][k] - sum[b][k]) / n;
            worst = std::max(worst, (sum2[e][k] - sum2[b][k]) / n - m * m);
        }
        return std::sqrt(std::max(0.0, worst));
    }
};

double norm(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void checkInput(std::span<const Vec3> gyr, std::span<const Vec3> acc, double rate) {
    if (gyr.size() != acc.size())
        throw std::invalid_argument("the gyroscope and accelerometer logs differ in length");
    // The negated comparison also catches NaN; infinity needs the isfinite test.
    if (!(rate > 0) || !std::isfinite(rate))
        throw std::invalid_argument("the sampling rate must be positive");
}

} // namespace

// Tests a window at every start position, marks the samples of those that pass, then collects the
// runs of marked samples. Overlapping windows merge, so the limits hold for windows within a
// stretch and not for a long stretch as a whole.
std::vector<std::pair<std::size_t, std::size_t>>
restStretches(std::span<const Vec3> gyr, std::span<const Vec3> acc, const RestOptions& o) {
    checkInput(gyr, acc, o.rate);
    const std::size_t n = gyr.size();
    // Rounded to whole samples, with a floor of five: 0.5 s at 100 Hz is 50 samples, but at 4 Hz
    // it would be 2 and becomes 5.
    const auto window =
        std::max<std::size_t>(5, static_cast<std::size_t>(std::lround(o.window * o.rate)));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (n < window)
        return out;
    const PrefixSums g(gyr), a(acc);
    // Each window start at rest marks all of its samples.
    std::vector<bool> rest(n, false);
    for (std::size_t b = 0; b + window <= n; ++b) {
        const std::size_t e = b + window;
        // Low deviation alone would also accept a steady turn or a steady push, so the means are
        // tested too.
        if (g.maxStd(b, e) < o.gyroscopeStd && a.maxStd(b, e) < o.accelerometerStd
            && norm(g.mean(b, e)) < o.maxRate
            && std::abs(norm(a.mean(b, e)) - o.gravity) < o.gravityTolerance)
            std::fill(rest.begin() + static_cast<std::ptrdiff_t>(b),
                      rest.begin() + static_cast<std::ptrdiff_t>(e), true);
    }
    for (std::size_t i = 0; i < n;) {
        if (!rest[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && rest[j])
            ++j;
        if (j - i >= window)
            out.emplace_back(i, j);
        i = j;
    }
    return out;
}

// Pools the samples of all stretches, so longer ones weigh more: 300 samples at 0.01 and 100 at
// 0.02 give 5 / 400 = 0.0125, not 0.015. The deviation is taken about this common mean and so
// includes drift between stretches.
GyroscopeBias gyroscopeBias(std::span<const Vec3> gyr, std::span<const Vec3> acc,
                            const RestOptions& o) {
    const auto stretches = restStretches(gyr, acc, o);
    GyroscopeBias out;
    Vec3 sum{}, sum2{};
    for (auto [b, e] : stretches) {
        for (std::size_t i = b; i < e; ++i)
            for (std::size_t k = 0; k < 3; ++k) {
                sum[k] += gyr[i][k];
                sum2[k] += gyr[i][k] * gyr[i][k];
            }
        out.samples += e - b;
    }
    out.stretches = stretches.size();
    out.seconds = static_cast<double>(out.samples) / o.rate;
    // The total over all stretches counts, not the longest one. With a positive minRest this also
    // stops a log without rest before the division by n.
    if (out.seconds < o.minRest)
        throw CalibrationError(
            format("gyroscope bias refused: the log holds %.1f s at rest in %.0f "
                   "stretches, %.1f s needed. Put the sensor down and leave it "
                   "untouched for a few seconds (at the start of the log, "
                   "and between movements).",
                   out.seconds, static_cast<double>(out.stretches), o.minRest));
    const double n = static_cast<double>(out.samples);
    for (std::size_t k = 0; k < 3; ++k) {
        out.bias[k] = sum[k] / n;
        out.std[k] = std::sqrt(std::max(0.0, sum2[k] / n - out.bias[k] * out.bias[k]));
    }
    return out;
}

AllanDeviation allanDeviation(std::span<const double> x, std::size_t columns, double rate) {
    if (columns == 0 || x.size() % columns != 0)
        throw std::invalid_argument("the samples do not fill whole rows");
    if (!(rate > 0) || !std::isfinite(rate))
        throw std::invalid_argument("the sampling rate must be positive");
    const std::size_t n = x.size() / columns;
    AllanDeviation out;
    out.columns = columns;
    std::vector<std::size_t> ms;
    // Ten rows give m = 1, 2 and 4, since 8 < 10 but 16 is not. Fewer than three rows give no
    // cluster size and an empty result.
    for (std::size_t m = 1; 2 * m < n; m *= 2)
        ms.push_back(m);
    out.adev.assign(ms.size() * columns, 0);
    for (std::size_t c = 0; c < columns; ++c) {
        // The integral of the column about its mean (a constant changes no deviation).
        double mean = 0;
        for (std::size_t i = 0; i < n; ++i)
            mean += x[i * columns + c];
        mean /= static_cast<double>(n);
        std::vector<double> theta(n + 1, 0);
        // theta has n + 1 points starting at zero, so theta[i + m] - theta[i] is the integral over
        // m samples.
        for (std::size_t i = 0; i < n; ++i)
            theta[i + 1] = theta[i] + (x[i * columns + c] - mean) / rate;
        for (std::size_t k = 0; k < ms.size(); ++k) {
            const std::size_t m = ms[k];
            const double tau = static_cast<double>(m) / rate;
            double sum = 0;
            // The second difference is tau times the change between the means of two adjacent
            // clusters. The start moves by one sample, giving n + 1 - 2 m terms: for n = 10 and m
            // = 4, i runs from 0 to 2, which is 3.
            for (std::size_t i = 0; i + 2 * m <= n; ++i) {
                const double d = theta[i + 2 * m] - 2 * theta[i + m] + theta[i];
                sum += d * d;
            }
            out.adev[k * columns + c] =
                std::sqrt(sum / (2 * tau * tau * static_cast<double>(n + 1 - 2 * m)));
        }
    }
    for (std::size_t m : ms)
        out.tau.push_back(static_cast<double>(m) / rate);
    out.clusters = ms;
    return out;
}

AxisNoise axisNoise(const AllanDeviation& allan, std::size_t column, double rate) {
    AxisNoise out;
    const std::size_t k = allan.tau.size();
    if (k == 0)
        return out;
    const double n = allan.tau.back() * rate * 2; // about the number of samples
    // Weighted least squares of sigma^2 over (1/tau, 1, tau), the weights from each point's
    // relative uncertainty (about sqrt(m / N)); the best of the subsets with no negative term.
    double bestCost = std::numeric_limits<double>::infinity();
    Eigen::Vector3d best = Eigen::Vector3d::Zero();
    // The bits of subset select the terms: bit 0 for 1 / tau, bit 1 for the constant, bit 2 for
    // tau, so 5 fits the first and last only. Skipping solutions with a negative term keeps the
    // square roots below real.
    for (int subset = 1; subset < 8; ++subset) {
        std::vector<int> terms;
        for (int t = 0; t < 3; ++t)
            if (subset & (1 << t))
                terms.push_back(t);
        Eigen::MatrixXd a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(terms.size()));
        Eigen::VectorXd b(static_cast<Eigen::Index>(k));
        for (std::size_t i = 0; i < k; ++i) {
            const double tau = allan.tau[i];
            const double var = std::pow(allan.adev[i * allan.columns + column], 2);
            // Dividing by var makes the residuals relative, and the root favours short clusters:
            // with n = 1024, it is 32 for m = 1 and 2 for m = 256. A zero variance gets weight 0,
            // which takes its row out of the fit.
            const double w =
                var > 0 ? std::sqrt(n / static_cast<double>(allan.clusters[i])) / var : 0;
            for (std::size_t t = 0; t < terms.size(); ++t) {
                const double f = terms[t] == 0 ? 1 / tau : terms[t] == 1 ? 1 : tau;
                a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(t)) = w * f;
            }
            b(static_cast<Eigen::Index>(i)) = w * var;
        }
        const Eigen::VectorXd v = a.colPivHouseholderQr().solve(b);
        if ((v.array() < 0).any() || !v.allFinite())
            continue;
        const double cost = (a * v - b).squaredNorm();
        if (cost < bestCost) {
            bestCost = cost;
            best.setZero();
            for (std::size_t t = 0; t < terms.size(); ++t)
                best(terms[t]) = v(static_cast<Eigen::Index>(t));
        }
    }
    out.noiseDensity = std::sqrt(best(0));
    // The coefficient of tau is K^2 / 3, so a coefficient of 0.03 gives sqrt(0.09) = 0.3.
    out.randomWalk = std::sqrt(3 * best(2));
    // Searches the measured points, not the fitted curve. The shortest tau wins a tie, and a curve
    // that falls all the way yields its last point.
    std::size_t low = 0;
    for (std::size_t i = 1; i < k; ++i)
        if (allan.adev[i * allan.columns + column] < allan.adev[low * allan.columns + column])
            low = i;
    out.biasInstability = allan.adev[low * allan.columns + column] / 0.664;
    out.biasInstabilityTau = allan.tau[low];
    return out;
}

NoiseFigures noiseFigures(std::span<const Vec3> gyr, std::span<const Vec3> acc, double rate,
                          double minSeconds) {
    checkInput(gyr, acc, rate);
    NoiseFigures out;
    out.seconds = static_cast<double>(gyr.size()) / rate;
    if (out.seconds < minSeconds)
        throw CalibrationError(format("noise figures refused: the log is %.1f s long, %.0f s "
                                      "needed (an hour or more shows the bias instability and "
                                      "random walk). Record the sensor lying still.",
                                      out.seconds, minSeconds));
    // A stationary log: the gyroscope's mean rate stays small and gravity keeps its direction.
    RestOptions rest;
    rest.rate = rate;
    rest.window = std::min(1.0, out.seconds / 4);
    // Infinite limits leave the mean rate as the only effective rest test, so a noisy sensor is
    // not refused for the noise being measured.
    rest.gyroscopeStd = std::numeric_limits<double>::infinity();
    rest.accelerometerStd = std::numeric_limits<double>::infinity();
    rest.gravityTolerance = std::numeric_limits<double>::infinity();
    std::size_t still = 0;
    for (auto [b, e] : restStretches(gyr, acc, rest))
        still += e - b;
    const PrefixSums a(acc);
    // Means over about the first and last tenth; the extra sample keeps both ranges from being
    // empty. With 1000 samples they are [0, 101) and [899, 1000).
    const Vec3 first = a.mean(0, gyr.size() / 10 + 1),
               last = a.mean(gyr.size() - gyr.size() / 10 - 1, gyr.size());
    const double cosAngle =
        (first[0] * last[0] + first[1] * last[1] + first[2] * last[2]) / (norm(first) * norm(last));
    // Gravity may turn by less than 0.1 rad, about 5.7 degrees. The negated comparison also
    // refuses the NaN that a zero mean acceleration produces.
    if (still < gyr.size() * 9 / 10 || !(cosAngle > std::cos(0.1)))
        throw CalibrationError("noise figures refused: the sensor moves in this log (the rate "
                               "exceeds 0.1 rad/s or gravity turns). Record it lying still, "
                               "untouched, on a steady surface.");
    auto flatten = [](std::span<const Vec3> v) {
        std::vector<double> flat;
        flat.reserve(v.size() * 3);
        for (const Vec3& s : v)
            flat.insert(flat.end(), s.begin(), s.end());
        return flat;
    };
    out.gyroscopeAllan = allanDeviation(flatten(gyr), 3, rate);
    out.accelerometerAllan = allanDeviation(flatten(acc), 3, rate);
    for (std::size_t k = 0; k < 3; ++k) {
        out.gyroscope[k] = axisNoise(out.gyroscopeAllan, k, rate);
        out.accelerometer[k] = axisNoise(out.accelerometerAllan, k, rate);
        out.gyroscopeNoiseDensity =
            std::max(out.gyroscopeNoiseDensity, out.gyroscope[k].noiseDensity);
        out.gyroscopeRandomWalk = std::max(out.gyroscopeRandomWalk, out.gyroscope[k].randomWalk);
        out.gyroscopeBiasInstability =
            std::max(out.gyroscopeBiasInstability, out.gyroscope[k].biasInstability);
        out.accelerometerNoiseDensity =
            std::max(out.accelerometerNoiseDensity, out.accelerometer[k].noiseDensity);
        out.accelerometerRandomWalk =
            std::max(out.accelerometerRandomWalk, out.accelerometer[k].randomWalk);
        out.accelerometerBiasInstability =
            std::max(out.accelerometerBiasInstability, out.accelerometer[k].biasInstability);
    }
    return out;
}

// Each stretch becomes one pose whatever its length, so a long rest in one position adds no more
// points to the fit than a short one.
AccelerometerCalibration accelerometerCalibration(std::span<const Vec3> gyr,
                                                  std::span<const Vec3> acc,
                                                  const RestOptions& rest, FitKind kind) {
    AccelerometerCalibration out;
    out.stretches = restStretches(gyr, acc, rest);
    const PrefixSums a(acc);
    for (auto [b, e] : out.stretches)
        out.poses.push_back(a.mean(b, e));
    for (std::size_t i = 0; i < out.poses.size(); ++i) {
        bool distinct = true;
        // A pose is compared with every earlier one, counted or not: tilts of 0, 15 and 30 degrees
        // about one axis count as one distinct pose. The count only guards the fit, which receives
        // all the poses.
        for (std::size_t j = 0; j < i && distinct; ++j) {
            const Vec3 &p = out.poses[i], &q = out.poses[j];
            distinct =
                (p[0] * q[0] + p[1] * q[1] + p[2] * q[2]) / (norm(p) * norm(q)) < std::cos(0.35);
        }
        out.distinctPoses += distinct;
    }
    if (out.distinctPoses < 4)
        throw CalibrationError(format("accelerometer calibration refused: %.0f distinct still "
                                      "poses found (in %.0f stretches at rest), at least 4 needed "
                                      "(6 for scale, 9 or more for misalignment). Hold the sensor "
                                      "still for a second or more in each orientation: each axis "
                                      "up and down in turn, and some tilted between them.",
                                      static_cast<double>(out.distinctPoses),
                                      static_cast<double>(out.stretches.size())));
    EllipsoidOptions options;
    options.kind = kind;
    options.fieldStrength = rest.gravity;
    // A handful of poses is no sweep of the sphere, so both coverage minimums are zero and the
    // distinct pose count above is the check on spread.
    options.minCoverageDiagonal = 0;
    options.minCoverageFull = 0;
    options.sensor = "accelerometer";
    options.along = "gravity";
    out.fit = fitEllipsoid(out.poses, options);
    return out;
}

} // namespace quarvel::calibration
