// The robust layer's settings by name, for tools and bindings that take them as text or keyword
// arguments: one table, snake_case names, each with its member and a one-line description.
#ifndef QUARVELAHRS_ROBUST_SETTINGS_H
#define QUARVELAHRS_ROBUST_SETTINGS_H

#include "QuarvelAHRSRobust.h"

#include <cstddef>
#include <cstring>

namespace quarvel {

// Turns a setting's text name into a pointer to member, through which a caller can read or write
// that field on any RobustFilter::Settings object it holds. The lookup scans the constant table
// and hands back the matching row; the caller then sees from the non-null pointer whether the
// value is a float or a bool. Values aren't checked against any range here, and no state is kept
// between calls.
struct RobustSettingName {
    // Must differ from row to row: the lookup stops at the first match, so a second row of the
    // same name could not be reached.
    const char* name;
    // An offset into Settings rather than an address, so it needs an object:
    // settings.*(row.number). Test it for null first, since applying a null member pointer is
    // undefined.
    float RobustFilter::Settings::*number; // one of these two is set
    // Comes after number, so a bool row has nullptr second and its member third, and a float row
    // the reverse. The two pointer types don't convert to each other, so a member in the wrong
    // place fails to compile.
    bool RobustFilter::Settings::*flag;
    const char* help;
};

using RS = RobustFilter::Settings;
// Covers every field of Settings, but nothing enforces that: a field added there compiles without
// a row and simply can't be found by name. Long help texts are adjacent literals that the compiler
// joins, so each piece but the last keeps its trailing space.
inline constexpr RobustSettingName robustSettingNames[] = {
    {"inertial", nullptr, &RS::inertial,
     "strapdown estimate corrected from the low-passed accelerometer (false: the plain filter)"},
    {"beta", &RS::beta, nullptr, "the plain filter's gain when inertial is off, rad/s"},
    {"normalise", nullptr, &RS::normalise, "inertial off: scale the quaternion to unit length"},
    {"align", nullptr, &RS::align, "align with the first usable readings"},
    {"start_seconds", &RS::startSeconds, nullptr,
     "the time constants grow to theirs over this long at start-up, s"},
    {"acc_seconds", &RS::accSeconds, nullptr,
     "time constant of the accelerometer's low-pass in the strapdown frame, s"},
    {"acc_correlation_seconds", &RS::accCorrelationSeconds, nullptr,
     "correlation time of linear acceleration the low-pass's length is balanced with, s"},
    {"rest_bias", nullptr, &RS::restBias, "detect rest and measure the gyroscope bias there"},
    {"rest_filter_seconds", &RS::restFilterSeconds, nullptr,
     "time constant of the low-passes rest is measured against, s"},
    {"rest_gyro_threshold", &RS::restGyroThreshold, nullptr,
     "rest: every gyroscope sample this close to its low-pass, rad/s"},
    {"rest_acc_threshold", &RS::restAccThreshold, nullptr,
     "rest: every accelerometer sample this close to its low-pass, fraction of gravity"},
    {"rest_seconds", &RS::restSeconds, nullptr, "rest: quiet for at least this long, s"},
    {"rest_bias_noise", &RS::restBiasNoise, nullptr,
     "noise of the bias measured at rest, rad/s per sqrt(Hz)"},
    {"motion_bias", nullptr, &RS::motionBias, "learn the bias in motion from the corrections"},
    {"motion_bias_noise", &RS::motionBiasNoise, nullptr,
     "noise of the bias measured in motion, rad/s per sqrt(Hz)"},
    {"motion_bias_rate_error", &RS::motionBiasRateError, nullptr,
     "gyroscope error in proportion to the rate that the bias learned in motion allows for, "
     "fraction"},
    {"bias_sigma", &RS::biasSigma, nullptr,
     "standard deviation of the bias before anything is learned, and its most, rad/s"},
    {"bias_drift", &RS::biasDrift, nullptr, "how fast the bias may wander, rad/s per sqrt(s)"},
    {"heading_bias_lag", &RS::headingBiasLag, nullptr,
     "nine-axis: time constant the bias about the vertical is learned at from a trusted field's "
     "heading while as uncertain as its prior, as a fraction of the heading's"},
    {"acc_rejection", nullptr, &RS::accRejection,
     "pause the inclination correction while the low-passed accelerometer is off gravity"},
    {"acc_sample_threshold", &RS::accSampleThreshold, nullptr,
     "a sample whose norm is off gravity by more than this fraction skips the low-pass"},
    {"acc_sample_rate", &RS::accSampleRate, nullptr,
     "samples are left out only while the sensor turns slower than this, rad/s"},
    {"acc_norm_threshold", &RS::accNormThreshold, nullptr,
     "reject: low-passed norm off the learned gravity by more than this fraction"},
    {"acc_rejection_seconds", &RS::accRejectionSeconds, nullptr,
     "longest a rejection lasts, and the budget it draws on, s"},
    {"acc_refill", &RS::accRefill, nullptr,
     "seconds of rejection budget regained per second of accepted readings"},
    {"heading_seconds", &RS::headingSeconds, nullptr,
     "nine-axis: time constant of the heading correction from the field, s (0: six-axis)"},
    {"heading_noise", &RS::headingNoise, nullptr,
     "nine-axis: the heading reading's noise heading_seconds is for, rad per sqrt(Hz); the tilt's "
     "uncertainty through the dip adds to it and lengthens the time constant (0: never)"},
    {"mag_rejection", nullptr, &RS::magRejection, "reject magnetometer readings off the reference"},
    {"mag_norm_threshold", &RS::magNormThreshold, nullptr,
     "reject: strength off the reference by more than this fraction"},
    {"mag_dip_threshold", &RS::magDipThreshold, nullptr,
     "reject: sine of the dip off the reference by more than this"},
    {"mag_heading_threshold", &RS::magHeadingThreshold, nullptr,
     "reject: sine of the field's heading off the estimate by more than this"},
    {"mag_reference_seconds", &RS::magReferenceSeconds, nullptr,
     "time constant the reference follows accepted readings with, s"},
    {"mag_new_field_seconds", &RS::magNewFieldSeconds, nullptr,
     "a disturbed field steady this long becomes the new reference, s"},
    {"mag_rejection_seconds", &RS::magRejectionSeconds, nullptr,
     "longest a magnetic rejection lasts, s"},
};

// The name needs no terminating null, as length bounds it: "beta=0.1" with length 4 finds beta.
// Case counts. The row returned lives in the static table, so it stays valid and is not to be
// freed.
inline const RobustSettingName* findRobustSetting(const char* name, std::size_t length) {
    // Bound by reference so that the address returned is the table's own row; a copy would be gone
    // once the function returns.
    for (const RobustSettingName& s : robustSettingNames) {
        // The length test rules out prefixes: "rest_acc" (8) agrees with the first 8 characters of
        // "rest_acc_threshold" (18), and strncmp alone would accept it.
        if (std::strlen(s.name) == length && std::strncmp(s.name, name, length) == 0)
            return &s;
    }
    // An unknown or empty name ends here, so callers must test the result before using it.
    return nullptr;
}

} // namespace quarvel

#endif // QUARVELAHRS_ROBUST_SETTINGS_H
