// A body turned by a given rate, and what a sensor on it reads, for the robust layer's bit
// trace (tests/robust_trace.cpp) and the Cortex-M4F cost driver (bench/robust_trace_driver.cpp).
// Only + - * / and sqrtf, so the readings are the same bits on every target. C++11.
#ifndef QUARVEL_TUMBLE_H
#define QUARVEL_TUMBLE_H

#include <math.h>

namespace tumble {

struct Reading {
    float g[3], a[3], m[3];
};

struct Body {
    float q0 = 1.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
    unsigned long seed = 12345ul;

    // Uniform in [-0.5, 0.5), from a 32-bit linear congruential generator.
    float noise() {
        seed = (seed * 1103515245ul + 12345ul) & 0xfffffffful;
        return static_cast<float>((seed >> 8) & 0xffffu) / 65536.0f - 0.5f;
    }

    // q turned by w (rad/s, body axes) over dt: first order, normalised.
    void turn(const float w[3], float dt) {
        const float h = 0.5f * dt;
        const float n0 = q0 - h * (w[0] * q1 + w[1] * q2 + w[2] * q3);
        const float n1 = q1 + h * (w[0] * q0 + w[2] * q2 - w[1] * q3);
        const float n2 = q2 + h * (w[1] * q0 - w[2] * q1 + w[0] * q3);
        const float n3 = q3 + h * (w[2] * q0 + w[1] * q1 - w[0] * q2);
        const float s = 1.0f / sqrtf(n0 * n0 + n1 * n1 + n2 * n2 + n3 * n3);
        q0 = n0 * s, q1 = n1 * s, q2 = n2 * s, q3 = n3 * s;
    }

    // The readings at rate w: the gyroscope with a bias, gravity (9.81 m/s^2) plus linear
    // acceleration (body axes), a field of 20 uT north and 40 uT down scaled by fieldScale;
    // noise of gyroNoise rad/s, 0.05 m/s^2 and 0.5 uT (peak to peak).
    Reading read(const float w[3], const float bias[3], const float linear[3], float fieldScale,
                 float gyroNoise) {
        // Earth's north and up in sensor axes: rows of the rotation matrix.
        const float north[3] = {1.0f - 2.0f * (q2 * q2 + q3 * q3), 2.0f * (q1 * q2 - q0 * q3),
                                2.0f * (q1 * q3 + q0 * q2)};
        const float up[3] = {2.0f * (q1 * q3 - q0 * q2), 2.0f * (q2 * q3 + q0 * q1),
                             1.0f - 2.0f * (q1 * q1 + q2 * q2)};
        Reading r;
        for (int i = 0; i < 3; ++i) {
            r.g[i] = w[i] + bias[i] + gyroNoise * noise();
            r.a[i] = 9.81f * up[i] + linear[i] + 0.05f * noise();
            r.m[i] = fieldScale * (20.0f * north[i] - 40.0f * up[i]) + 0.5f * noise();
        }
        return r;
    }
};

} // namespace tumble

#endif // QUARVEL_TUMBLE_H
