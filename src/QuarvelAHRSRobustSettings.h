// The robust layer's settings by name, for tools and bindings that take them as text or keyword
// arguments: one table, snake_case names, each with its member and a one-line description.
#ifndef QUARVELAHRS_ROBUST_SETTINGS_H
#define QUARVELAHRS_ROBUST_SETTINGS_H

#include "QuarvelAHRSRobust.h"

#include <cstddef>
#include <cstring>

namespace quarvel {

struct RobustSettingName {
    const char* name;
    float RobustFilter::Settings::*number; // one of these two is set
    bool RobustFilter::Settings::*flag;
    const char* help;
};

using RS = RobustFilter::Settings;
inline constexpr RobustSettingName robustSettingNames[] = {
    {"beta", &RS::beta, nullptr, "working gain, rad/s"},
    {"align", nullptr, &RS::align, "align with the first usable readings"},
    {"start_beta", &RS::startBeta, nullptr, "gain at start-up, rad/s"},
    {"start_seconds", &RS::startSeconds, nullptr, "length of the start-up gain ramp, s"},
    {"rest_bias", nullptr, &RS::restBias, "detect rest and learn the gyroscope bias there"},
    {"rest_filter_seconds", &RS::restFilterSeconds, nullptr,
     "time constant of the low-passes rest is measured against, s"},
    {"rest_gyro_threshold", &RS::restGyroThreshold, nullptr,
     "rest: rms gyroscope deviation below this, rad/s"},
    {"rest_acc_threshold", &RS::restAccThreshold, nullptr,
     "rest: rms accelerometer deviation below this, fraction of gravity"},
    {"rest_seconds", &RS::restSeconds, nullptr, "rest: quiet for at least this long, s"},
    {"rest_bias_seconds", &RS::restBiasSeconds, nullptr,
     "time constant of the bias low-pass at rest, s"},
    {"motion_bias", nullptr, &RS::motionBias, "learn the bias in motion from gravity"},
    {"motion_bias_gain", &RS::motionBiasGain, nullptr,
     "rate the bias follows the gravity mismatch, 1/s^2"},
    {"rested_motion_bias_gain", &RS::restedMotionBiasGain, nullptr,
     "the same, and for the heading, once a rest was seen, 1/s^2"},
    {"max_bias", &RS::maxBias, nullptr, "bias estimates held within this, rad/s per axis"},
    {"acc_rejection", nullptr, &RS::accRejection, "reject accelerometer readings off gravity"},
    {"acc_norm_threshold", &RS::accNormThreshold, nullptr,
     "reject: norm off the learned gravity by more than this fraction"},
    {"acc_angle_threshold", &RS::accAngleThreshold, nullptr,
     "reject: direction off the predicted gravity by more than this, rad"},
    {"acc_timeout_seconds", &RS::accTimeoutSeconds, nullptr, "rejected this long: recover, s"},
    {"recovery_seconds", &RS::recoverySeconds, nullptr, "length of a recovery, s"},
    {"recovery_beta", &RS::recoveryBeta, nullptr, "gain during a recovery, rad/s"},
    {"mag_rejection", nullptr, &RS::magRejection, "reject magnetometer readings off the reference"},
    {"mag_norm_threshold", &RS::magNormThreshold, nullptr,
     "reject: strength off the reference by more than this fraction"},
    {"mag_dip_threshold", &RS::magDipThreshold, nullptr,
     "reject: dip off the reference by more than this, rad"},
    {"mag_reference_seconds", &RS::magReferenceSeconds, nullptr,
     "time constant the reference follows accepted readings with, s"},
    {"mag_timeout_seconds", &RS::magTimeoutSeconds, nullptr,
     "a disturbance this long becomes the new reference, s"},
    {"heading_gain", &RS::headingGain, nullptr,
     "nine-axis: heading corrected by the layer at this rate, 1/s (0: the filter's own)"},
    {"heading_bias_gain", &RS::headingBiasGain, nullptr,
     "rate the bias about the vertical follows the heading error, 1/s^2"},
    {"normalise", nullptr, &RS::normalise, "scale the quaternion to unit length after each update"},
    {"previous_readings", nullptr, &RS::previousReadings,
     "correct with the previous sample's accelerometer and magnetometer"},
};

inline const RobustSettingName* findRobustSetting(const char* name, std::size_t length) {
    for (const RobustSettingName& s : robustSettingNames) {
        if (std::strlen(s.name) == length && std::strncmp(s.name, name, length) == 0)
            return &s;
    }
    return nullptr;
}

} // namespace quarvel

#endif // QUARVELAHRS_ROBUST_SETTINGS_H
