/* Links to the filter by its plain C names and prints the bits of everything it computes:
 * invSqrt at a few points, then the quaternion after every update of the mixed sample table,
 * replayed under four gains. The output is the same bytes on every compiler, flag set and
 * target; the build compares it with the checked-in trace. */
#include "QuarvelAHRS.h"
#include "data/mixed_samples.h"
#include "trace_bits.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const float invSqrtInputs[] = {0.0f, 1.0f, 2.0f, 0.25f, 3.0f, 1e-30f, 1e30f, 96.2361f};
    static const float gains[] = {0.1f, 0.5f, 0.033f, 2.0f};
    size_t i, pass;

    for (i = 0; i < sizeof invSqrtInputs / sizeof invSqrtInputs[0]; ++i) {
        printf("invSqrt %08" PRIx32 " %08" PRIx32 "\n", bits(invSqrtInputs[i]),
               bits(invSqrt(invSqrtInputs[i])));
    }
    printf("start %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " beta %08" PRIx32 "\n",
           bits(q0), bits(q1), bits(q2), bits(q3), bits(beta));
    for (pass = 0; pass < sizeof gains / sizeof gains[0]; ++pass) {
        beta = gains[pass];
        for (i = 0; i < quarvel_mixed_sample_count; ++i) {
#if defined(__AVR__)
            struct quarvel_sample in_ram;
            const struct quarvel_sample* s = &in_ram;
            memcpy_P(&in_ram, &quarvel_mixed_samples[i], sizeof in_ram);
#else
            const struct quarvel_sample* s = &quarvel_mixed_samples[i];
#endif
            if (s->axes == 9) {
                QuarvelAHRSupdate(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0],
                                  s->m[1], s->m[2]);
            } else {
                QuarvelAHRSupdateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
            }
            printf("%u.%02u %d %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 "\n",
                   (unsigned)pass, (unsigned)i, s->axes, bits(q0), bits(q1), bits(q2), bits(q3));
        }
    }
    return 0;
}
