/* The calibration step through its C interface, then the C filter: a general calibration
 * (magnetometer axes, offsets, matrices, a mounting from a quaternion) and a flip-only one, over
 * the mixed sample table. Prints the bits of every quaternion; the output is the same bytes on
 * every compiler, flag set and target (checked against the stored trace). */
#include "QuarvelAHRS.h"
#include "QuarvelAHRSCalibration.h"
#include "data/mixed_samples.h"
#include "trace_bits.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static void general(struct QuarvelCalibration* c) {
    static const float accMatrix[3][3] = {
        {1.02f, 0.01f, -0.02f}, {0.01f, 0.98f, 0.005f}, {-0.02f, 0.005f, 1.01f}};
    static const float magMatrix[3][3] = {
        {1.1f, 0.05f, 0.0f}, {0.05f, 0.9f, -0.03f}, {0.0f, -0.03f, 1.04f}};
    int i, j;
    QuarvelCalibrationInit(c);
    QuarvelParseAxes("y,x,-z", c->magAxes);
    QuarvelMountingFromQuaternion(0.9f, 0.1f, -0.3f, 0.2f, c->mounting);
    for (i = 0; i < 3; ++i) {
        c->gyroBias[i] = 0.01f * (float)(i + 1);
        c->accOffset[i] = -0.1f * (float)i;
        c->magOffset[i] = 5.0f - 4.0f * (float)i;
        for (j = 0; j < 3; ++j) {
            c->accMatrix[i][j] = accMatrix[i][j];
            c->magMatrix[i][j] = magMatrix[i][j];
        }
    }
}

int main(void) {
    struct QuarvelCalibration c;
    size_t i, pass;
    for (pass = 0; pass < 2; ++pass) {
        if (pass == 0) {
            general(&c);
        } else {
            QuarvelCalibrationInit(&c);
            QuarvelParseAxes("-z,x,-y", c.magAxes);
            QuarvelMountingFromAxes("x,-y,-z", c.mounting);
        }
        q0 = 1.0f;
        q1 = q2 = q3 = 0.0f;
        beta = 0.5f;
        for (i = 0; i < quarvel_mixed_sample_count; ++i) {
            struct quarvel_sample s;
#if defined(__AVR__)
            memcpy_P(&s, &quarvel_mixed_samples[i], sizeof s);
#else
            s = quarvel_mixed_samples[i];
#endif
            QuarvelApplyCalibration(&c, s.g, s.a, s.axes == 9 ? s.m : NULL);
            if (s.axes == 9) {
                QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                                  s.m[2]);
            } else {
                QuarvelAHRSupdateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
            }
            printf("%u.%02u %08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 "\n",
                   (unsigned)pass, (unsigned)i, bits(q0), bits(q1), bits(q2), bits(q3));
        }
    }
    return 0;
}
