/*
 * Fits a sphere or ellipsoid to three-axis readings and returns the offset and symmetric matrix
 * that map them onto a sphere of one field strength. fitEllipsoid drives it: it drops non-finite
 * readings, normalises the rest, and demands a well-determined sphere before trying larger kinds.
 * For each kind, fitKind starts from a linear algebraic fit, trims outliers, then refines the true
 * distances and gets back a conditioning figure. The sphere fit's coverage of directions decides
 * which larger kinds are attempted, and a refusal becomes a CalibrationError saying how to move
 * the sensor. Model and KindFit live in normalised coordinates; only the end of fitEllipsoid
 * returns to the readings' units.
 */
#include "ellipsoid.h"

#include "text.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarvel::calibration {
namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

// A normal-matrix eigenvalue below this (1/130 of a full sphere's for the full kind) leaves the
// parameters to the noise.
constexpr double minConditioning = 0.001;

Vector3d toEigen(const Vec3& v) {
    return {v[0], v[1], v[2]};
}

// Three for the centre plus the free entries of S: 1 for a sphere, 3 for a diagonal, 6 for a
// symmetric matrix. The sum must stay 3 plus the size of shapeBasis for the same kind, because
// fitKind and algebraicFit count with this and refine with the basis.
int parameterCount(FitKind kind) {
    return kind == FitKind::offset ? 4 : kind == FitKind::diagonal ? 6 : 9;
}

// The shape's free parameters: S = sum q_k E_k.
std::vector<Matrix3d> shapeBasis(FitKind kind) {
    std::vector<Matrix3d> basis;
    if (kind == FitKind::offset) {
        basis.push_back(Matrix3d::Identity());
        return basis;
    }
    for (int j = 0; j < 3; ++j) {
        Matrix3d e = Matrix3d::Zero();
        e(j, j) = 1;
        basis.push_back(e);
    }
    if (kind == FitKind::full) {
        for (auto [j, k] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
            Matrix3d e = Matrix3d::Zero();
            // Two entries are set, so this element has squared norm 2; refine divides by that norm
            // when it projects S onto the basis.
            e(j, k) = e(k, j) = 1;
            basis.push_back(e);
        }
    }
    return basis;
}

// A fit in normalised coordinates y = (x - mean) / scale: |S (y - centre)| = 1 on the shape.
struct Model {
    Vector3d centre = Vector3d::Zero();
    Matrix3d shape = Matrix3d::Identity();
};

// Taken by value because nth_element reorders its input. For an even count it is the upper of the
// two middle values, so four values give the third smallest.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Signed distance from the shape as a fraction of its radius: 0 on it, positive outside, -1 at the
// centre. Readings left out of the fit get one too, which lets retrim take them back.
std::vector<double> residualsOf(const Model& m, const std::vector<Vector3d>& y) {
    std::vector<double> r(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        r[i] = (m.shape * (y[i] - m.centre)).norm() - 1;
    return r;
}

// The robust standard deviation of residuals: 1.4826 times their median absolute value.
double robustSigma(const std::vector<double>& r, const std::vector<bool>* keep = nullptr) {
    std::vector<double> a;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (!keep || (*keep)[i])
            a.push_back(std::abs(r[i]));
    // The floor keeps the trimming limit and the Huber threshold above zero when the readings fit
    // exactly or none are kept.
    return std::max(1.4826 * median(a), 1e-9);
}

// The algebraic fit y'My + g'y = 1 by linear least squares (the origin, the readings' mean, lies
// inside the shape), turned into a centre and S = sqrt(M / k); none when M is not positive
// definite.
std::optional<Model> algebraicFit(const std::vector<Vector3d>& y, const std::vector<bool>& keep,
                                  FitKind kind) {
    const int n = parameterCount(kind);
    std::vector<int> rows;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (keep[i])
            rows.push_back(static_cast<int>(i));
    // Fewer readings than unknowns cannot fix the solution.
    if (static_cast<int>(rows.size()) < n)
        return std::nullopt;
    MatrixXd d(rows.size(), n);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Vector3d& p = y[static_cast<std::size_t>(rows[r])];
        auto row = d.row(static_cast<Eigen::Index>(r));
        if (kind == FitKind::offset) {
            row << p.squaredNorm(), p.x(), p.y(), p.z();
        } else if (kind == FitKind::diagonal) {
            row << p.x() * p.x(), p.y() * p.y(), p.z() * p.z(), p.x(), p.y(), p.z();
        } else {
            // Each cross product appears twice in y'My, so the factor 2 makes the solved
            // coefficient the matrix entry itself, ready to be copied to both sides of the
            // diagonal below.
            row << p.x() * p.x(), p.y() * p.y(), p.z() * p.z(), 2 * p.x() * p.y(),
                2 * p.x() * p.z(), 2 * p.y() * p.z(), p.x(), p.y(), p.z();
        }
    }
    // The pivoted QR exposes dependent columns. Readings exactly in one plane are such a case:
    // their mean lies in that plane too, so the three linear columns are dependent and the rank
    // falls short.
    Eigen::ColPivHouseholderQR<MatrixXd> qr(d);
    if (qr.rank() < n)
        return std::nullopt;
    VectorXd v = qr.solve(VectorXd::Ones(static_cast<Eigen::Index>(rows.size())));
    Matrix3d m = Matrix3d::Zero();
    Vector3d g;
    if (kind == FitKind::offset) {
        m = v(0) * Matrix3d::Identity();
        g = v.segment<3>(1);
    } else {
        m.diagonal() = v.head<3>();
        if (kind == FitKind::full) {
            m(0, 1) = m(1, 0) = v(3);
            m(0, 2) = m(2, 0) = v(4);
            m(1, 2) = m(2, 1) = v(5);
        }
        g = v.tail<3>();
    }
    // A zero or negative eigenvalue means the quadric is not closed (a cylinder or hyperboloid,
    // say), so it has no finite radius along that axis.
    Eigen::SelfAdjointEigenSolver<Matrix3d> eig(m);
    if (eig.eigenvalues().minCoeff() <= 0)
        return std::nullopt;
    Model model;
    // Completing the square gives centre = -M^-1 g / 2. In one dimension, a shape crossing at -1
    // and 3 has M = 1/3 and g = -2/3, so the centre is 1.
    model.centre = -0.5 * eig.eigenvectors() * eig.eigenvalues().cwiseInverse().asDiagonal()
                   * eig.eigenvectors().transpose() * g;
    // Moving the origin to the centre turns the right-hand side 1 into k. In the same example k =
    // 1 + 1/3 = 4/3 and S = sqrt((1/3) / (4/3)) = 1/2, which is the half-width 2 inverted.
    const double k = 1 + model.centre.dot(m * model.centre);
    // For a positive definite M, k is at least 1; writing the test negated also rejects a NaN.
    if (!(k > 0))
        return std::nullopt;
    // The symmetric square root is one of many matrices with S'S = M / k; choosing it is what
    // keeps a rotation out of the calibration.
    model.shape = eig.eigenvectors() * (eig.eigenvalues() / k).cwiseSqrt().asDiagonal()
                  * eig.eigenvectors().transpose();
    return model;
}

// Levenberg-Marquardt on the geometric residuals |S (y - c)| - 1 of the kept readings, with
// Huber weights, keeping S in the kind's form. Returns the conditioning at the solution.
double refine(Model& model, const std::vector<Vector3d>& y, const std::vector<bool>& keep,
              FitKind kind) {
    const auto basis = shapeBasis(kind);
    const int nq = static_cast<int>(basis.size());
    const int np = 3 + nq;
    VectorXd q(nq);
    for (int k = 0; k < nq; ++k) {
        // The coordinate of S along E_k (basis elements are orthogonal).
        q(k) = (model.shape.cwiseProduct(basis[static_cast<std::size_t>(k)])).sum()
               / basis[static_cast<std::size_t>(k)].squaredNorm();
    }
    auto shapeOf = [&](const VectorXd& qq) {
        Matrix3d s = Matrix3d::Zero();
        for (int k = 0; k < nq; ++k)
            s += qq(k) * basis[static_cast<std::size_t>(k)];
        return s;
    };
    // Huber cost: quadratic up to the threshold and linear beyond it, the two meeting at 0.5 *
    // huber^2, so a moderate outlier pulls with bounded force.
    auto cost = [&](const Vector3d& c, const Matrix3d& s, double huber) {
        double sum = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (!keep[i])
                continue;
            const double r = std::abs((s * (y[i] - c)).norm() - 1);
            sum += r <= huber ? 0.5 * r * r : huber * (r - 0.5 * huber);
        }
        return sum;
    };
    Vector3d c = model.centre;
    double lambda = 1e-3;
    // The threshold follows the noise of the kept readings, so it adapts to a quiet or a noisy
    // sensor without a setting.
    double huber = 1.345 * robustSigma(residualsOf(model, y), &keep);
    for (int iteration = 0; iteration < 60; ++iteration) {
        const Matrix3d s = shapeOf(q);
        MatrixXd h = MatrixXd::Zero(np, np);
        VectorXd grad = VectorXd::Zero(np);
        VectorXd row(np);
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (!keep[i])
                continue;
            const Vector3d d = y[i] - c;
            const Vector3d u = s * d;
            const double norm = u.norm();
            // At the centre the direction of the residual's gradient is undefined, and dividing by
            // the norm would spread NaN through the whole system.
            if (norm == 0)
                continue;
            const Vector3d n = u / norm;
            const double r = norm - 1;
            // Beyond the threshold the weight falls as 1/|r|, which makes w * r equal to the
            // gradient of the linear part of the cost.
            const double w = std::abs(r) <= huber ? 1 : huber / std::abs(r);
            // Derivatives of |S (y - c)| - 1: with n the unit vector along S (y - c), it is -S n
            // for the centre and n . (E_k d) for each shape coefficient. The first relies on S
            // being symmetric.
            row.head<3>() = -(s * n);
            for (int k = 0; k < nq; ++k)
                row(3 + k) = n.dot(basis[static_cast<std::size_t>(k)] * d);
            h.noalias() += w * row * row.transpose();
            grad += w * r * row;
        }
        // A step that lowers the cost, damped more until one does; none: converged.
        const double before = cost(c, s, huber);
        // Negative means no step has been accepted yet; an accepted one stores its length, which
        // also serves as the convergence measure.
        double taken = -1;
        for (int attempt = 0; attempt < 10 && taken < 0; ++attempt) {
            MatrixXd damped = h;
            // Damping in proportion to the diagonal respects the different sizes of the
            // parameters. Lambda moves tenfold: from 1e-3, an accepted step leaves 1e-4 and a
            // rejected one 1e-2.
            damped.diagonal() += lambda * h.diagonal();
            const VectorXd step = damped.ldlt().solve(-grad);
            const Vector3d c2 = c + step.head(3);
            const VectorXd q2 = q + step.tail(nq);
            // Both costs use the same Huber threshold, otherwise the comparison would mean
            // nothing. A step giving a NaN cost fails the test and is damped further.
            if (cost(c2, shapeOf(q2), huber) < before) {
                c = c2;
                q = q2;
                lambda = std::max(lambda / 10, 1e-9);
                taken = step.norm();
            } else {
                lambda *= 10;
            }
        }
        if (taken < 0)
            break;
        model.centre = c;
        model.shape = shapeOf(q);
        // Re-estimated only after an accepted step, so costs from different iterations are not
        // comparable; the next iteration computes its own starting cost.
        huber = 1.345 * robustSigma(residualsOf(model, y), &keep);
        if (taken < 1e-12)
            break;
    }
    model.centre = c;
    model.shape = shapeOf(q);

    // The normal matrix with the offset in units of the radius and S relative to its size.
    const double radius = std::cbrt(1 / model.shape.determinant());
    MatrixXd h = MatrixXd::Zero(np, np);
    VectorXd row(np);
    std::size_t count = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (!keep[i])
            continue;
        const Vector3d d = y[i] - c;
        const Vector3d u = model.shape * d;
        if (u.norm() == 0)
            continue;
        const Vector3d n = u.normalized();
        // Scaling by the radius here, and dividing by it below, makes the figure independent of
        // the shape's size. For a sphere covered evenly the offset kind's matrix is diag(1/3, 1/3,
        // 1/3, 1), so its conditioning is 1/3; readings on one great circle bring it to 0.
        row.head<3>() = -(model.shape * n) * radius;
        for (int k = 0; k < nq; ++k)
            row(3 + k) = n.dot(basis[static_cast<std::size_t>(k)] * d) / radius;
        h.noalias() += row * row.transpose();
        ++count;
    }
    // Zero conditioning falls below minConditioning, so the caller turns the fit down.
    if (count == 0)
        return 0;
    // Averaging removes the number of readings from the figure: more readings in the same
    // directions do not raise it, wider coverage does.
    h /= static_cast<double>(count);
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(h).eigenvalues().minCoeff();
}

// One kind's result in normalised coordinates. The keep flags run parallel to the finite readings,
// not to the caller's full list.
struct KindFit {
    Model model;
    std::vector<bool> keep;
    double conditioning = 0;
};

// One kind, robustly: algebraic fits with trimming until the kept set settles, then the
// geometric refinement, trimming again on its residuals.
std::optional<KindFit> fitKind(const std::vector<Vector3d>& y, FitKind kind, double trim) {
    const std::size_t n = y.size();
    // With few readings, dropping some could leave the fit undetermined, so trimming needs four
    // readings per parameter: 16 for offset, 24 for diagonal, 36 for full. Below that, everything
    // finite stays in and each loop runs once.
    const bool trimming = n >= 4 * static_cast<std::size_t>(parameterCount(kind));
    KindFit fit;
    fit.keep.assign(n, true);
    // Judges all readings against the model, including those left out before, so a reading may
    // return once the fit improves. With a robust sigma of 0.002 and a trim of 5, the limit is 1%
    // of the radius. Returns whether the set changed, which keeps the loops going.
    auto retrim = [&](const Model& m) {
        const auto r = residualsOf(m, y);
        const double limit = trim * robustSigma(r);
        std::vector<bool> keep(n);
        for (std::size_t i = 0; i < n; ++i)
            keep[i] = std::abs(r[i]) <= limit;
        const bool changed = keep != fit.keep;
        fit.keep = keep;
        return changed;
    };
    std::optional<Model> model;
    // The round limit ends the loop even if the kept set alternates between two states.
    for (int round = 0; round < 10; ++round) {
        auto next = algebraicFit(y, fit.keep, kind);
        if (!next)
            return std::nullopt;
        model = next;
        if (!trimming || !retrim(*model))
            break;
    }
    // The refined model gives truer residuals than the algebraic one, so a changed set calls for
    // another refinement, started from the current model.
    for (int round = 0; round < 5; ++round) {
        fit.conditioning = refine(*model, y, fit.keep, kind);
        if (!trimming || !retrim(*model))
            break;
    }
    if (!model->shape.allFinite() || !model->centre.allFinite())
        return std::nullopt;
    // Refinement does not constrain the shape coefficients, so S can lose positive definiteness on
    // the way; such a result is no ellipsoid and is refused.
    if (Eigen::SelfAdjointEigenSolver<Matrix3d>(model->shape).eigenvalues().minCoeff() <= 0)
        return std::nullopt;
    fit.model = *model;
    return fit;
}

const char* axisName(int axis, bool negative) {
    static const char* names[] = {"+x", "+y", "+z", "-x", "-y", "-z"};
    return names[axis + (negative ? 3 : 0)];
}

// What a refusal says: the sensor directions without readings and how to move.
std::string missingDirections(const std::vector<Vector3d>& dirs, const EllipsoidOptions& o) {
    // The directions are taken from the mean of the readings, not from a fitted centre, because
    // this text is also needed when no fit exists.
    std::string missing;
    for (int axis = 0; axis < 3; ++axis) {
        for (bool negative : {false, true}) {
            double best = -1;
            for (const auto& d : dirs)
                best = std::max(best, negative ? -d(axis) : d(axis));
            // The threshold is the cosine of 45 degrees: an axis direction counts as missing when
            // no reading lies within 45 degrees of it.
            if (best < std::numbers::sqrt2 / 2) {
                missing += missing.empty() ? "" : ", ";
                missing += axisName(axis, negative);
            }
        }
    }
    Matrix3d scatter = Matrix3d::Zero();
    for (const auto& d : dirs)
        scatter += d * d.transpose();
    // Unit vectors give this average a trace of 1, so an even spread has eigenvalues near 1/3
    // each. A smallest one under 0.02 means the directions lie almost in a plane, and its
    // eigenvector (column 0, as eigenvalues come in ascending order) is the axis the sensor turned
    // about.
    Eigen::SelfAdjointEigenSolver<Matrix3d> eig(scatter / static_cast<double>(dirs.size()));
    std::string text;
    if (!missing.empty())
        text = "no readings with " + o.along + " along " + missing + " of the sensor";
    if (eig.eigenvalues()(0) < 0.02) {
        const Vector3d axis = eig.eigenvectors().col(0);
        char buffer[96];
        std::snprintf(buffer, sizeof buffer,
                      "%sthe readings turn about one axis only (%.2f, %.2f, %.2f)",
                      text.empty() ? "" : "; ", axis.x(), axis.y(), axis.z());
        text += buffer;
    }
    if (text.empty())
        text = "the readings leave the shape undetermined";
    return text;
}

// The wording hangs on the exact text "gravity" in the options; any other value gets the advice
// for a field sensor.
std::string advice(const EllipsoidOptions& o) {
    if (o.along == "gravity")
        return "hold the sensor still in more orientations: each of its axes pointing up and "
               "down in turn, and some tilted between them";
    return "turn the sensor slowly through every orientation, rolling and tilting it so that each "
           "of its axes points toward and away from the field (not only turning it flat)";
}

} // namespace

// These names are also what parseKind accepts, so changing one changes the accepted input as well
// as the messages.
const char* kindName(FitKind kind) {
    switch (kind) {
    case FitKind::offset:
        return "offset";
    case FitKind::diagonal:
        return "diagonal";
    case FitKind::full:
        return "full";
    case FitKind::automatic:
        return "auto";
    }
    return "auto";
}

// Exact, case-sensitive match through kindName: "auto" gives automatic, while "automatic" gives
// nothing.
std::optional<FitKind> parseKind(std::string_view text) {
    for (FitKind k : {FitKind::offset, FitKind::diagonal, FitKind::full, FitKind::automatic})
        if (text == kindName(k))
            return k;
    return std::nullopt;
}

// Fibonacci lattice: equal steps in z cut the sphere into bands of equal area, and the golden
// angle (about 137.5 degrees) between successive points keeps them from lining up. With 100 cells,
// z runs from 0.99 at k = 0 to -0.99 at k = 99.
Vec3 coverageCellCentre(int k) {
    const double z = 1 - (2 * k + 1) / static_cast<double>(coverageCells);
    const double r = std::sqrt(std::max(0.0, 1 - z * z));
    const double phi = k * std::numbers::pi * (3 - std::sqrt(5.0));
    return {r * std::cos(phi), r * std::sin(phi), z};
}

// The cell is the nearest centre, found as the largest dot product; on a tie the lower index wins.
// The centres are computed once, on the first call.
int coverageCell(const Vec3& u) {
    static const auto centres = [] {
        std::array<Vec3, coverageCells> c;
        for (int k = 0; k < coverageCells; ++k)
            c[static_cast<std::size_t>(k)] = coverageCellCentre(k);
        return c;
    }();
    int best = 0;
    double bestDot = -2;
    for (int k = 0; k < coverageCells; ++k) {
        const Vec3& c = centres[static_cast<std::size_t>(k)];
        const double dot = c[0] * u[0] + c[1] * u[1] + c[2] * u[2];
        if (dot > bestDot) {
            bestDot = dot;
            best = k;
        }
    }
    return best;
}

double sphereCoverage(std::span<const Vec3> directions) {
    std::array<bool, coverageCells> hit{};
    for (const Vec3& d : directions) {
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Without this a zero or non-finite vector would become NaN, compare false with every
        // centre and wrongly mark cell 0.
        if (!(n > 0) || !std::isfinite(n))
            continue;
        hit[static_cast<std::size_t>(coverageCell({d[0] / n, d[1] / n, d[2] / n}))] = true;
    }
    // Repeated readings in one cell count once, so holding still adds nothing: 60 cells touched
    // give 0.6 however many readings there are.
    return static_cast<double>(std::count(hit.begin(), hit.end(), true)) / coverageCells;
}

double normSpread(std::span<const Vec3> v) {
    if (v.empty())
        return 0;
    double sum = 0, sum2 = 0;
    for (const Vec3& x : v) {
        const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        sum += n;
        sum2 += n * n;
    }
    const double count = static_cast<double>(v.size());
    const double mean = sum / count;
    // Norms of 9 and 11 have mean 10 and deviation 1, giving 10%. The clamp stops rounding from
    // making the variance slightly negative when the norms are equal; an empty list or a zero mean
    // gives 0.
    return mean > 0 ? 100 * std::sqrt(std::max(0.0, sum2 / count - mean * mean)) / mean : 0;
}

// The offset is removed before the matrix is applied, so the offset is in raw units and the order
// cannot be swapped.
Vec3 EllipsoidFit::apply(const Vec3& raw) const {
    const Vec3 d{raw[0] - offset[0], raw[1] - offset[1], raw[2] - offset[2]};
    Vec3 out{};
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
            out[static_cast<std::size_t>(j)] +=
                matrix[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]
                * d[static_cast<std::size_t>(k)];
    return out;
}

EllipsoidFit fitEllipsoid(std::span<const Vec3> readings, const EllipsoidOptions& o) {
    const std::string what = o.sensor + " calibration refused: ";
    // Holds only the finite readings, so its indices fall behind the caller's after the first one
    // dropped; the last loop realigns them with xi.
    std::vector<Vector3d> x;
    for (const Vec3& r : readings)
        if (std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))
            x.push_back(toEigen(r));
    if (x.size() < 4)
        throw CalibrationError(
            what + format("%.0f readings, at least 4 needed; ", static_cast<double>(x.size()))
            + advice(o));

    // Normalised coordinates: about the mean, in units of the RMS distance from it.
    Vector3d mean = Vector3d::Zero();
    for (const auto& p : x)
        mean += p;
    mean /= static_cast<double>(x.size());
    double scale = 0;
    for (const auto& p : x)
        scale += (p - mean).squaredNorm();
    scale = std::sqrt(scale / static_cast<double>(x.size()));
    // Identical readings give a zero scale, which would otherwise divide the coordinates below.
    if (!(scale > 0))
        throw CalibrationError(what + "every reading is the same; " + advice(o));
    std::vector<Vector3d> y;
    std::vector<Vector3d> dirs;
    for (const auto& p : x) {
        y.push_back((p - mean) / scale);
        // A reading exactly at the mean has no direction, so it is left out of the list used for
        // messages.
        if (y.back().norm() > 0)
            dirs.push_back(y.back().normalized());
    }

    // The readings must determine a sphere first, and offset kind is the fallback of the others.
    auto sphere = fitKind(y, FitKind::offset, o.trim);
    if (!sphere || sphere->conditioning < minConditioning)
        throw CalibrationError(what + "the readings cannot determine even an offset: "
                               + missingDirections(dirs, o) + ". To fix: " + advice(o) + ".");

    // Measured on the kept readings as seen from the fitted centre, so an offset larger than the
    // field does not make them all appear to lie on one side.
    auto coverageOf = [&](const KindFit& f) {
        std::vector<Vec3> calibrated;
        for (std::size_t i = 0; i < y.size(); ++i) {
            if (!f.keep[i])
                continue;
            const Vector3d u = f.model.shape * (y[i] - f.model.centre);
            calibrated.push_back({u.x(), u.y(), u.z()});
        }
        return sphereCoverage(calibrated);
    };
    const double sphereCoverageValue = coverageOf(*sphere);

    std::vector<std::string> notes;
    KindFit chosen = *sphere;
    FitKind kind = FitKind::offset;
    // Replaces the chosen fit only on success; on failure the sphere stays in place and the reason
    // goes to the notes.
    auto tryKind = [&](FitKind k, double minCoverage) -> bool {
        if (sphereCoverageValue < minCoverage) {
            // (The coverage of the sphere fit, which decides before the larger fit is made.)
            notes.push_back(format("the coverage is below the %.2f a ", minCoverage) + kindName(k)
                            + " fit needs");
            return false;
        }
        auto f = fitKind(y, k, o.trim);
        if (!f || f->conditioning < minConditioning) {
            notes.push_back(std::string("the readings do not determine a ") + kindName(k) + " fit"
                            + (f ? format(" (conditioning %.4f)", f->conditioning) : ""));
            return false;
        }
        chosen = *f;
        kind = k;
        return true;
    };
    // Largest first. With the default limits, a coverage of 0.5 skips full and tries diagonal, and
    // 0.3 skips both and keeps the sphere with two notes.
    if (o.kind == FitKind::automatic) {
        if (!tryKind(FitKind::full, o.minCoverageFull))
            tryKind(FitKind::diagonal, o.minCoverageDiagonal);
    } else if (o.kind != FitKind::offset) {
        // An explicitly requested kind is not downgraded silently: failure throws, and
        // notes.back() is the reason tryKind has just added.
        if (!tryKind(o.kind, o.kind == FitKind::full ? o.minCoverageFull : o.minCoverageDiagonal))
            throw CalibrationError(what + notes.back() + ": " + missingDirections(dirs, o)
                                   + ". Fit a smaller kind (or auto), or: " + advice(o) + ".");
    }

    // Back to the readings' units.
    EllipsoidFit fit;
    fit.kind = kind;
    // Undoes y = (x - mean) / scale: the centre is scaled and shifted back, and S is divided by
    // the scale, so S (x - offset) still has norm 1 on the shape.
    const Vector3d offset = mean + scale * chosen.model.centre;
    Matrix3d s = chosen.model.shape / scale;
    // The fitted field strength: the mean of the ellipsoid's semi-axes (as the board's fit).
    const double fitted =
        Eigen::SelfAdjointEigenSolver<Matrix3d>(s).eigenvalues().cwiseInverse().mean();
    // A known strength sets the norm of the calibrated readings; otherwise the fitted radius is
    // kept, so the matrix mainly corrects shape and not size.
    fit.fieldStrength = o.fieldStrength > 0 ? o.fieldStrength : fitted;
    s *= fit.fieldStrength;
    // Written directly so that a sphere fit gives an exact multiple of the identity: a fitted 50
    // with a given 48 yields 0.96 on the diagonal, and no given strength yields 1.
    if (kind == FitKind::offset)
        s = (fit.fieldStrength / fitted) * Matrix3d::Identity();
    for (int j = 0; j < 3; ++j) {
        fit.offset[static_cast<std::size_t>(j)] = offset(j);
        // Averaging mirrored entries removes rounding differences, leaving the stored matrix
        // exactly symmetric.
        for (int k = 0; k < 3; ++k)
            fit.matrix[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] =
                0.5 * (s(j, k) + s(k, j));
    }
    fit.conditioning = chosen.conditioning;

    std::vector<Vec3> rawUsed, calibratedUsed;
    double sum2 = 0;
    std::size_t xi = 0;
    // Walks the caller's readings so that residuals and inlier have one entry for each, in the
    // same order. A non-finite reading gets a NaN residual and does not advance xi.
    for (const Vec3& r : readings) {
        const bool finite = std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
        // The finite test must come first: after a trailing non-finite reading xi may already
        // equal the size of the keep list.
        const bool keep = finite && chosen.keep[xi];
        const Vec3 c = fit.apply(r);
        const double res =
            finite ? std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) - fit.fieldStrength
                   : std::nan("");
        fit.residuals.push_back(res);
        fit.inlier.push_back(keep);
        if (keep) {
            rawUsed.push_back(r);
            calibratedUsed.push_back(c);
            sum2 += res * res;
        }
        if (finite)
            ++xi;
    }
    fit.used = rawUsed.size();
    // Counts both the trimmed outliers and the non-finite readings.
    fit.leftOut = readings.size() - fit.used;
    fit.rmsResidual = std::sqrt(sum2 / static_cast<double>(std::max<std::size_t>(1, fit.used)));
    fit.spreadBefore = normSpread(rawUsed);
    fit.spreadAfter = normSpread(calibratedUsed);
    // Recomputed from the chosen fit, so it can differ slightly from the sphere's coverage that
    // decided which kinds were tried.
    fit.coverage = sphereCoverage(calibratedUsed);
    // Noted whatever kind was chosen, since readings below this limit leave parts of the sphere
    // untested even for a sphere fit.
    if (fit.coverage < o.minCoverageFull)
        notes.push_back(format("low coverage %.2f: ", fit.coverage) + advice(o));
    fit.notes = notes;
    return fit;
}

} // namespace quarvel::calibration
