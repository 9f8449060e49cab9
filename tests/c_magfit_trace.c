/* The board-side magnetometer fit through its C interface, on a distorted field: prints the bits
 * of the fits (automatic, offset, diagonal). The output is the same bytes on every compiler, flag
 * set and target (checked against the stored trace). */
#include "QuarvelAHRSMagFit.h"
#include "trace_bits.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* A distorted field from directions (2a, 2b, 1 - a^2 - b^2) / (1 + a^2 + b^2) on a grid of a, b in
 * eighths: every product below is exact and the radii are powers of two, so each reading has one
 * rounding per division or sum, the same with or without fused multiply-add, on every target. */
int main(void) {
    static const float offset[3] = {12.0f, -30.0f, 41.5f}, radius[3] = {32.0f, 64.0f, 32.0f};
    struct QuarvelMagCollector collector;
    struct QuarvelMagFit fit;
    struct QuarvelCalibration cal;
    int i, j, k, kind;
    QuarvelMagCollectorInit(&collector);
    for (i = -24; i <= 24; ++i) {
        for (j = -24; j <= 24; ++j) {
            const float a = 0.125f * (float)i, b = 0.125f * (float)j;
            const float d = 1.0f + a * a + b * b;
            const float u[3] = {2.0f * a / d, 2.0f * b / d, (1.0f - a * a - b * b) / d};
            QuarvelMagCollectorAdd(&collector, offset[0] + radius[0] * u[0],
                                   offset[1] + radius[1] * u[1], offset[2] + radius[2] * u[2]);
        }
    }
    for (kind = QUARVEL_MAG_FIT_AUTO; kind <= QUARVEL_MAG_FIT_DIAGONAL; ++kind) {
        fit = QuarvelMagCollectorFit(&collector, kind, 0.0f);
        printf("fit %d: status %d kind %d readings %lu coverage %08" PRIx32 " field %08" PRIx32
               " spread %08" PRIx32 " %08" PRIx32 "\n",
               kind, fit.status, fit.kind, (unsigned long)fit.readings, bits(fit.coverage),
               bits(fit.fieldStrength), bits(fit.spreadBefore), bits(fit.spreadAfter));
        for (k = 0; k < 3; ++k) {
            printf("  offset %08" PRIx32 " scale %08" PRIx32 "\n", bits(fit.offset[k]),
                   bits(fit.scale[k]));
        }
    }
    QuarvelCalibrationInit(&cal);
    QuarvelMagFitWrite(&fit, &cal);
    printf("written %08" PRIx32 " %08" PRIx32 "\n", bits(cal.magOffset[0]),
           bits(cal.magMatrix[2][2]));
    return 0;
}
