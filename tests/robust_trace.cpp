// The robust layer over a fixed run of simulated readings, six- and then nine-axis: a rest
// with a gyroscope bias, a tumble with pushes, a field that steps in strength, broken readings,
// a jittering period and a rest after the motion. Prints the bits of every eighth estimate
// with the update's result and flags, and the bias learned; the output is the same bytes on
// every compiler, flag set and target (checked against the stored trace). The readings come
// from + - * / and sqrtf alone, so they too are the same bits everywhere.
#include "QuarvelAHRSRobust.h"
#include "trace_bits.h"
#include "tumble.h"

#include <math.h>
#include <stdio.h>

namespace {

quarvel::RobustFilter imu; // one at a time: small boards have little RAM

// A body turning at a rate that wanders smoothly (its phase's cosine and sine by a rotation
// recurrence), with linear acceleration and a gyroscope bias.
struct Motion {
    tumble::Body body;
    float c = 1.0f, s = 0.0f;

    tumble::Reading next(float dt, float spin, float push, float fieldScale) {
        // The phase advances by 0.9 rad/s: the step's cosine and sine from their series.
        const float h = 0.9f * dt, ch = 1.0f - 0.5f * h * h, sh = h - h * h * h / 6.0f;
        const float cn = c * ch - s * sh, sn = s * ch + c * sh;
        const float r = 1.0f / sqrtf(cn * cn + sn * sn);
        c = cn * r;
        s = sn * r;
        const float w[3] = {spin * 2.0f * s, spin * 1.5f * c, spin * (0.8f + 0.5f * s * c)};
        const float bias[3] = {0.01f, -0.02f, 0.005f};
        const float linear[3] = {push * c, push * s, 0.5f * push * c * s};
        body.turn(w, dt);
        return body.read(w, bias, linear, fieldScale, 0.004f);
    }
};

void print(int n, quarvel::RobustStatus status) {
    const quarvel::Quaternion& q = imu.filter.q;
    printf("%d %08lx %08lx %08lx %08lx %d %d\n", n, static_cast<unsigned long>(bits(q.q0)),
           static_cast<unsigned long>(bits(q.q1)), static_cast<unsigned long>(bits(q.q2)),
           static_cast<unsigned long>(bits(q.q3)), static_cast<int>(status.result),
           static_cast<int>(status.flags));
}

void run(bool nine) {
    imu = quarvel::RobustFilter();
    Motion motion;
    volatile float zero = 0.0f;
    const float nan = zero / zero, inf = 1.0f / zero;
    // 0-299 rest, 300-899 a tumble with pushes, 900-1099 the field 40 % stronger, 1100-1119
    // broken readings and periods, 1120-1499 a tumble at a jittering 400 Hz, 1500-1999 rest
    // again at 100 Hz.
    for (int n = 0; n < 2000; ++n) {
        float dt = 0.01f;
        if (n >= 1120 && n < 1500)
            dt = 0.0025f * (1.0f + 0.2f * motion.body.noise());
        const bool moving = n >= 300 && n < 1500;
        tumble::Reading x = motion.next(dt, moving ? 1.0f : 0.0f, n >= 300 && n < 700 ? 3.0f : 0.3f,
                                        n >= 900 && n < 1100 ? 1.4f : 1.0f);
        imu.filter.period = dt;
        // Broken readings and periods, one every other sample.
        if (n == 1100)
            x.g[1] = nan;
        if (n == 1102)
            x.a[0] = x.a[1] = x.a[2] = 0.0f;
        if (n == 1104)
            x.m[2] = inf;
        if (n == 1106)
            x.a[2] = 1e4f;
        if (n == 1108)
            imu.filter.period = 0.0f;
        if (n == 1110)
            imu.filter.period = -0.01f;
        if (n == 1112)
            imu.filter.period = nan;
        if (n == 1114)
            x.g[0] = 1e5f;
        const quarvel::RobustStatus status =
            nine
                ? imu.update(x.g[0], x.g[1], x.g[2], x.a[0], x.a[1], x.a[2], x.m[0], x.m[1], x.m[2])
                : imu.updateIMU(x.g[0], x.g[1], x.g[2], x.a[0], x.a[1], x.a[2]);
        if (n % 8 == 7 || (n >= 1100 && n < 1120))
            print(n, status);
    }
    const quarvel::Vector3 b = imu.bias();
    printf("bias %08lx %08lx %08lx\n", static_cast<unsigned long>(bits(b.x)),
           static_cast<unsigned long>(bits(b.y)), static_cast<unsigned long>(bits(b.z)));
}

} // namespace

int main() {
    printf("six-axis\n");
    run(false);
    printf("nine-axis\n");
    run(true);
    return 0;
}
