// libFuzzer target: the calibration step and the board-side fit on arbitrary bytes. The input is
// an axis string (a length byte, then up to 15 bytes), then 32-bit patterns: a calibration's
// offsets and matrices, then readings. Invariants: parseAxes and axesError agree; a parsed
// mounting is a rotation exactly when axesAreRotation says so, and applying it gives the bits of
// the readings flipped by hand; the identity changes no bit; a fit that succeeds is finite.
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSMagFit.h"

#include <algorithm>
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

bool sameBits(const float* a, const float* b) {
    return std::memcmp(a, b, 3 * sizeof(float)) == 0;
}

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t length = std::min<std::size_t>(data[0] % 16, size - 1);
    char text[16] = {};
    std::memcpy(text, data + 1, length);
    data += 1 + length;
    size -= 1 + length;

    // The axis string, as mounting and as magnetometer axes.
    signed char axes[3] = {1, 2, 3};
    const bool parsed = quarvel::parseAxes(text, axes);
    require(parsed == (quarvel::axesError(text, false) == nullptr));
    quarvel::Calibration cal;
    const bool mounted = quarvel::mountingFromAxes(text, cal.mounting);
    require(mounted == (parsed && quarvel::axesAreRotation(axes)));
    require(mounted == (quarvel::axesError(text, true) == nullptr));

    // Readings through the identity, then through the parsed flips: exact. The magnetometer's
    // also go to the board fit.
    const quarvel::Calibration identity;
    quarvel::MagCollector collector;
    for (; size >= 36; data += 36, size -= 36) {
        float v[9];
        for (int i = 0; i < 9; ++i) {
            v[i] = floatAt(data + 4 * i);
        }
        collector.add(v[6], v[7], v[8]);
        float g[3], a[3], m[3];
        std::memcpy(g, v, sizeof g);
        std::memcpy(a, v + 3, sizeof a);
        std::memcpy(m, v + 6, sizeof m);
        quarvel::applyCalibration(identity, g, a, m);
        require(sameBits(g, v) && sameBits(a, v + 3) && sameBits(m, v + 6));
        if (!mounted) {
            continue;
        }
        quarvel::applyCalibration(cal, g, a, m);
        for (int k = 0; k < 3; ++k) {
            const int from = (axes[k] < 0 ? -axes[k] : axes[k]) - 1;
            const float eg = axes[k] < 0 ? -v[from] : v[from];
            require(std::bit_cast<std::uint32_t>(g[k]) == std::bit_cast<std::uint32_t>(eg));
        }
        // Arbitrary offsets and matrices too: no fault, whatever the values.
        quarvel::Calibration any;
        any.magOffset = {v[0], v[1], v[2]};
        any.accMatrix[0][1] = v[3];
        any.magMatrix[2][0] = v[4];
        any.gyroBias = {v[5], v[6], v[7]};
        quarvel::applyCalibration(any, g, a, m);
    }

    // A fit that succeeds is finite.
    for (const quarvel::MagFitKind kind :
         {quarvel::MagFitKind::automatic, quarvel::MagFitKind::offset,
          quarvel::MagFitKind::diagonal}) {
        const quarvel::MagFit fit = collector.fit(kind);
        if (fit.status == quarvel::MagFitStatus::ok) {
            const float out[7] = {fit.offset.x, fit.offset.y, fit.offset.z,     fit.scale.x,
                                  fit.scale.y,  fit.scale.z,  fit.fieldStrength};
            for (const float x : out) {
                require(std::isfinite(x));
            }
        }
    }
    return 0;
}
