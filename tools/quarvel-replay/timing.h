// The period of each row: 1/--rate, or the steps of the time column, checked (forward, no gap
// larger than --max-gap periods). Without --rate the first row's period and the reference for
// gaps is the median step of the first rows, which are held back until it is known.
#pragma once

#include "layout.h"
#include "options.h"
#include "rows.h"

#include <array>
#include <cstddef>
#include <string>

namespace quarvel::replay {

class Timing {
public:
    // Rows read before the first is handed on, when its period is their median step.
    static constexpr std::size_t heldBack = 16;

    Timing(const Options& o, const Layout& l);

    // One row, in order: handed to use(row, period), or held back until the median period is
    // known; false (error set) when it, or a row held back, fails its checks.
    template <class Use> bool take(const Row& r, LineError& e, Use&& use) {
        if (reference_ != 0.0) {
            return next(r, e, use);
        }
        pending_[pendingCount_++] = r;
        return pendingCount_ < heldBack || finish(e, use);
    }

    // Hands on the rows held back (at the end of the log); false (error set) if one fails.
    template <class Use> bool finish(LineError& e, Use&& use) {
        if (reference_ != 0.0 || pendingCount_ == 0) {
            return true;
        }
        settle();
        const std::size_t count = pendingCount_;
        pendingCount_ = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!next(pending_[i], e, use)) {
                return false;
            }
        }
        return true;
    }

private:
    template <class Use> bool next(const Row& r, LineError& e, Use& use) {
        float period = fixed_;
        if (!check(r, period, e)) {
            return false;
        }
        use(r, period);
        return true;
    }

    // The reference period from the rows held back.
    void settle();
    // The period of r from the time column, when there is one; false (error set) if bad.
    bool check(const Row& r, float& period, LineError& e);

    const Options& o_;
    const Layout& l_;
    float fixed_;            // the period without a time column: 1/--rate
    double reference_ = 0.0; // seconds: 1/rate, or the median step; 0 until it is known
    bool first_ = true;
    std::array<Row, heldBack> pending_;
    std::size_t pendingCount_ = 0;
    Stamp previous_;
    int previousLine_ = 0;
    std::string previousText_;
};

} // namespace quarvel::replay
