// Calls the plain filter and the robust layer on simulated motion through four C entry points,
// for bench/m4_cost.py: the cost of one update of each, on a board emulator's trace.
// bench/robust_m4_cost.sh builds it for a Cortex-M4F, runs it on QEMU and counts:
//   bench/m4_cost.py ELF LOG --entry plainSix,plainNine,robustSix,robustNine
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"

#include <math.h>
#include <stdio.h>

namespace {

quarvel::Filter plain6, plain9;
quarvel::RobustFilter robust6, robust9;

struct Reading {
    float g[3], a[3], m[3];
};

// A body tumbling about a slowly wandering axis with sensor noise, as bench/measure.h's table:
// no branch of the layer is predictable from the last, and it runs its usual paths.
struct Motion {
    float q0 = 1.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
    unsigned seed = 12345, k = 0;

    float noise() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<float>((seed >> 8) & 0xffff) / 65536.0f - 0.5f;
    }

    Reading next(float dt) {
        const float t = static_cast<float>(k++) * dt * 512.0f;
        const float w[3] = {2.0f * sinf(t * 0.011f), 1.5f * cosf(t * 0.007f), 0.8f};
        // q turned by w over dt (first order, normalised).
        const float h = 0.5f * dt;
        const float n0 = q0 - h * (w[0] * q1 + w[1] * q2 + w[2] * q3);
        const float n1 = q1 + h * (w[0] * q0 + w[2] * q2 - w[1] * q3);
        const float n2 = q2 + h * (w[1] * q0 - w[2] * q1 + w[0] * q3);
        const float n3 = q3 + h * (w[2] * q0 + w[1] * q1 - w[0] * q2);
        const float s = 1.0f / sqrtf(n0 * n0 + n1 * n1 + n2 * n2 + n3 * n3);
        q0 = n0 * s, q1 = n1 * s, q2 = n2 * s, q3 = n3 * s;
        // Earth's north and up in sensor axes: rows of the rotation matrix.
        const float north[3] = {1.0f - 2.0f * (q2 * q2 + q3 * q3), 2.0f * (q1 * q2 - q0 * q3),
                                2.0f * (q1 * q3 + q0 * q2)};
        const float up[3] = {2.0f * (q1 * q3 - q0 * q2), 2.0f * (q2 * q3 + q0 * q1),
                             1.0f - 2.0f * (q1 * q1 + q2 * q2)};
        Reading r;
        for (int i = 0; i < 3; ++i) {
            r.g[i] = w[i] + 0.01f * noise();
            r.a[i] = 9.81f * up[i] + 0.05f * noise();
            r.m[i] = 20.0f * north[i] - 40.0f * up[i] + 0.5f * noise();
        }
        return r;
    }
};

} // namespace

extern "C" {
__attribute__((noinline)) void plainSix(const Reading* s) {
    plain6.updateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
}
__attribute__((noinline)) void plainNine(const Reading* s) {
    plain9.update(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0], s->m[1], s->m[2]);
}
__attribute__((noinline)) void robustSix(const Reading* s) {
    robust6.updateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
}
__attribute__((noinline)) void robustNine(const Reading* s) {
    robust9.update(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0], s->m[1], s->m[2]);
}
}

int main() {
    // The robust layer past its start-up (the time constants' ramp, the heading's first ten
    // seconds), as it runs for most of its life: 12 s at 50 Hz outside the entry points, so
    // that the trace counts steady updates only; then 200 traced updates at 512 Hz.
    Motion motion;
    robust6.filter.period = robust9.filter.period = 0.02f;
    for (int n = 0; n < 600; ++n) {
        const Reading r = motion.next(0.02f);
        robust6.updateIMU(r.g[0], r.g[1], r.g[2], r.a[0], r.a[1], r.a[2]);
        robust9.update(r.g[0], r.g[1], r.g[2], r.a[0], r.a[1], r.a[2], r.m[0], r.m[1], r.m[2]);
    }
    robust6.filter.period = robust9.filter.period = quarvel::updatePeriod;
    for (int n = 0; n < 200; ++n) {
        const Reading r = motion.next(quarvel::updatePeriod);
        plainSix(&r);
        plainNine(&r);
        robustSix(&r);
        robustNine(&r);
    }
    printf("%08x %08x\n", static_cast<unsigned>(robust6.filter.q.q0 * 1e6f),
           static_cast<unsigned>(robust9.filter.q.q0 * 1e6f));
    return 0;
}
