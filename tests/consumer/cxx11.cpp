// The C++ interface as a caller with no C++ library writes it, in every standard from C++11:
// brace initialisation (aggregates from C++14, constructors in C++11), results, constants.
#include "QuarvelAHRS.h"

#include <stdio.h>

int main() {
    quarvel::Filter imu;
    quarvel::Filter other{quarvel::Quaternion{1.0f, 0.0f, 0.0f, 0.0f}, 0.05f, 1.0f / 100.0f};
    quarvel::Filter braced{quarvel::Quaternion{0.8f, 0.3f, -0.4f, 0.33f}};
    const quarvel::Quaternion identity{};
    imu.period = 1.0f / 100.0f;
    int sixAxis = 0;
    for (int i = 0; i < 100; ++i) {
        sixAxis +=
            imu.updateIMU(0.0f, 0.0f, 0.0f, 0.0f, 4.905f, 8.496f) == quarvel::UpdateResult::sixAxis;
        other.update(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.8f, 0.0f, 0.0f, 0.0f);
    }
    braced.beta = quarvel::defaultBeta;
    braced.updateIMU(0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 9.8f);
    printf("q1 %.4f six-axis %d\n", static_cast<double>(imu.q.q1), sixAxis);
    return sixAxis == 100 && identity.q0 == 1.0f && braced.q.q0 < 0.8f
                   && other.period < quarvel::updatePeriod * 6
               ? 0
               : 1;
}
