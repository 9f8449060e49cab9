// Calibration and mounting applied to one sample; see QuarvelAHRSCalibration.h.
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

#include "QuarvelAHRSCalibration.h"

#include <math.h>
#include <stddef.h>

namespace {

// The matrix rows and the quaternion entries within this of 0 or +-1 are made exact.
const float snapTolerance = 1e-6f;
// A given mounting matrix is a rotation when R R^T and the identity differ by less than this.
const float rotationTolerance = 1e-3f;

// |v|, in float on every C library (avr-libc's fabsf is its double fabs).
float absolute(float v) {
    return v < 0.0f ? -v : v;
}

// One row of a matrix times v. A row with a single non-zero entry picks that component: copied
// or negated for +-1, so that flips and swaps change no bit; otherwise a dot product.
float row(const float r[3], const float v[3]) {
    int only = -1;
    if (r[1] == 0.0f && r[2] == 0.0f) {
        only = 0;
    } else if (r[0] == 0.0f && r[2] == 0.0f) {
        only = 1;
    } else if (r[0] == 0.0f && r[1] == 0.0f) {
        only = 2;
    }
    if (only < 0) {
        return r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
    }
    const float k = r[only];
    if (k == 1.0f) {
        return v[only];
    }
    if (k == -1.0f) {
        return -v[only];
    }
    return k * v[only];
}

void transform(const float matrix[3][3], float v[3]) {
    const float x = row(matrix[0], v);
    const float y = row(matrix[1], v);
    const float z = row(matrix[2], v);
    v[0] = x;
    v[1] = y;
    v[2] = z;
}

bool absent(const float v[3]) {
    return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f;
}

// v minus an offset; a zero component is skipped, so that it changes no bit (subtracting zero
// would quiet a signalling NaN).
void subtract(const float offset[3], float v[3]) {
    for (int k = 0; k < 3; ++k) {
        if (offset[k] != 0.0f) {
            v[k] = v[k] - offset[k];
        }
    }
}

// offset then matrix, for a reading that is there.
void correct(const float offset[3], const float matrix[3][3], float v[3]) {
    if (absent(v)) {
        return;
    }
    subtract(offset, v);
    transform(matrix, v);
}

// Sensor axis k reads source axis |axes[k]|, negated when axes[k] < 0; an entry out of range
// keeps axis k as it is.
void remap(const signed char axes[3], float v[3]) {
    float out[3];
    for (int k = 0; k < 3; ++k) {
        const int a = axes[k] < 0 ? -axes[k] : axes[k];
        const int from = a >= 1 && a <= 3 ? a - 1 : k;
        out[k] = axes[k] < 0 ? -v[from] : v[from];
    }
    v[0] = out[0];
    v[1] = out[1];
    v[2] = out[2];
}

// The whole apply step, shared by the C and C++ interfaces.
void apply(const signed char magAxes[3], const float gyroBias[3], const float accOffset[3],
           const float accMatrix[3][3], const float magOffset[3], const float magMatrix[3][3],
           const float mounting[3][3], float g[3], float a[3], float m[3]) {
    if (m != NULL) {
        remap(magAxes, m);
        correct(magOffset, magMatrix, m);
        transform(mounting, m);
    }
    subtract(gyroBias, g);
    transform(mounting, g);
    correct(accOffset, accMatrix, a);
    transform(mounting, a);
}

enum AxesStatus { axesValid, axesWrongCount, axesBadName, axesRepeated };

bool space(char c) {
    return c == ' ' || c == '\t';
}

AxesStatus parse(const char* text, signed char out[3]) {
    if (text == NULL) {
        return axesBadName;
    }
    signed char axes[3] = {0, 0, 0};
    int count = 0;
    const char* p = text;
    for (;;) {
        while (space(*p)) {
            ++p;
        }
        signed char sign = 1;
        if (*p == '+' || *p == '-') {
            sign = *p == '-' ? -1 : 1;
            ++p;
        }
        signed char axis = 0;
        if (*p == 'x' || *p == 'X') {
            axis = 1;
        } else if (*p == 'y' || *p == 'Y') {
            axis = 2;
        } else if (*p == 'z' || *p == 'Z') {
            axis = 3;
        } else if (*p == '\0' && count == 0) {
            return axesWrongCount;
        } else {
            return axesBadName;
        }
        ++p;
        while (space(*p)) {
            ++p;
        }
        if (*p != ',' && *p != '\0') {
            return axesBadName;
        }
        if (count == 3) {
            return axesWrongCount;
        }
        axes[count++] = static_cast<signed char>(sign * axis);
        if (*p == '\0') {
            break;
        }
        ++p;
    }
    if (count != 3) {
        return axesWrongCount;
    }
    const int a0 = axes[0] < 0 ? -axes[0] : axes[0];
    const int a1 = axes[1] < 0 ? -axes[1] : axes[1];
    const int a2 = axes[2] < 0 ? -axes[2] : axes[2];
    if (a0 == a1 || a0 == a2 || a1 == a2) {
        return axesRepeated;
    }
    out[0] = axes[0];
    out[1] = axes[1];
    out[2] = axes[2];
    return axesValid;
}

float snap(float v) {
    if (absolute(v) < snapTolerance) {
        return 0.0f;
    }
    if (absolute(v - 1.0f) < snapTolerance) {
        return 1.0f;
    }
    if (absolute(v + 1.0f) < snapTolerance) {
        return -1.0f;
    }
    return v;
}

void snapAll(float m[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = snap(m[i][j]);
        }
    }
}

} // namespace

namespace quarvel {

void applyCalibration(const Calibration& c, float g[3], float a[3], float m[3]) noexcept {
    const float gyroBias[3] = {c.gyroBias.x, c.gyroBias.y, c.gyroBias.z};
    const float accOffset[3] = {c.accOffset.x, c.accOffset.y, c.accOffset.z};
    const float magOffset[3] = {c.magOffset.x, c.magOffset.y, c.magOffset.z};
    apply(c.magAxes, gyroBias, accOffset, c.accMatrix, magOffset, c.magMatrix, c.mounting, g, a, m);
}

void remapAxes(const signed char axes[3], float v[3]) noexcept {
    remap(axes, v);
}

bool parseAxes(const char* text, signed char out[3]) noexcept {
    return parse(text, out) == axesValid;
}

bool axesAreRotation(const signed char axes[3]) noexcept {
    // The sign of the determinant: one factor per flip, one per swap of the permutation.
    int sign = 1;
    int order[3];
    for (int k = 0; k < 3; ++k) {
        sign = axes[k] < 0 ? -sign : sign;
        order[k] = axes[k] < 0 ? -axes[k] : axes[k];
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            sign = order[i] > order[j] ? -sign : sign;
        }
    }
    return sign > 0;
}

const char* axesError(const char* text, bool mounting) noexcept {
    signed char axes[3];
    switch (parse(text, axes)) {
    case axesWrongCount:
        return "expected three axes separated by commas, like \"x,-y,-z\"";
    case axesBadName:
        return "each axis must be x, y or z with an optional sign, like \"x,-y,-z\"";
    case axesRepeated:
        return "an axis is named twice; each of x, y, z must appear once";
    case axesValid:
        break;
    }
    if (mounting && !axesAreRotation(axes)) {
        return "a mounting must be a rotation; these axes are mirrored (flip or swap one more)";
    }
    return NULL;
}

void axesMatrix(const signed char axes[3], float out[3][3]) noexcept {
    for (int k = 0; k < 3; ++k) {
        const int a = axes[k] < 0 ? -axes[k] : axes[k];
        for (int j = 0; j < 3; ++j) {
            out[k][j] = j == a - 1 ? (axes[k] < 0 ? -1.0f : 1.0f) : 0.0f;
        }
    }
}

bool mountingFromAxes(const char* text, float out[3][3]) noexcept {
    signed char axes[3];
    if (!parseAxes(text, axes) || !axesAreRotation(axes)) {
        return false;
    }
    axesMatrix(axes, out);
    return true;
}

bool mountingFromQuaternion(Quaternion q, float out[3][3]) noexcept {
    const float n = q.q0 * q.q0 + q.q1 * q.q1 + q.q2 * q.q2 + q.q3 * q.q3;
    if (!(n > 0.0f) || !(n <= 3.0e38f)) {
        return false;
    }
    const float s = 1.0f / sqrtf(n);
    const float w = q.q0 * s, x = q.q1 * s, y = q.q2 * s, z = q.q3 * s;
    // The rotation that turns sensor axes into body axes (the filter's convention).
    out[0][0] = 1.0f - 2.0f * (y * y + z * z);
    out[0][1] = 2.0f * (x * y - w * z);
    out[0][2] = 2.0f * (x * z + w * y);
    out[1][0] = 2.0f * (x * y + w * z);
    out[1][1] = 1.0f - 2.0f * (x * x + z * z);
    out[1][2] = 2.0f * (y * z - w * x);
    out[2][0] = 2.0f * (x * z - w * y);
    out[2][1] = 2.0f * (y * z + w * x);
    out[2][2] = 1.0f - 2.0f * (x * x + y * y);
    snapAll(out);
    return true;
}

bool mountingFromMatrix(const float in[3][3], float out[3][3]) noexcept {
    // Orthonormal rows (R R^T = I) and a positive determinant: a rotation, not a mirror.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const float dot = in[i][0] * in[j][0] + in[i][1] * in[j][1] + in[i][2] * in[j][2];
            const float expected = i == j ? 1.0f : 0.0f;
            if (!(absolute(dot - expected) < rotationTolerance)) {
                return false;
            }
        }
    }
    const float det = in[0][0] * (in[1][1] * in[2][2] - in[1][2] * in[2][1])
                      - in[0][1] * (in[1][0] * in[2][2] - in[1][2] * in[2][0])
                      + in[0][2] * (in[1][0] * in[2][1] - in[1][1] * in[2][0]);
    if (!(det > 0.0f)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = in[i][j];
        }
    }
    snapAll(out);
    return true;
}

} // namespace quarvel

extern "C" {

void QuarvelCalibrationInit(struct QuarvelCalibration* c) {
    const quarvel::Calibration identity;
    for (int k = 0; k < 3; ++k) {
        c->magAxes[k] = identity.magAxes[k];
        c->gyroBias[k] = 0.0f;
        c->accOffset[k] = 0.0f;
        c->magOffset[k] = 0.0f;
        for (int j = 0; j < 3; ++j) {
            c->accMatrix[k][j] = identity.accMatrix[k][j];
            c->magMatrix[k][j] = identity.magMatrix[k][j];
            c->mounting[k][j] = identity.mounting[k][j];
        }
    }
}

void QuarvelApplyCalibration(const struct QuarvelCalibration* c, float* g, float* a, float* m) {
    apply(c->magAxes, c->gyroBias, c->accOffset, c->accMatrix, c->magOffset, c->magMatrix,
          c->mounting, g, a, m);
}

void QuarvelRemapAxes(const signed char* axes, float* v) {
    remap(axes, v);
}

int QuarvelParseAxes(const char* text, signed char* out) {
    return quarvel::parseAxes(text, out) ? 1 : 0;
}

const char* QuarvelAxesError(const char* text, int mounting) {
    return quarvel::axesError(text, mounting != 0);
}

int QuarvelMountingFromAxes(const char* text, float out[3][3]) {
    return quarvel::mountingFromAxes(text, out) ? 1 : 0;
}

int QuarvelMountingFromQuaternion(float w, float x, float y, float z, float out[3][3]) {
    return quarvel::mountingFromQuaternion(quarvel::Quaternion{w, x, y, z}, out) ? 1 : 0;
}

int QuarvelMountingFromMatrix(const float in[3][3], float out[3][3]) {
    return quarvel::mountingFromMatrix(in, out) ? 1 : 0;
}

} // extern "C"
