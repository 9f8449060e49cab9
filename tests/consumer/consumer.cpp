/*
 * Starts a filter aligned to a constant tilted reading and checks that 100 updates hold the roll.
 */
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"

#include <cstdio>

int main() {
    quarvel::Filter imu;
    imu.period = 1.0f / 100.0f;
    imu.q = quarvel::alignedOrientation(0.0f, 4.905f, 8.496f);
    for (int i = 0; i < 100; ++i) {
        imu.updateIMU(0.0f, 0.0f, 0.0f, 0.0f, 4.905f, 8.496f);
    }
    const quarvel::Euler e = quarvel::degrees(quarvel::toEuler(imu.q));
    std::printf("roll %.2f pitch %.2f yaw %.2f\n", static_cast<double>(e.roll),
                static_cast<double>(e.pitch), static_cast<double>(e.yaw));
    // Roll is atan(4.905 / 8.496), about 30 degrees; less than half a degree either way passes.
    return e.roll > 29.5f && e.roll < 30.5f ? 0 : 1;
}
