/* The board-side magnetometer fit on readings from a file, for comparing other builds of it (the
 * studio's WebAssembly module) with this one bit for bit.
 *   c_magfit_readings FILE KIND [FIELD]
 * FILE holds float32 triplets (mx, my, mz, little-endian as the host writes them); KIND is
 * QUARVEL_MAG_FIT_* (0 automatic, 1 offset, 2 diagonal); FIELD scales the fit to a known field.
 * Prints: status kind readings rejected, then the bits of offset[3] scale[3] fieldStrength
 * coverage spreadBefore spreadAfter. */
#include "QuarvelAHRSMagFit.h"
#include "trace_bits.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    struct QuarvelMagCollector collector;
    struct QuarvelMagFit fit;
    float m[3];
    FILE* in;
    int k;
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: c_magfit_readings FILE KIND [FIELD]\n");
        return 2;
    }
    in = fopen(argv[1], "rb");
    if (in == NULL) {
        fprintf(stderr, "c_magfit_readings: cannot read %s\n", argv[1]);
        return 2;
    }
    QuarvelMagCollectorInit(&collector);
    while (fread(m, sizeof m[0], 3, in) == 3) {
        QuarvelMagCollectorAdd(&collector, m[0], m[1], m[2]);
    }
    fclose(in);
    fit =
        QuarvelMagCollectorFit(&collector, atoi(argv[2]), argc == 4 ? strtof(argv[3], NULL) : 0.0f);
    printf("%d %d %lu %lu", fit.status, fit.kind, (unsigned long)fit.readings,
           (unsigned long)fit.rejected);
    for (k = 0; k < 3; ++k) {
        printf(" %08" PRIx32, bits(fit.offset[k]));
    }
    for (k = 0; k < 3; ++k) {
        printf(" %08" PRIx32, bits(fit.scale[k]));
    }
    printf(" %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 "\n", bits(fit.fieldStrength),
           bits(fit.coverage), bits(fit.spreadBefore), bits(fit.spreadAfter));
    return 0;
}
