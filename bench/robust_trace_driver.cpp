// Calls the plain filter and the robust layer on the mixed sample table through four C entry
// points, for bench/m4_cost.py: the cost of one update of each, on a board emulator's trace.
//
//   arm-none-eabi-g++ -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb -O2 ... \
//       bench/robust_trace_driver.cpp src/QuarvelAHRS.cpp src/QuarvelAHRSRobust.cpp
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

int main() {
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
