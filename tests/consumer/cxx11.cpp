// The C++ interface as a caller with no C++ library writes it, in every standard from C++11:
// brace initialisation (aggregates from C++14, constructors in C++11), results, constants.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSMagFit.h"
#include "QuarvelAHRSRobust.h"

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
    // The robust layer, settings changed in place; level and still, it finds rest.
    quarvel::RobustFilter::Settings settings;
    settings.magRejection = false;
    quarvel::RobustFilter robust(settings, 1.0f / 100.0f);
    int rest = 0;
    for (int i = 0; i < 300; ++i) {
        rest +=
            robust.updateIMU(0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 9.8f).has(quarvel::RobustStatus::rest);
    }
    braced.beta = quarvel::defaultBeta;
    braced.updateIMU(0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 9.8f);
    // The calibration step and the board fit: brace-initialised vectors, axis strings.
    quarvel::Calibration cal;
    cal.magOffset = quarvel::Vector3{1.0f, 2.0f, 3.0f};
    const bool mounted = quarvel::mountingFromAxes("x,-y,-z", cal.mounting);
    float g[3] = {0.0f, 0.0f, 0.0f}, a[3] = {0.0f, 0.0f, 9.8f}, m[3] = {21.0f, 2.0f, -37.0f};
    quarvel::applyCalibration(cal, g, a, m);
    quarvel::MagCollector collector;
    collector.add(m[0], m[1], m[2]);
    const bool calibrated = mounted && a[2] == -9.8f && m[0] == 20.0f && collector.count() == 1
                            && collector.fit().status == quarvel::MagFitStatus::tooFew;
    printf("q1 %.4f six-axis %d\n", static_cast<double>(imu.q.q1), sixAxis);
    return sixAxis == 100 && identity.q0 == 1.0f && braced.q.q0 < 0.8f
                   && other.period < quarvel::updatePeriod * 6 && rest > 100
                   && robust.bias().x > 0.005f && calibrated
               ? 0
               : 1;
}
