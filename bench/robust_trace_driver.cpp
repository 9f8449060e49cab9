// Calls the plain filter and the robust layer on simulated motion through four C entry points,
// for bench/m4_cost.py: the cost of one update of each, on a board emulator's trace.
// bench/robust_m4_cost.sh builds it for a Cortex-M4F, runs it on QEMU and counts:
//   bench/m4_cost.py ELF LOG --entry plainSix,plainNine,robustSix,robustNine
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"
#include "tumble.h"

#include <math.h>
#include <stdio.h>

namespace {

quarvel::Filter plain6, plain9;
quarvel::RobustFilter robust6, robust9;

using tumble::Reading;

// A body tumbling about a slowly wandering axis with sensor noise, as bench/measure.h's table:
// no branch of the layer is predictable from the last, and it runs its usual paths.
struct Motion {
    tumble::Body body;
    unsigned k = 0;

    Reading next(float dt) {
        const float t = static_cast<float>(k++) * dt * 512.0f;
        const float w[3] = {2.0f * sinf(t * 0.011f), 1.5f * cosf(t * 0.007f), 0.8f};
        const float none[3] = {0.0f, 0.0f, 0.0f};
        body.turn(w, dt);
        return body.read(w, none, none, 1.0f, 0.01f);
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
