#include "timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quarvel::replay {

Timing::Timing(const Options& o, const Layout& l)
    : o_(o), l_(l), fixed_(static_cast<float>(1.0 / o.rate)) {
    // With a time column and no --rate, the first row's period waits for the median.
    reference_ = o.rateGiven || l.column[time] < 0 ? 1.0 / o.rate : 0.0;
}

void Timing::settle() {
    // The lower median of the steps forward (those that are not are reported at their row):
    // of two steps, the shorter, so that a gap among few rows shows.
    std::array<double, heldBack> steps{};
    std::size_t n = 0;
    for (std::size_t i = 1; i < pendingCount_; ++i) {
        const double step = difference(pending_[i - 1].stamp, pending_[i].stamp) * l_.timeScale;
        if (step > 0.0) {
            steps[n++] = step;
        }
    }
    const std::size_t middle = n > 0 ? (n - 1) / 2 : 0;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(middle),
                     steps.begin() + static_cast<std::ptrdiff_t>(n));
    const double median = n > 0 ? steps[middle] : 0.0;
    reference_ = median > 0.0 && std::isfinite(static_cast<float>(median)) ? median : 1.0 / o_.rate;
}

bool Timing::check(const Row& r, float& period, LineError& e) {
    if (l_.column[time] < 0) {
        return true;
    }
    const int column = l_.column[time] + 1;
    if (first_) {
        period = static_cast<float>(reference_);
        first_ = false;
    } else {
        const double step = difference(previous_, r.stamp) * l_.timeScale;
        if (!(step > 0.0)) {
            e = {column,
                 "time " + quoted(r.stampText) + " does not increase (line "
                     + std::to_string(previousLine_) + ": " + quoted(previousText_) + ")",
                 r.line};
            return false;
        }
        if (step > o_.maxGap * reference_) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "gap of %.9g s after line %d is more than %g times the %s period "
                          "%.9g s (--max-gap)",
                          step, previousLine_, o_.maxGap, o_.rateGiven ? "--rate" : "median",
                          reference_);
            e = {column, text, r.line};
            return false;
        }
        period = static_cast<float>(step);
    }
    previous_ = r.stamp;
    previousLine_ = r.line;
    previousText_.assign(r.stampText);
    return true;
}

} // namespace quarvel::replay
