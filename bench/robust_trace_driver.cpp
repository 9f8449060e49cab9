// Calls the plain filter and the robust layer on the mixed sample table through four C entry
// points, for bench/m4_cost.py: the cost of one update of each, on a board emulator's trace.
// bench/robust_m4_cost.sh builds it for a Cortex-M4F, runs it on QEMU and counts:
//   bench/m4_cost.py ELF LOG --entry plainSix,plainNine,robustSix,robustNine
#include "QuarvelAHRS.h"
#include "QuarvelAHRSRobust.h"
#include "data/mixed_samples.h"

#include <stdio.h>

namespace {
quarvel::Filter plain;
quarvel::RobustFilter robust;
} // namespace

extern "C" {
__attribute__((noinline)) void plainSix(const quarvel_sample* s) {
    plain.updateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
}
__attribute__((noinline)) void plainNine(const quarvel_sample* s) {
    plain.update(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0], s->m[1], s->m[2]);
}
__attribute__((noinline)) void robustSix(const quarvel_sample* s) {
    robust.updateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
}
__attribute__((noinline)) void robustNine(const quarvel_sample* s) {
    robust.update(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0], s->m[1], s->m[2]);
}
}

// The robust layer past its start-up (the time constants' ramp, the heading's first ten
// seconds), as it runs for most of its life: 12 s of the table at 20 Hz, outside the entry
// points, so that the trace counts steady updates only.
void warmUp() {
    robust.filter.period = 0.05f;
    for (unsigned n = 0; n < 240; ++n) {
        const quarvel_sample* s = &quarvel_mixed_samples[n % quarvel_mixed_sample_count];
        if (s->axes == 9)
            robust.update(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2], s->m[0], s->m[1],
                          s->m[2]);
        else
            robust.updateIMU(s->g[0], s->g[1], s->g[2], s->a[0], s->a[1], s->a[2]);
    }
    robust.filter.period = quarvel::updatePeriod;
}

int main() {
    warmUp();
    for (int pass = 0; pass < 2; ++pass) {
        for (unsigned i = 0; i < quarvel_mixed_sample_count; ++i) {
            const quarvel_sample* s = &quarvel_mixed_samples[i];
            if (s->axes == 9) {
                plainNine(s);
                robustNine(s);
            } else {
                plainSix(s);
                robustSix(s);
            }
        }
    }
    printf("%08x\n", static_cast<unsigned>(robust.filter.q.q0 * 1e6f));
    return 0;
}
