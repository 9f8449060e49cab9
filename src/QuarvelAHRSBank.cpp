#include "QuarvelAHRSBank.h"

#include "bank/entry_points.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quarvel {

namespace {

struct Choice {
    BankIsa isa;
    bank::KernelInfo kernel; // run is null for the scalar loop
};

// What this build can run on this machine, widest last.
std::vector<Choice> available() {
    std::vector<Choice> c{{BankIsa::scalar, {nullptr, 1, nullptr}}};
#if defined(QUARVEL_BANK_X86)
    __builtin_cpu_init();
    c.push_back({BankIsa::sse2, bank::sse2Kernel()});
    if (__builtin_cpu_supports("avx2")) {
        c.push_back({BankIsa::avx2, bank::avx2Kernel()});
    }
    if (__builtin_cpu_supports("avx512f")) {
        c.push_back({BankIsa::avx512, bank::avx512Kernel()});
    }
#endif
#if defined(QUARVEL_BANK_NEON)
    c.push_back({BankIsa::neon, bank::neonKernel()});
#endif
    return c;
}

const std::vector<Choice>& choices() {
    static const std::vector<Choice> c = available();
    return c;
}

// The choice in use: the widest, or the one QUARVEL_BANK_ISA names.
std::atomic<int> current{-1};

int initialChoice() {
    const auto& c = choices();
    if (const char* name = std::getenv("QUARVEL_BANK_ISA")) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (std::strcmp(name, bankIsaName(c[i].isa)) == 0) {
                return static_cast<int>(i);
            }
        }
    }
    return static_cast<int>(c.size()) - 1;
}

const Choice& chosen() {
    int i = current.load(std::memory_order_relaxed);
    if (i < 0) {
        i = initialChoice();
        current.store(i, std::memory_order_relaxed);
    }
    return choices()[static_cast<std::size_t>(i)];
}

std::size_t roundUp(std::size_t n) {
    return (n + bank::maxLanes - 1) / bank::maxLanes * bank::maxLanes;
}

} // namespace

BankIsa bankIsa() noexcept {
    return chosen().isa;
}

const char* bankIsaName(BankIsa isa) noexcept {
    switch (isa) {
    case BankIsa::scalar:
        return "scalar";
    case BankIsa::sse2:
        return "sse2";
    case BankIsa::avx2:
        return "avx2";
    case BankIsa::avx512:
        return "avx512";
    case BankIsa::neon:
        return "neon";
    }
    return "?";
}

bool setBankIsa(BankIsa isa) noexcept {
    const auto& c = choices();
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i].isa == isa) {
            current.store(static_cast<int>(i), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

std::vector<BankIsa> supportedBankIsas() {
    std::vector<BankIsa> v;
    for (const Choice& c : choices()) {
        v.push_back(c.isa);
    }
    return v;
}

FilterBank::FilterBank(std::size_t n, float beta, float period)
    : n_(n), padded_(roundUp(n)), state_(6 * padded_, 0.0f), scratch_(17 * padded_),
      special_(padded_) {
    // Idle lanes past n are filters too (identity, gain and period as the rest): they keep
    // every lane's arithmetic ordinary and are never read.
    std::fill(state_.begin(), state_.begin() + static_cast<std::ptrdiff_t>(padded_), 1.0f);
    std::fill(state_.begin() + static_cast<std::ptrdiff_t>(4 * padded_),
              state_.begin() + static_cast<std::ptrdiff_t>(5 * padded_), beta);
    std::fill(state_.begin() + static_cast<std::ptrdiff_t>(5 * padded_), state_.end(), period);
    // Their readings, an ordinary sample, so that they leave their group on the usual path.
    // Nothing writes the input past n afterwards.
    constexpr float idle[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    for (std::size_t c = 0; c < 9; ++c) {
        std::fill(scratch_.data() + c * padded_ + n_, scratch_.data() + (c + 1) * padded_, idle[c]);
    }
}

Quaternion FilterBank::q(std::size_t i) const noexcept {
    return {state_[i], state_[padded_ + i], state_[2 * padded_ + i], state_[3 * padded_ + i]};
}

void FilterBank::setQ(std::size_t i, const Quaternion& q) noexcept {
    state_[i] = q.q0;
    state_[padded_ + i] = q.q1;
    state_[2 * padded_ + i] = q.q2;
    state_[3 * padded_ + i] = q.q3;
}

void FilterBank::update(const float* rows) noexcept {
    step(rows, 9, nullptr);
}

void FilterBank::updateIMU(const float* rows) noexcept {
    step(rows, 6, nullptr);
}

void FilterBank::process(const float* series, std::size_t steps, int channels,
                         float* out) noexcept {
    for (std::size_t t = 0; t < steps; ++t) {
        step(series + t * n_ * static_cast<std::size_t>(channels), channels,
             out != nullptr ? out + t * n_ * 4 : nullptr);
    }
}

void FilterBank::updateInput(int channels) noexcept {
    if (channels == 6 || channels == 9) {
        run(scratch_.data(), padded_, channels);
    }
}

void FilterBank::updateChannels(const float* readings, std::size_t stride, int channels) noexcept {
    if ((channels == 6 || channels == 9) && stride >= n_) {
        run(readings, stride, channels);
    }
}

void FilterBank::step(const float* rows, int channels, float* out) noexcept {
    if (channels != 6 && channels != 9) {
        return;
    }
    // Rows of readings to one array per channel.
    const bank::Transpose transpose = chosen().kernel.transpose;
    if (transpose != nullptr) {
        transpose(rows, n_, channels, padded_, scratch_.data());
    } else {
        bank::transposeRows(rows, 0, n_, channels, padded_, scratch_.data());
    }
    run(scratch_.data(), padded_, channels);
    if (out != nullptr) {
        for (std::size_t i = 0; i < n_; ++i) {
            const Quaternion qi = q(i);
            out[4 * i] = qi.q0;
            out[4 * i + 1] = qi.q1;
            out[4 * i + 2] = qi.q2;
            out[4 * i + 3] = qi.q3;
        }
    }
}

void FilterBank::run(const float* readings, std::size_t stride, int channels) noexcept {
    const Choice& c = chosen();
    if (c.kernel.run == nullptr) {
        for (std::size_t i = 0; i < n_; ++i) {
            Filter f{q(i), beta(i), period(i)};
            auto at = [&](std::size_t ch) { return readings[ch * stride + i]; };
            if (channels == 9) {
                f.update(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8));
            } else {
                f.updateIMU(at(0), at(1), at(2), at(3), at(4), at(5));
            }
            setQ(i, f.q);
        }
        return;
    }
    // The kernel reads whole groups: the caller's arrays up to their last whole group, the
    // rest from the bank's input, whose idle lanes hold an ordinary sample.
    const auto lanes = static_cast<std::size_t>(c.kernel.lanes);
    float* input = scratch_.data();
    std::size_t whole = 0;
    if (readings != input || stride != padded_) {
        whole = n_ / lanes * lanes;
        for (std::size_t ch = 0; whole < n_ && ch < static_cast<std::size_t>(channels); ++ch) {
            std::copy(readings + ch * stride + whole, readings + ch * stride + n_,
                      input + ch * padded_ + whole);
        }
    }
    float* work = input + 9 * padded_;
    const bool nine = channels == 9;
    if (whole > 0) {
        c.kernel.run(state_.data(), padded_, whole, readings, stride, work, special_.data(), nine);
    }
    if (whole < n_) {
        c.kernel.run(state_.data() + whole, padded_, n_ - whole, input + whole, padded_,
                     work + whole, special_.data() + whole / lanes, nine);
    }
}

} // namespace quarvel
