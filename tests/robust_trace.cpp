// The robust layer over a fixed run of simulated readings, six- and then nine-axis: a rest
// with a gyroscope bias, a tumble with pushes, a field that steps in strength, broken readings
// and a jittering period. Prints the bits of every eighth estimate with the update's result and
// flags, and the bias learned; the output is the same bytes on every compiler, flag set and
// target (checked against the stored trace). The readings come from + - * / and sqrtf alone,
// so they too are the same bits everywhere.
#include "QuarvelAHRSRobust.h"
#include "trace_bits.h"

#include <math.h>
#include <stdio.h>

namespace {

quarvel::RobustFilter imu; // one at a time: an 8-bit board has 2 KB of RAM

struct Reading {
    float g[3], a[3], m[3];
};

// A body turning at a rate that wanders smoothly (sines and cosines from a rotation
// recurrence, no libm), with linear acceleration in bursts and sensor noise.
struct Motion {
    float q0 = 1.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
    float c = 1.0f, s = 0.0f; // cos and sin of the rate's phase
    unsigned long seed = 12345ul;

    float noise() {
        seed = (seed * 1103515245ul + 12345ul) & 0xfffffffful;
        return static_cast<float>((seed >> 8) & 0xffffu) / 65536.0f - 0.5f;
    }

    Reading next(float dt, float spin, float push, float fieldScale) {
        // The phase advances by about 0.9 rad/s: cos and sin of the step as their series.
        const float h = 0.9f * dt, ch = 1.0f - 0.5f * h * h, sh = h - h * h * h / 6.0f;
        const float cn = c * ch - s * sh, sn = s * ch + c * sh;
        const float r = 1.0f / sqrtf(cn * cn + sn * sn);
        c = cn * r;
        s = sn * r;
        const float w[3] = {spin * 2.0f * s, spin * 1.5f * c, spin * (0.8f + 0.5f * s * c)};
        // q turned by w over dt (first order, normalised).
        const float k = 0.5f * dt;
        const float n0 = q0 - k * (w[0] * q1 + w[1] * q2 + w[2] * q3);
        const float n1 = q1 + k * (w[0] * q0 + w[2] * q2 - w[1] * q3);
        const float n2 = q2 + k * (w[1] * q0 - w[2] * q1 + w[0] * q3);
        const float n3 = q3 + k * (w[2] * q0 + w[1] * q1 - w[0] * q2);
        const float u = 1.0f / sqrtf(n0 * n0 + n1 * n1 + n2 * n2 + n3 * n3);
        q0 = n0 * u, q1 = n1 * u, q2 = n2 * u, q3 = n3 * u;
        // Earth's north and up in sensor axes: rows of the rotation matrix.
        const float north[3] = {1.0f - 2.0f * (q2 * q2 + q3 * q3), 2.0f * (q1 * q2 - q0 * q3),
                                2.0f * (q1 * q3 + q0 * q2)};
        const float up[3] = {2.0f * (q1 * q3 - q0 * q2), 2.0f * (q2 * q3 + q0 * q1),
                             1.0f - 2.0f * (q1 * q1 + q2 * q2)};
        const float bias[3] = {0.01f, -0.02f, 0.005f};
        const float linear[3] = {push * c, push * s, 0.5f * push * c * s};
        Reading x;
        for (int i = 0; i < 3; ++i) {
            x.g[i] = w[i] + bias[i] + 0.004f * noise();
            x.a[i] = 9.81f * up[i] + linear[i] + 0.05f * noise();
            x.m[i] = fieldScale * (20.0f * north[i] - 40.0f * up[i]) + 0.5f * noise();
        }
        return x;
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
    // broken readings and periods, 1120-1499 a tumble at a jittering 400 Hz.
    for (int n = 0; n < 1500; ++n) {
        float dt = 0.01f;
        if (n >= 1120)
            dt = 0.0025f * (1.0f + 0.2f * motion.noise());
        const bool moving = n >= 300;
        Reading x = motion.next(dt, moving ? 1.0f : 0.0f, n >= 300 && n < 700 ? 3.0f : 0.3f,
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
