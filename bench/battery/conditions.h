// The battery's named conditions and their fixed split: settings are tuned on the "tune" part
// only; the "holdout" part is kept back to report on. Every kind of motion is in both parts,
// with other parameters and seeds. Each condition runs 90 s (times --seconds-scale).
#pragma once

#include "sensors.h"

#include <cstring>

namespace battery {

// Describes the simulated runs as data: each entry gives a sample rate, a kind of motion, a seed
// and the faults to add, and a member left out keeps the default that Condition gives it. The unit
// of `level` follows the kind: m/s^2 for hand, walk, run and vehicle, rad/s for swing and spin.
// `fieldLevel` likewise follows `field`: A m^2 for a dipole, uT/s for hard iron, degrees for a
// turning field, a fraction for a strength step. Callers choose entries with inPart, and peerGroup
// in evaluate.h reads the same members to decide which goal applies, so changing a number can also
// change how a run is judged.
inline constexpr const char* tune = "tune";
// Each entry's `part` is one of these two constants, and selection goes by their text. Moving an
// entry from one part to the other after settings have been tuned would let the reported figures
// include motion the settings were fitted to. The seeds differ from entry to entry, so a new entry
// needs one of its own to keep its random motion apart from the others. Its designated
// initializers must follow the order in which Condition declares its members, or C++ rejects the
// table. The numbers in `name` are typed by hand beside the members: 400 Hz with `.magEvery = 8`
// is labelled as a 50 Hz magnetometer, since 400 / 8 = 50.
inline constexpr const char* holdout = "holdout";

// clang-format off
inline const Condition conditions[] = {
    // Hand-held motion: rates, dips, field strengths, linear acceleration 0-0.5 m/s^2 rms.
    {.name = "hand 50 Hz, 0.1 m/s^2", .part = tune, .rate = 50, .kind = Kind::hand, .seed = 101, .level = 0.1},
    {.name = "hand 100 Hz, 0.4 m/s^2, dip 30, 25 uT", .part = holdout, .rate = 100, .kind = Kind::hand, .seed = 102, .level = 0.4, .dip = 30, .strength = 25},
    {.name = "hand 200 Hz, 0.25 m/s^2, dip 0, 40 uT", .part = tune, .rate = 200, .kind = Kind::hand, .seed = 103, .level = 0.25, .dip = 0, .strength = 40},
    {.name = "hand 400 Hz, 0.5 m/s^2, dip 70, 65 uT", .part = holdout, .rate = 400, .kind = Kind::hand, .seed = 104, .level = 0.5, .dip = 70, .strength = 65},
    {.name = "hand 1000 Hz, wander only, dip 45, good sensor", .part = tune, .rate = 1000, .kind = Kind::hand, .seed = 105, .level = 0.0, .noise = goodNoise, .dip = 45},
    {.name = "hand 200 Hz, 0.4 m/s^2, dip 55, low noise", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 106, .level = 0.4, .noise = lowNoise, .dip = 55, .strength = 48},
    {.name = "hand 100 Hz, 0.2 m/s^2, dip 65, 60 uT", .part = tune, .rate = 100, .kind = Kind::hand, .seed = 107, .level = 0.2, .dip = 65, .strength = 60},
    {.name = "hand 50 Hz, 0.3 m/s^2, dip 20, 35 uT", .part = holdout, .rate = 50, .kind = Kind::hand, .seed = 108, .level = 0.3, .dip = 20, .strength = 35},
    // Fast swings (sensor on a swinging arm) and spins.
    {.name = "swing 200 Hz, 8 rad/s", .part = tune, .rate = 200, .kind = Kind::swing, .seed = 201, .level = 8},
    {.name = "swing 400 Hz, 10 rad/s", .part = holdout, .rate = 400, .kind = Kind::swing, .seed = 202, .level = 10},
    {.name = "spin 1000 Hz, 9 rad/s", .part = tune, .rate = 1000, .kind = Kind::spin, .seed = 203, .level = 9, .noise = goodNoise},
    {.name = "spin 100 Hz, 7 rad/s", .part = holdout, .rate = 100, .kind = Kind::spin, .seed = 204, .level = 7},
    // Walking and running.
    {.name = "walk 100 Hz, +-3 m/s^2", .part = tune, .rate = 100, .kind = Kind::walk, .seed = 301, .level = 3},
    {.name = "walk 200 Hz, +-4 m/s^2, rests", .part = holdout, .rate = 200, .kind = Kind::walk, .seed = 302, .level = 4, .rests = true},
    {.name = "run 400 Hz, +-6.5 m/s^2", .part = tune, .rate = 400, .kind = Kind::run, .seed = 303, .level = 6.5},
    {.name = "run 200 Hz, +-6 m/s^2, dip 40", .part = holdout, .rate = 200, .kind = Kind::run, .seed = 304, .level = 6, .dip = 40},
    // A vehicle.
    {.name = "vehicle 100 Hz, 3 m/s^2", .part = tune, .rate = 100, .kind = Kind::vehicle, .seed = 401, .level = 3},
    {.name = "vehicle 50 Hz, 3.5 m/s^2, dip 50", .part = holdout, .rate = 50, .kind = Kind::vehicle, .seed = 402, .level = 3.5, .dip = 50},
    // Vibration, some of it above half the sample rate.
    {.name = "vibration 400 Hz, 20-80 Hz, hand", .part = tune, .rate = 400, .kind = Kind::hand, .seed = 501, .level = 0.1, .vibration = 2.0},
    {.name = "vibration 100 Hz, 55-80 Hz (above Nyquist), hand", .part = holdout, .rate = 100, .kind = Kind::hand, .seed = 502, .level = 0.1, .vibration = 2.0, .vibrationLow = 55, .vibrationHigh = 80},
    {.name = "vibration 50 Hz, 30-45 Hz (above Nyquist), vehicle", .part = tune, .rate = 50, .kind = Kind::vehicle, .seed = 503, .level = 2.5, .vibration = 1.5, .vibrationLow = 30, .vibrationHigh = 45},
    {.name = "vibration 1000 Hz, 20-60 Hz, vehicle", .part = holdout, .rate = 1000, .kind = Kind::vehicle, .seed = 504, .level = 2, .vibration = 3.0, .vibrationLow = 20, .vibrationHigh = 60},
    // Steep field.
    {.name = "dip 80, hand 100 Hz, 30 uT", .part = tune, .rate = 100, .kind = Kind::hand, .seed = 601, .level = 0.2, .dip = 80, .strength = 30},
    {.name = "dip 80, hand 200 Hz", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 602, .level = 0.1, .dip = 80},
    // Field disturbances.
    {.name = "dipole 1 A m^2 nearby, hand 200 Hz", .part = tune, .rate = 200, .kind = Kind::hand, .seed = 701, .level = 0.15, .field = Field::dipole, .fieldLevel = 1.0},
    {.name = "dipole 2 A m^2 nearby, hand 100 Hz", .part = holdout, .rate = 100, .kind = Kind::hand, .seed = 702, .level = 0.15, .dip = 50, .field = Field::dipole, .fieldLevel = 2.0},
    {.name = "hard iron growing 0.25 uT/s, hand 400 Hz", .part = tune, .rate = 400, .kind = Kind::hand, .seed = 703, .level = 0.1, .field = Field::hardIron, .fieldLevel = 0.25},
    {.name = "hard iron growing 0.3 uT/s, walk 200 Hz", .part = holdout, .rate = 200, .kind = Kind::walk, .seed = 704, .level = 3.5, .field = Field::hardIron, .fieldLevel = 0.3},
    {.name = "field turns 40 deg, hand 100 Hz", .part = tune, .rate = 100, .kind = Kind::hand, .seed = 705, .level = 0.1, .field = Field::turning, .fieldLevel = 40},
    {.name = "field turns 25 deg, hand 200 Hz", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 706, .level = 0.2, .dip = 65, .field = Field::turning, .fieldLevel = -25},
    {.name = "strength step +40 %, hand 50 Hz", .part = tune, .rate = 50, .kind = Kind::hand, .seed = 707, .level = 0.1, .field = Field::strengthStep, .fieldLevel = 0.4},
    {.name = "strength step -30 %, hand 200 Hz", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 708, .level = 0.2, .field = Field::strengthStep, .fieldLevel = -0.3},
    // Gyroscope errors, with and without rests.
    {.name = "bias 3 deg/s, rests, hand 200 Hz", .part = tune, .rate = 200, .kind = Kind::hand, .seed = 801, .level = 0.1, .bias = 3, .rests = true},
    {.name = "bias 2 deg/s, no rests, hand 200 Hz", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 802, .level = 0.1, .bias = 2},
    {.name = "bias 1.5 deg/s, rests, hand 100 Hz", .part = holdout, .rate = 100, .kind = Kind::hand, .seed = 803, .level = 0.2, .bias = 1.5, .rests = true},
    {.name = "bias 3 deg/s, no rests, hand 400 Hz", .part = tune, .rate = 400, .kind = Kind::hand, .seed = 804, .level = 0.1, .bias = 3},
    {.name = "bias step 0 -> 1.5 deg/s mid-run, rests, 200 Hz", .part = holdout, .rate = 200, .kind = Kind::hand, .seed = 805, .level = 0.1, .biasStep = 1.5, .rests = true},
    {.name = "bias step 1 -> 2 deg/s mid-run, no rests, 100 Hz", .part = tune, .rate = 100, .kind = Kind::hand, .seed = 806, .level = 0.1, .bias = 1, .biasStep = 1},
    {.name = "bias random walk, rests, hand 200 Hz", .part = tune, .rate = 200, .kind = Kind::hand, .seed = 807, .level = 0.1, .randomWalk = 4e-4, .rests = true},
    {.name = "bias random walk, no rests, walk 1000 Hz", .part = holdout, .rate = 1000, .kind = Kind::walk, .seed = 808, .level = 3, .randomWalk = 4e-4},
    {.name = "scale error 1 %, spin 200 Hz", .part = holdout, .rate = 200, .kind = Kind::spin, .seed = 809, .level = 8, .scale = 0.01},
    {.name = "scale error 1 %, swing 100 Hz", .part = tune, .rate = 100, .kind = Kind::swing, .seed = 810, .level = 7, .scale = 0.01},
    // Timing.
    {.name = "jitter +-20 %, hand 200 Hz", .part = tune, .rate = 200, .kind = Kind::hand, .seed = 901, .level = 0.2, .jitter = 0.2},
    {.name = "dropped samples 3 %, hand 100 Hz", .part = holdout, .rate = 100, .kind = Kind::hand, .seed = 902, .level = 0.2, .drop = 0.03},
    {.name = "magnetometer 50 Hz, gyroscope 400 Hz, walk", .part = holdout, .rate = 400, .kind = Kind::walk, .seed = 903, .level = 3, .magEvery = 8},
    {.name = "magnetometer 100 Hz, 1000 Hz, jitter 10 %, hand", .part = tune, .rate = 1000, .kind = Kind::hand, .seed = 904, .level = 0.2, .jitter = 0.1, .magEvery = 10},
    // Everything at once.
    {.name = "everything, walk 200 Hz", .part = holdout, .rate = 200, .kind = Kind::walk, .seed = 1001, .level = 4, .dip = 70, .strength = 30, .field = Field::hardIron, .fieldLevel = 0.2, .bias = 2, .biasStep = 1, .randomWalk = 2e-4, .scale = 0.01, .rests = true, .vibration = 1.0, .vibrationLow = 60, .vibrationHigh = 80, .jitter = 0.1, .drop = 0.02, .magEvery = 2},
    {.name = "everything, hand 100 Hz", .part = tune, .rate = 100, .kind = Kind::hand, .seed = 1002, .level = 0.4, .dip = 75, .strength = 60, .field = Field::dipole, .fieldLevel = 1.5, .bias = 3, .biasStep = 1, .randomWalk = 2e-4, .scale = 0.01, .rests = true, .vibration = 1.0, .vibrationLow = 40, .vibrationHigh = 70, .jitter = 0.15, .drop = 0.02, .magEvery = 4},
};
// clang-format on

// Whether a condition belongs to a part ("all" takes every one).
inline bool inPart(const Condition& c, const char* part) {
    // strcmp compares characters, not addresses, so a part name built at run time, say from a
    // command line, matches as well as the constants above. Both strings must be non-null and end
    // in a zero. The match is exact and case-sensitive: "Tune" gives false for every entry, so a
    // misspelt part selects nothing and raises no error here. For "holdout" against the first
    // entry, the test for "all" fails, then "holdout" differs from "tune", and the result is
    // false. Since "all" is accepted before the entry's own part is looked at, it cannot serve as
    // the name of a separate part.
    return std::strcmp(part, "all") == 0 || std::strcmp(part, c.part) == 0;
}

} // namespace battery
