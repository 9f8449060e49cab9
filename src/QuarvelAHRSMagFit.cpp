// Magnetometer offset and diagonal fit on the board; see QuarvelAHRSMagFit.h.
//
// Every expression is evaluated as written: single precision, left to right, no fused
// multiply-add (the pragma below and the build pin it, as for the filter).

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off", "no-tree-slp-vectorize")
#endif
// On AVR (32 KB of flash, soft float) these run once per sample at most: compiled for size
// whatever the build type, -O3 would triple them. Same bits either way.
#if defined(__AVR__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("Os")
#endif

#include "QuarvelAHRSMagFit.h"

#include <float.h>
#include <math.h>
#include <string.h>

namespace {

// Terms of the regressor (x^2, y^2, z^2, x, y, z, 1) and the packed upper triangle of their
// products.
const unsigned terms = 7;
const unsigned one = 6;

unsigned packed(unsigned i, unsigned j) {
    if (i > j) {
        const unsigned t = i;
        i = j;
        j = t;
    }
    return i * terms - i * (i - 1) / 2 + (j - i);
}

// What the sums hold: the first readings (which only give the shape to screen the others
// against) or screened readings.
const uint8_t firstReadings = 0, screened = 1;

// An unknown is determined when the readings' spread along its term, left after the terms
// before it, is at least this fraction of the radius's (squared, or to the fourth for the
// squared terms): below it the readings lie in a plane or on a line.
const float spreadFraction = 1e-3f;

void kahanAdd(float& sum, float& compensation, float value) {
    const float y = value - compensation;
    const float t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
}

// |v|, in float on every C library (avr-libc's fabsf is its double fabs).
float absolute(float v) {
    return v < 0.0f ? -v : v;
}

void setBin(QuarvelMagCollector* c, const float d[3]) {
    const float n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (!(n2 > 0.0f)) {
        return;
    }
    // Six bands of equal area (z / |d| split at -2/3, -1/3, 0, 1/3, 2/3), eight octants each.
    const float z2 = 9.0f * d[2] * d[2];
    const unsigned fromEquator = z2 >= 4.0f * n2 ? 2u : (z2 >= n2 ? 1u : 0u);
    const unsigned band = d[2] >= 0.0f ? 3u + fromEquator : 2u - fromEquator;
    const unsigned quadrant = d[1] >= 0.0f ? (d[0] >= 0.0f ? 0u : 1u) : (d[0] < 0.0f ? 2u : 3u);
    const unsigned sector = quadrant * 2u + (absolute(d[0]) >= absolute(d[1]) ? 0u : 1u);
    const unsigned bin = band * 8u + sector;
    c->bins[bin / 8] = static_cast<uint8_t>(c->bins[bin / 8] | (1u << (bin % 8)));
}

// Solves a x = b for a symmetric positive-definite a (n <= 6) by Cholesky, in place (x in b).
// False when a pivot is not above its floor: the readings do not determine that unknown.
bool solve(float a[6][6], float b[6], unsigned n, const float floor[6]) {
    for (unsigned k = 0; k < n; ++k) {
        float d = a[k][k];
        for (unsigned j = 0; j < k; ++j) {
            d = d - a[k][j] * a[k][j];
        }
        if (!(d > floor[k])) {
            return false;
        }
        const float l = sqrtf(d);
        a[k][k] = l;
        for (unsigned i = k + 1; i < n; ++i) {
            float s = a[i][k];
            for (unsigned j = 0; j < k; ++j) {
                s = s - a[i][j] * a[k][j];
            }
            a[i][k] = s / l;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        float s = b[i];
        for (unsigned j = 0; j < i; ++j) {
            s = s - a[i][j] * b[j];
        }
        b[i] = s / a[i][i];
    }
    for (unsigned i = n; i-- > 0;) {
        float s = b[i];
        for (unsigned j = i + 1; j < n; ++j) {
            s = s - a[j][i] * b[j];
        }
        b[i] = s / a[i][i];
    }
    return true;
}

// Relative rms spread of the norm, percent, of readings whose squared norm is w . phi: from the
// mean and the mean square of w . phi (half the spread of the square is that of the norm).
float spread(const float sums[28], const float w[terms]) {
    const float count = sums[packed(one, one)];
    float mean = 0.0f, square = 0.0f;
    for (unsigned i = 0; i < terms; ++i) {
        mean = mean + w[i] * sums[packed(i, one)];
        for (unsigned j = 0; j < terms; ++j) {
            square = square + w[i] * w[j] * sums[packed(i, j)];
        }
    }
    mean = mean / count;
    square = square / count;
    const float variance = square - mean * mean;
    return variance > 0.0f ? 50.0f * sqrtf(variance) / mean : 0.0f;
}

// The pivots' floors for the terms first..first+n-1: the readings' count times the fraction
// of the squared radius (about the origin) to the power of each term's degree.
void floors(const float sums[28], unsigned first, unsigned n, float out[6]) {
    const float count = sums[packed(one, one)];
    const float radius2 =
        (sums[packed(0, one)] + sums[packed(1, one)] + sums[packed(2, one)]) / count;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned term = first + i;
        const float power = term < 3 ? radius2 * radius2 : (term < one ? radius2 : 1.0f);
        out[i] = spreadFraction * count * power;
    }
}

// The sphere x^2 + y^2 + z^2 = -(D x + E y + F z + G) through the readings: its centre and
// squared radius, about the origin. False when the readings do not determine it.
bool sphere(const float sums[28], float centre[3], float& radius2) {
    float a[6][6], b[6], floor[6];
    for (unsigned i = 0; i < 4; ++i) {
        for (unsigned j = 0; j < 4; ++j) {
            a[i][j] = sums[packed(i + 3, j + 3)];
        }
        b[i] = -(sums[packed(0, i + 3)] + sums[packed(1, i + 3)] + sums[packed(2, i + 3)]);
    }
    floors(sums, 3, 4, floor);
    if (!solve(a, b, 4, floor)) {
        return false;
    }
    radius2 = -b[3];
    for (unsigned i = 0; i < 3; ++i) {
        centre[i] = -0.5f * b[i];
        radius2 = radius2 + centre[i] * centre[i];
    }
    return radius2 > 0.0f;
}

// The axis-aligned ellipsoid A x^2 + B y^2 + C z^2 + D x + E y + F z = 1 through the readings:
// its centre and squared semi-axes, about the origin; a QUARVEL_MAG_FIT_* status.
int ellipsoid(const float sums[28], float centre[3], float radius2[3]) {
    float a[6][6], b[6], floor[6];
    for (unsigned i = 0; i < 6; ++i) {
        for (unsigned j = 0; j < 6; ++j) {
            a[i][j] = sums[packed(i, j)];
        }
        b[i] = sums[packed(i, one)];
    }
    floors(sums, 0, 6, floor);
    if (!solve(a, b, 6, floor)) {
        return QUARVEL_MAG_FIT_UNDETERMINED;
    }
    if (!(b[0] > 0.0f && b[1] > 0.0f && b[2] > 0.0f)) {
        return QUARVEL_MAG_FIT_NOT_ELLIPSOID;
    }
    float k = 1.0f;
    for (unsigned i = 0; i < 3; ++i) {
        centre[i] = -b[i + 3] / (2.0f * b[i]);
        k = k + b[i] * centre[i] * centre[i];
    }
    for (unsigned i = 0; i < 3; ++i) {
        radius2[i] = k / b[i];
    }
    return k > 0.0f ? QUARVEL_MAG_FIT_OK : QUARVEL_MAG_FIT_NOT_ELLIPSOID;
}

// Moves the sums' origin by t: the terms about the new origin are a linear map T of the old
// ones ((x - t)^2 = x^2 - 2 t x + t^2, x - t, 1), so the sums become T sums T'.
void shift(QuarvelMagCollector* c, const float t[3]) {
    float m[terms][terms], tm[terms][terms];
    for (unsigned i = 0; i < terms; ++i) {
        for (unsigned j = 0; j < terms; ++j) {
            const unsigned p = packed(i, j);
            m[i][j] = c->sums[p] - c->compensation[p];
        }
    }
    // Row i of T applied to a column of m: the terms about the new origin.
    for (unsigned j = 0; j < terms; ++j) {
        for (unsigned i = 0; i < 3; ++i) {
            tm[i][j] = m[i][j] - 2.0f * t[i] * m[i + 3][j] + t[i] * t[i] * m[one][j];
            tm[i + 3][j] = m[i + 3][j] - t[i] * m[one][j];
        }
        tm[one][j] = m[one][j];
    }
    for (unsigned i = 0; i < terms; ++i) {
        for (unsigned k = 0; k < 3; ++k) {
            m[i][k] = tm[i][k] - 2.0f * t[k] * tm[i][k + 3] + t[k] * t[k] * tm[i][one];
            m[i][k + 3] = tm[i][k + 3] - t[k] * tm[i][one];
        }
        m[i][one] = tm[i][one];
    }
    for (unsigned i = 0; i < terms; ++i) {
        for (unsigned j = i; j < terms; ++j) {
            c->sums[packed(i, j)] = m[i][j];
            c->compensation[packed(i, j)] = 0.0f;
        }
    }
    for (unsigned k = 0; k < 3; ++k) {
        c->origin[k] = c->origin[k] + t[k];
    }
    memset(c->bins, 0, sizeof c->bins);
}

// Every 16 readings, the origin follows the centre of the readings so far when it has moved by
// more than a quarter of the radius. Only a determined fit whose centre lies within the
// readings' extremes (give or take a quarter of the radius: half a sphere has it on its edge)
// counts: a patch of the sphere fits shapes centred anywhere.
void recentre(QuarvelMagCollector* c) {
    if (c->count % 16 != 0) {
        return;
    }
    // The ellipsoid's centre when the readings determine it, the sphere's otherwise.
    float centre[3], radius2, axes2[3];
    const bool axes2Known = ellipsoid(c->sums, centre, axes2) == QUARVEL_MAG_FIT_OK;
    if (axes2Known) {
        radius2 = (axes2[0] + axes2[1] + axes2[2]) / 3.0f;
    } else if (!sphere(c->sums, centre, radius2)) {
        return;
    }
    const float margin = 0.25f * sqrtf(radius2);
    for (unsigned k = 0; k < 3; ++k) {
        const float at = centre[k] + c->origin[k];
        if (!(at > c->minimum[k] - margin && at < c->maximum[k] + margin)) {
            return;
        }
    }
    const bool moved =
        centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2] > radius2 / 16.0f;
    if (moved) {
        shift(c, centre);
    }
    // The shape the next readings are screened against, about the (new) origin, once 64
    // readings cover half the directions: before that, a fit can be far off where none is.
    if (c->count < 64 || QuarvelMagCollectorCoverage(c) < 0.5f) {
        return;
    }
    for (unsigned k = 0; k < 3; ++k) {
        c->gateCentre[k] = moved ? 0.0f : centre[k];
        c->gateAxes2[k] = axes2Known ? axes2[k] : radius2;
    }
}

// Drops every reading taken, keeping the scale, the origin and the count of rejections; the
// readings from here on are screened against the shape so far, or (a shape that left most
// readings out: dropped too) give a new one.
void startOver(QuarvelMagCollector* c, uint8_t screening) {
    memset(c->sums, 0, sizeof c->sums);
    memset(c->compensation, 0, sizeof c->compensation);
    memset(c->bins, 0, sizeof c->bins);
    if (screening == firstReadings) {
        memset(c->gateAxes2, 0, sizeof c->gateAxes2);
    }
    c->screened = screening;
    c->count = 0;
}

// Whether v (about the origin) is near the norm the last fitted shape gives it.
bool plausible(const QuarvelMagCollector* c, const float v[3]) {
    if (!(c->gateAxes2[0] > 0.0f)) {
        return true;
    }
    float e = 0.0f;
    for (unsigned k = 0; k < 3; ++k) {
        const float d = v[k] - c->gateCentre[k];
        e = e + d * d / c->gateAxes2[k];
    }
    return e > 0.64f && e < 1.44f; // within 20 % of the norm
}

QuarvelMagFit failed(QuarvelMagFit fit, int status) {
    fit.status = status;
    return fit;
}

} // namespace

extern "C" {

void QuarvelMagCollectorInit(struct QuarvelMagCollector* c) {
    memset(c, 0, sizeof *c);
    c->minStep = 1.0f / 32.0f;
}

int QuarvelMagCollectorAdd(struct QuarvelMagCollector* c, float x, float y, float z) {
    const float n2 = x * x + y * y + z * z;
    if (!(n2 > 0.0f) || !(n2 <= FLT_MAX)) {
        return 0;
    }
    if (!(c->scale > 0.0f)) {
        c->scale = 1.0f / sqrtf(n2);
    }
    const float u[3] = {x * c->scale, y * c->scale, z * c->scale};
    if (c->count > 0) {
        const float dx = u[0] - c->last[0], dy = u[1] - c->last[1], dz = u[2] - c->last[2];
        if (dx * dx + dy * dy + dz * dz < c->minStep * c->minStep) {
            return 0;
        }
    }
    const float v[3] = {u[0] - c->origin[0], u[1] - c->origin[1], u[2] - c->origin[2]};
    const bool taken = plausible(c, v);
    // More than half of 16 readings in a row left out: the shape they are screened against came
    // from wild readings among the first ones, or from too small a part of the sphere. Start
    // over, keeping the scale and the origin.
    c->recentRejected = static_cast<uint8_t>(c->recentRejected + (taken ? 0 : 1));
    c->recentOffered = static_cast<uint8_t>(c->recentOffered + 1);
    if (c->recentOffered == 16) {
        const bool restart = c->recentRejected > 8;
        c->recentOffered = c->recentRejected = 0;
        if (restart) {
            startOver(c, firstReadings);
            return 0;
        }
    }
    if (!taken) {
        c->rejected = c->rejected + 1;
        return 0;
    }
    for (unsigned k = 0; k < 3; ++k) {
        c->last[k] = u[k];
        c->minimum[k] = c->count == 0 || u[k] < c->minimum[k] ? u[k] : c->minimum[k];
        c->maximum[k] = c->count == 0 || u[k] > c->maximum[k] ? u[k] : c->maximum[k];
    }
    const float phi[terms] = {v[0] * v[0], v[1] * v[1], v[2] * v[2], v[0], v[1], v[2], 1.0f};
    // The packed upper triangle, row by row.
    unsigned p = 0;
    for (unsigned i = 0; i < 7u; ++i) {
        for (unsigned j = i; j < 7u; ++j, ++p) {
            kahanAdd(c->sums[p], c->compensation[p], phi[i] * phi[j]);
        }
    }
    c->count = c->count + 1;
    setBin(c, v);
    recentre(c);
    // The first 64 readings only give the shape the others are screened against: wild ones
    // among them would stay in the sums for good.
    if (c->screened == firstReadings && c->gateAxes2[0] > 0.0f) {
        startOver(c, screened);
    }
    return 1;
}

float QuarvelMagCollectorCoverage(const struct QuarvelMagCollector* c) {
    int set = 0;
    for (unsigned i = 0; i < 6; ++i) {
        for (unsigned b = 0; b < 8; ++b) {
            set += (c->bins[i] >> b) & 1;
        }
    }
    return static_cast<float>(set) / 48.0f;
}

struct QuarvelMagFit QuarvelMagCollectorFit(const struct QuarvelMagCollector* c, int kind,
                                            float fieldStrength) {
    QuarvelMagFit fit;
    memset(&fit, 0, sizeof fit);
    fit.kind = kind == QUARVEL_MAG_FIT_OFFSET ? QUARVEL_MAG_FIT_OFFSET : QUARVEL_MAG_FIT_DIAGONAL;
    fit.readings = c->count;
    fit.rejected = c->rejected;
    fit.coverage = QuarvelMagCollectorCoverage(c);
    if (c->count < 8) {
        return failed(fit, QUARVEL_MAG_FIT_TOO_FEW);
    }
    const float* s = c->sums;
    // The raw squared norm about the sums' origin o: |v + o|^2 = sum_i v_i^2 + 2 o_i v_i + o_i^2.
    const float* o = c->origin;
    const float raw[terms] = {1.0f,
                              1.0f,
                              1.0f,
                              2.0f * o[0],
                              2.0f * o[1],
                              2.0f * o[2],
                              o[0] * o[0] + o[1] * o[1] + o[2] * o[2]};
    fit.spreadBefore = spread(s, raw);

    // Centre and squared radii of the fitted shape, in scaled units.
    float centre[3], radius2[3];
    int status = QUARVEL_MAG_FIT_UNDETERMINED;
    if (kind != QUARVEL_MAG_FIT_OFFSET && c->count >= 12) {
        status = ellipsoid(s, centre, radius2);
        if (status != QUARVEL_MAG_FIT_OK && kind == QUARVEL_MAG_FIT_DIAGONAL) {
            return failed(fit, status);
        }
    } else if (kind == QUARVEL_MAG_FIT_DIAGONAL) {
        return failed(fit, QUARVEL_MAG_FIT_TOO_FEW);
    }
    if (status != QUARVEL_MAG_FIT_OK) {
        fit.kind = QUARVEL_MAG_FIT_OFFSET;
        float r2;
        if (!sphere(s, centre, r2)) {
            return failed(fit, QUARVEL_MAG_FIT_UNDETERMINED);
        }
        radius2[0] = radius2[1] = radius2[2] = r2;
    }

    // Back to the readings' unit: offset, radii, and the scale that gives the field strength.
    float radius[3], mean = 0.0f;
    for (unsigned i = 0; i < 3; ++i) {
        radius[i] = sqrtf(radius2[i]) / c->scale;
        mean = mean + radius[i] / 3.0f;
        fit.offset[i] = (centre[i] + c->origin[i]) / c->scale;
    }
    fit.fieldStrength = fieldStrength > 0.0f ? fieldStrength : mean;
    for (unsigned i = 0; i < 3; ++i) {
        fit.scale[i] = fit.fieldStrength / radius[i];
    }
    // The calibrated squared norm, sum_i (u_i - centre_i)^2 / radius2_i, as w . phi.
    float w[terms] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < 3; ++i) {
        w[i] = 1.0f / radius2[i];
        w[i + 3] = -2.0f * centre[i] / radius2[i];
        w[one] = w[one] + centre[i] * centre[i] / radius2[i];
    }
    fit.spreadAfter = spread(s, w);
    // Readings near the float range's end can overflow the sums: such a fit is no fit.
    const float out[7] = {fit.offset[0], fit.offset[1], fit.offset[2],    fit.scale[0],
                          fit.scale[1],  fit.scale[2],  fit.fieldStrength};
    for (unsigned i = 0; i < 7; ++i) {
        if (!(out[i] - out[i] == 0.0f)) {
            return failed(fit, QUARVEL_MAG_FIT_NOT_ELLIPSOID);
        }
    }
    fit.status = QUARVEL_MAG_FIT_OK;
    return fit;
}

void QuarvelMagFitWrite(const struct QuarvelMagFit* fit, struct QuarvelCalibration* cal) {
    if (fit->status != QUARVEL_MAG_FIT_OK) {
        return;
    }
    for (unsigned i = 0; i < 3; ++i) {
        cal->magOffset[i] = fit->offset[i];
        for (unsigned j = 0; j < 3; ++j) {
            cal->magMatrix[i][j] = i == j ? fit->scale[i] : 0.0f;
        }
    }
}

} // extern "C"

namespace quarvel {

void MagFit::writeTo(Calibration& cal) const noexcept {
    if (status != MagFitStatus::ok) {
        return;
    }
    cal.magOffset = offset;
    const float s[3] = {scale.x, scale.y, scale.z};
    for (unsigned i = 0; i < 3; ++i) {
        for (unsigned j = 0; j < 3; ++j) {
            cal.magMatrix[i][j] = i == j ? s[i] : 0.0f;
        }
    }
}

MagCollector::MagCollector() noexcept {
    QuarvelMagCollectorInit(&state_);
}

void MagCollector::reset() noexcept {
    QuarvelMagCollectorInit(&state_);
}

void MagCollector::setMinStep(float fraction) noexcept {
    state_.minStep = fraction;
}

bool MagCollector::add(float x, float y, float z) noexcept {
    return QuarvelMagCollectorAdd(&state_, x, y, z) != 0;
}

float MagCollector::coverage() const noexcept {
    return QuarvelMagCollectorCoverage(&state_);
}

uint32_t MagCollector::count() const noexcept {
    return state_.count;
}

MagFit MagCollector::fit(MagFitKind kind, float fieldStrength) const noexcept {
    const int asked = kind == MagFitKind::offset     ? QUARVEL_MAG_FIT_OFFSET
                      : kind == MagFitKind::diagonal ? QUARVEL_MAG_FIT_DIAGONAL
                                                     : QUARVEL_MAG_FIT_AUTO;
    const QuarvelMagFit f = QuarvelMagCollectorFit(&state_, asked, fieldStrength);
    MagFit out;
    out.status = static_cast<MagFitStatus>(f.status);
    out.kind = f.kind == QUARVEL_MAG_FIT_OFFSET ? MagFitKind::offset : MagFitKind::diagonal;
    out.offset = Vector3{f.offset[0], f.offset[1], f.offset[2]};
    out.scale = Vector3{f.scale[0], f.scale[1], f.scale[2]};
    out.fieldStrength = f.fieldStrength;
    out.coverage = f.coverage;
    out.spreadBefore = f.spreadBefore;
    out.spreadAfter = f.spreadAfter;
    out.readings = f.readings;
    out.rejected = f.rejected;
    return out;
}

} // namespace quarvel
