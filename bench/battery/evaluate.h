// Runs the plain and the robust filter over a battery recording and scores them, and the
// safety rule that compares the two.
//
// The measures (degrees) are those of ../shared/accuracy/score.py: the error rotation
// e = estimate * conj(truth); inclination is its tilt part, 2 acos(hypot(e_w, e_z)); heading is
// its twist about the vertical, 2 atan2(e_z, e_w). Six-axis heading has its circular mean over
// the first 20 scored rows removed, nine-axis heading its circular mean over all scored rows.
// Drift is |circular mean heading error| over the last int(rate) scored rows, rate being one
// over the median period. Four figures per condition: six-axis inclination RMS, six-axis
// heading drift, nine-axis inclination RMS, nine-axis heading RMS.
#pragma once

#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "sensors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace battery {

inline constexpr int measureCount = 4;
inline constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
inline constexpr const char* measureNames[measureCount] = {"6D incl", "6D drift", "9D incl",
                                                           "9D head"};
using Measures = std::array<double, measureCount>;

// The robust layer's flags over a run: fractions of rows (accelerometer rejected and rest from
// the six-axis run, magnetometer rejected among the nine-axis rows with a field reading) and
// the largest bias norm it held (deg/s, both runs).
struct Flags {
    double accRejected = 0.0, magRejected = 0.0, rest = 0.0, maxBias = 0.0;
};

struct Scores {
    double inclination, heading, drift;
};

class Scorer {
public:
    void add(const Quat& truth, Quat estimate) {
        const double n = std::sqrt(estimate.w * estimate.w + estimate.x * estimate.x
                                   + estimate.y * estimate.y + estimate.z * estimate.z);
        estimate = {estimate.w / n, estimate.x / n, estimate.y / n, estimate.z / n};
        Quat e = sim::mul(estimate, sim::conj(truth));
        if (e.w < 0.0)
            e = {-e.w, -e.x, -e.y, -e.z};
        const double c = std::clamp(std::hypot(e.w, e.z), 0.0, 1.0);
        tilt.push_back(2.0 * std::acos(c) / deg);
        twist.push_back(wrap(2.0 * std::atan2(e.z, e.w) / deg));
    }
    // sixAxis: heading offset from the first 20 rows; last: rows the drift averages over.
    Scores finish(bool sixAxis, std::size_t last) const {
        if (tilt.empty())
            return {notANumber, notANumber, notANumber};
        const std::size_t first = sixAxis ? std::min<std::size_t>(20, twist.size()) : twist.size();
        const double offset = circularMean(twist.begin(), twist.begin() + static_cast<long>(first));
        double tiltSquares = 0.0, twistSquares = 0.0;
        std::vector<double> head(twist.size());
        for (std::size_t i = 0; i < twist.size(); ++i) {
            head[i] = wrap(twist[i] - offset);
            tiltSquares += tilt[i] * tilt[i];
            twistSquares += head[i] * head[i];
        }
        const double count = static_cast<double>(tilt.size());
        const auto tail = head.end() - static_cast<long>(std::min(last, head.size()));
        return {std::sqrt(tiltSquares / count), std::sqrt(twistSquares / count),
                std::fabs(circularMean(tail, head.end()))};
    }

private:
    std::vector<double> tilt, twist;

    static double wrap(double d) {
        return d + 180.0 - 360.0 * std::floor((d + 180.0) / 360.0) - 180.0;
    }
    template <class It> static double circularMean(It from, It to) {
        double s = 0.0, c = 0.0;
        for (It i = from; i != to; ++i) {
            s += std::sin(*i * deg);
            c += std::cos(*i * deg);
        }
        const double n = static_cast<double>(to - from);
        return std::atan2(s / n, c / n) / deg;
    }
};

// One over the median period, as score.py takes the rate.
inline double medianRate(const std::vector<Row>& rows) {
    std::vector<double> d;
    for (std::size_t i = 1; i < rows.size(); ++i)
        d.push_back(rows[i].t - rows[i - 1].t);
    if (d.empty())
        return 1.0;
    std::sort(d.begin(), d.end());
    const std::size_t h = d.size() / 2;
    return 1.0 / (d.size() % 2 ? d[h] : 0.5 * (d[h - 1] + d[h]));
}

inline Quat toQuat(const quarvel::Quaternion& q) {
    return sim::fromFilter(q);
}
inline quarvel::Quaternion toFilter(const Quat& q) {
    return {static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y),
            static_cast<float>(q.z)};
}
inline bool hasField(const Row& r) {
    return r.m[0] != 0.0f || r.m[1] != 0.0f || r.m[2] != 0.0f;
}
inline bool finite(const Quat& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// Which rows count: from `settle` seconds after the first row on, with a finite truth, and
// where `scored` (when given) says so.
struct Scoring {
    double settle = 0.0;
    const std::vector<bool>* scored = nullptr;
    bool counts(const Recording& rec, std::size_t i) const {
        return rec.rows[i].t - rec.rows.front().t >= settle && finite(rec.rows[i].truth)
               && (!scored || (*scored)[i]);
    }
};

// Runs `step(row)` (which returns the estimate) over every row and scores the counted ones.
template <class Step>
Scores score(const Recording& rec, const Scoring& s, bool sixAxis, Step&& step) {
    Scorer scorer;
    for (std::size_t i = 0; i < rec.rows.size(); ++i) {
        const Quat q = step(rec.rows[i]);
        if (s.counts(rec, i))
            scorer.add(rec.rows[i].truth, q);
    }
    return scorer.finish(sixAxis, static_cast<std::size_t>(medianRate(rec.rows)));
}

// The plain filter, started aligned: at the first row's true orientation when `fromTruth`
// (the battery: its first row may be in motion or vibrating, and a start from its readings
// would score the luck of that row for the whole settling time), else with the first row's
// readings as quarvel-replay --init does (quarvel::alignedOrientation, nine-axis with the
// field when there is one).
inline Measures runPlain(const Recording& rec, const Scoring& s, float beta = 0.1f,
                         bool fromTruth = true) {
    Measures m{};
    for (bool nine : {false, true}) {
        quarvel::Filter f;
        f.beta = beta;
        bool first = true;
        const Scores sc = score(rec, s, !nine, [&](const Row& r) {
            const float *g = r.g, *a = r.a, *b = r.m;
            if (first) {
                first = false;
                if (fromTruth && finite(r.truth))
                    f.q = toFilter(r.truth);
                else if (nine && hasField(r))
                    f.q = quarvel::alignedOrientation(a[0], a[1], a[2], b[0], b[1], b[2]);
                else
                    f.q = quarvel::alignedOrientation(a[0], a[1], a[2]);
            }
            f.period = r.period;
            if (nine)
                f.update(g[0], g[1], g[2], a[0], a[1], a[2], b[0], b[1], b[2]);
            else
                f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
            return toQuat(f.q);
        });
        if (nine) {
            m[2] = sc.inclination;
            m[3] = sc.heading;
        } else {
            m[0] = sc.inclination;
            m[1] = sc.drift;
        }
    }
    return m;
}

// The robust layer at the given settings (it aligns itself), with its flags.
inline Measures runRobust(const Recording& rec, const Scoring& s,
                          const quarvel::RobustFilter::Settings& settings, Flags* flags = nullptr) {
    Measures m{};
    Flags fl;
    for (bool nine : {false, true}) {
        quarvel::RobustFilter f(settings);
        long rows = 0, accRejected = 0, rest = 0, fieldRows = 0, magRejected = 0;
        const Scores sc = score(rec, s, !nine, [&](const Row& r) {
            const float *g = r.g, *a = r.a, *b = r.m;
            f.filter.period = r.period;
            const quarvel::RobustStatus st =
                nine ? f.update(g[0], g[1], g[2], a[0], a[1], a[2], b[0], b[1], b[2])
                     : f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
            ++rows;
            accRejected += st.has(quarvel::RobustStatus::accelerometerRejected);
            rest += st.has(quarvel::RobustStatus::rest);
            if (hasField(r)) {
                ++fieldRows;
                magRejected += st.has(quarvel::RobustStatus::magnetometerRejected);
            }
            const quarvel::Vector3 v = f.bias();
            const double bx = static_cast<double>(v.x), by = static_cast<double>(v.y),
                         bz = static_cast<double>(v.z);
            fl.maxBias = std::max(fl.maxBias, std::sqrt(bx * bx + by * by + bz * bz) / deg);
            return toQuat(f.filter.q);
        });
        if (nine) {
            m[2] = sc.inclination;
            m[3] = sc.heading;
            fl.magRejected =
                fieldRows ? static_cast<double>(magRejected) / static_cast<double>(fieldRows) : 0.0;
        } else {
            m[0] = sc.inclination;
            m[1] = sc.drift;
            fl.accRejected =
                rows ? static_cast<double>(accRejected) / static_cast<double>(rows) : 0.0;
            fl.rest = rows ? static_cast<double>(rest) / static_cast<double>(rows) : 0.0;
        }
    }
    if (flags)
        *flags = fl;
    return m;
}

// The safety rule for one cell (one condition, one measure): the robust layer may not be worse
// than the plain filter by more than max(50 %, 1 degree) (a violation), and worse by more than
// max(10 %, 0.2 degrees) (over) in at most one cell in thirty.
enum class Verdict { ok, over, violation };

inline Verdict judge(double plain, double robust) {
    const double worse = robust - plain;
    if (!(worse <= std::max(0.5 * plain, 1.0)))
        return Verdict::violation;
    if (!(worse <= std::max(0.1 * plain, 0.2)))
        return Verdict::over;
    return Verdict::ok;
}

// Counts over cells; `over` includes the violations.
struct Tally {
    int cells = 0, over = 0, violations = 0;
    void add(Verdict v) {
        ++cells;
        over += v != Verdict::ok;
        violations += v == Verdict::violation;
    }
    void add(const Tally& t) {
        cells += t.cells;
        over += t.over;
        violations += t.violations;
    }
    bool passes() const { return violations == 0 && over * 30 <= cells; }
};

// The peer's figures per group of conditions (degrees, the four measures): max(1.25 x peer,
// peer + 0.2) from the peer on its own battery of these kinds of motion. Hand-held six-axis
// drift is given there as 0.4-1.1 over the group without saying which case takes which: the
// top of the range stands for every hand-held case.
struct PeerGoal {
    const char* group;
    Measures goal;
};
inline constexpr PeerGoal peerGoals[] = {
    {"hand-held", {0.28, 1.1, 0.28, 0.29}}, {"swings, spins", {0.39, 0.27, 0.39, 0.28}},
    {"walking", {1.4, 1.0, 1.4, 1.0}},      {"running", {3.2, 0.7, 3.2, 1.4}},
    {"vibration", {0.28, 0.43, 0.28, 0.3}}, {"dip 80", {0.28, 0.9, 0.28, 0.33}},
    {"dipole", {0.35, 0.33, 0.35, 0.86}},
};
inline constexpr int peerGroupCount = sizeof peerGoals / sizeof peerGoals[0];

// The group whose figures are a condition's goal, or -1 where the safety rule is the goal:
// gyroscope errors, timing faults, a vehicle (vibrating or not), a field that steps, grows or
// turns.
inline int peerGroup(const Condition& c) {
    if (c.bias != 0.0 || c.biasStep != 0.0 || c.randomWalk != 0.0 || c.scale != 0.0
        || c.jitter != 0.0 || c.drop != 0.0 || c.magEvery != 1 || c.kind == Kind::vehicle)
        return -1;
    if (c.field == Field::dipole)
        return c.kind == Kind::hand && c.vibration == 0.0 ? 6 : -1;
    if (c.field != Field::clean)
        return -1;
    if (c.vibration > 0.0)
        return 4;
    switch (c.kind) {
    case Kind::hand:
        return c.dip >= 80.0 ? 5 : 0;
    case Kind::spin:
    case Kind::swing:
        return 1;
    case Kind::walk:
        return 2;
    case Kind::run:
        return 3;
    default:
        return -1;
    }
}

// How many of a condition's cells meet its peer goals (cells zero: none to meet).
struct PeerTally {
    int cells = 0, met = 0;
    void add(const PeerTally& t) {
        cells += t.cells;
        met += t.met;
    }
};

inline PeerTally peerMet(const Condition& c, const Measures& robust) {
    PeerTally t;
    const int g = peerGroup(c);
    if (g < 0)
        return t;
    for (std::size_t i = 0; i < robust.size(); ++i) {
        ++t.cells;
        t.met += robust[i] <= peerGoals[g].goal[i];
    }
    return t;
}

inline Tally judge(const Measures& plain, const Measures& robust) {
    Tally t;
    for (int i = 0; i < measureCount; ++i)
        t.add(judge(plain[static_cast<std::size_t>(i)], robust[static_cast<std::size_t>(i)]));
    return t;
}

} // namespace battery
