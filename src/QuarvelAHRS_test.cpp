// Self-test: feeds the filter 100 identical samples (at rest, accelerometer (1, 1, 1), no
// magnetometer) and prints the orientation after each one. The output is fixed to the byte.

#include "QuarvelAHRS.h"

#include <stdio.h>

namespace {

void printQuaternion() {
    printf("%f, %f, %f, %f\n", static_cast<double>(q0), static_cast<double>(q1),
           static_cast<double>(q2), static_cast<double>(q3));
}

} // namespace

int main() {
    const float gx = 0.0f, gy = 0.0f, gz = 0.0f;
    const float ax = 1.0f, ay = 1.0f, az = 1.0f;
    const float mx = 0.0f, my = 0.0f, mz = 0.0f;

    printf("Size of float is %d\n", static_cast<int>(sizeof(float)));
    printQuaternion();
    for (int i = 0; i < 100; ++i) {
        QuarvelAHRSupdate(gx, gy, gz, ax, ay, az, mx, my, mz);
        printQuaternion();
    }
    return 0;
}
