#include "QuarvelAHRSBank.h"

#include "bank/entry_points.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// An ordinary sample in lanes from..to-1 of 9 channel arrays, `stride` apart: idle lanes past
// a bank's filters then leave their group on the usual path.
void idleReadings(float* channels, std::size_t stride, std::size_t from, std::size_t to) {
    constexpr float idle[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    for (std::size_t c = 0; c < 9; ++c) {
        std::fill(channels + c * stride + from, channels + c * stride + to, idle[c]);
    }
}

static_assert(FilterBank::laneBlock == bank::maxLanes, "lane ranges hold whole groups");

std::size_t roundUp(std::size_t n) {
    return (n + bank::maxLanes - 1) / bank::maxLanes * bank::maxLanes;
}

// The kernel's moves, the plain loops where it has none.
struct Moves {
    bank::Split3 split3;
    bank::Join4 join4;
    bank::Narrow narrow;
    bank::Fill fill;
    explicit Moves(const bank::Moves& m)
        : split3(m.split3 != nullptr ? m.split3 : plainSplit3),
          join4(m.join4 != nullptr ? m.join4 : plainJoin4),
          narrow(m.narrow != nullptr ? m.narrow : plainNarrow),
          fill(m.fill != nullptr ? m.fill : plainFill) {}
    static void plainSplit3(const float* rows, std::size_t count, float* x, float* y, float* z) {
        bank::split3Rows(rows, 0, count, x, y, z);
    }
    static void plainJoin4(const float* soa, std::size_t padded, std::size_t count, float* rows,
                           bool) {
        bank::join4Rows(soa, padded, 0, count, rows);
    }
    static void plainNarrow(const double* in, std::size_t count, float* out) {
        bank::narrowRows(in, 0, count, out);
    }
    static void plainFill(float v, std::size_t count, float* out) { std::fill_n(out, count, v); }
};

// One sensor's series as processSeries reads it, its layout found once: one reading shared by
// every filter; rows of three side by side, aligned (a vector at a time, doubles narrowed
// first); or anything else, a value at a time.
class Sensor {
public:
    Sensor(const SeriesInput& s, std::size_t n, const Moves& m) : s_(s), n_(n), m_(m) {
        const std::ptrdiff_t item = s.isDouble ? 8 : 4;
        const auto at = reinterpret_cast<std::uintptr_t>(s.data);
        rowBytes_ = s.filterStride == 3 * item && s.axisStride == item
                            && at % static_cast<std::uintptr_t>(item) == 0
                            && s.sampleStride % item == 0
                        ? n * static_cast<std::size_t>(3 * item)
                        : 0;
    }

    // Sample t into three channel arrays from `to`, `channel` floats apart; work: 3 n floats.
    void take(std::size_t t, float* to, std::size_t channel, float* work) const noexcept {
        const char* base = sample(t);
        float* const axis[3] = {to, to + channel, to + 2 * channel};
        if (s_.filterStride == 0) {
            for (std::ptrdiff_t a = 0; a < 3; ++a) {
                m_.fill(value(base + a * s_.axisStride), n_, axis[a]);
            }
        } else if (rowBytes_ > 0) {
            const float* floats = reinterpret_cast<const float*>(base);
            if (s_.isDouble) {
                m_.narrow(reinterpret_cast<const double*>(base), 3 * n_, work);
                floats = work;
            }
            m_.split3(floats, n_, axis[0], axis[1], axis[2]);
        } else {
            for (std::size_t i = 0; i < n_; ++i) {
                const char* r = base + static_cast<std::ptrdiff_t>(i) * s_.filterStride;
                for (std::ptrdiff_t a = 0; a < 3; ++a) {
                    axis[a][i] = value(r + a * s_.axisStride);
                }
            }
        }
    }

    // Sample t's one reading shared by every filter (filterStride 0) as three floats.
    void reading(std::size_t t, float* to) const noexcept {
        const char* base = sample(t);
        for (std::ptrdiff_t a = 0; a < 3; ++a) {
            to[a] = value(base + a * s_.axisStride);
        }
    }

    // Asks for sample t's readings: the processor's own prefetching stops at each 4 KiB page,
    // which a sample's rows cross every step or two.
    void prefetch(std::size_t t) const noexcept {
        const char* p = sample(t);
        if (s_.filterStride == 0) { // one reading, often a row of a larger array
            __builtin_prefetch(p);
            __builtin_prefetch(p + 2 * s_.axisStride);
        }
        for (std::size_t b = 0; b < rowBytes_; b += 64) {
            __builtin_prefetch(p + b);
        }
    }

private:
    SeriesInput s_;
    std::size_t n_, rowBytes_;
    const Moves& m_;

    const char* sample(std::size_t t) const noexcept {
        return static_cast<const char*>(s_.data) + static_cast<std::ptrdiff_t>(t) * s_.sampleStride;
    }
    float value(const char* p) const noexcept {
        if (s_.isDouble) {
            double d;
            std::memcpy(&d, p, sizeof d);
            return static_cast<float>(d);
        }
        float f;
        std::memcpy(&f, p, sizeof f);
        return f;
    }
};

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
    idleReadings(scratch_.data(), padded_, n_, padded_);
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
        output(out);
    }
}

void FilterBank::output(float* out) const noexcept {
    Moves(chosen().kernel.moves).join4(state_.data(), padded_, n_, out, false);
}

void FilterBank::processSeries(const SeriesInput& gyr, const SeriesInput& acc,
                               const SeriesInput* mag, std::size_t steps, float* out) {
    processSeries(gyr, acc, mag, steps, out, 0, n_);
}

void FilterBank::processSeries(const SeriesInput& gyr, const SeriesInput& acc,
                               const SeriesInput* mag, std::size_t steps, float* out,
                               std::size_t first, std::size_t count) {
    if (first % laneBlock != 0 || first >= n_) {
        return;
    }
    count = std::min(count, n_ - first);
    const std::size_t lanes = roundUp(count);
    const bool nine = mag != nullptr;
    // With a reading per filter, and at most 512 lanes of sensors a sample (6 KiB of float
    // rows: 256 filters six-axis, 128 nine-axis), each sample's readings are moved into channel
    // arrays one sample ahead of its update, and asked for some 1024 lane-samples ahead of
    // that: the loads of the caller's arrays then run while the updates do, and what they bring
    // is in the first-level cache when moved. More rows (a sample's rows, channels and output
    // then crowd the first-level cache) are moved a block of some 8192 lane-samples at a time,
    // then updated: the moves, and the updates, run back to back (measured faster that way).
    // Slots of 9 channels, channel c of slot k at c * channel + k * lanes, their idle lanes an
    // ordinary sample; then the narrowing's 3 count floats. Readings shared by every filter
    // are read as nine floats a sample and broadcast where the kernel reads them, the idle
    // lanes of the last group given the same reading (a group sent to the general path for
    // one of them still gets every lane's bits): filling 9 channels of every lane, more bytes
    // than the output nine-axis, and reading them back cost a quarter of the call. The plain
    // loop, which has no such kernel, takes them a block at a time.
    const std::size_t sensorCount = nine ? 3 : 2;
    const bool shared =
        gyr.filterStride == 0 && acc.filterStride == 0 && (!nine || mag->filterStride == 0);
    const bank::KernelInfo& kernel = chosen().kernel;
    const bool direct = shared && kernel.shared != nullptr;
    const bool blockFirst = !direct && (shared || sensorCount * lanes > 512);
    const std::size_t slots = blockFirst ? std::max<std::size_t>(1, 8192 / lanes) : 2;
    const std::size_t channel = slots * lanes, ahead = std::max<std::size_t>(1, 1024 / lanes);
    // Kept by each thread from call to call: one allocated each call (300 KiB for a block) made
    // shared six-axis calls from Python 1.3 to 1.5 times slower in the benchmark.
    static thread_local std::vector<float, CacheLineAllocator<float>> buffer;
    if (!direct) {
        buffer.resize(std::max(buffer.size(), 9 * channel + 3 * count));
        for (std::size_t k = 0; k < slots; ++k) {
            idleReadings(buffer.data() + k * lanes, channel, count, lanes);
        }
    }
    // (no buffer at all for a direct call, which may be a thread's first)
    float* narrowed = direct ? nullptr : buffer.data() + 9 * channel;
    float* state = state_.data() + first;
    float* work = scratch_.data() + 9 * padded_ + first; // the update's, lane by lane
    // An output larger than the caches is written past them (no line read to be overwritten)
    // when every sample's rows start on a cache line and fill four or more.
    constexpr std::size_t cached = std::size_t{1} << 22;
    const bool stream = out != nullptr && reinterpret_cast<std::uintptr_t>(out) % 64 == 0
                        && n_ % 4 == 0 && count % 4 == 0 && count >= 16
                        && steps * n_ * 4 * sizeof(float) > cached;
    // The groups' flags this call's own, on a cache line of their own: a range on another
    // thread writes its flags every sample too.
    std::vector<unsigned char, CacheLineAllocator<unsigned char>> special(
        lanes / static_cast<std::size_t>(kernel.lanes));
    const Moves moves(kernel.moves);
    const auto from = [&](const SeriesInput& s) {
        SeriesInput part = s;
        part.data =
            static_cast<const char*>(s.data) + static_cast<std::ptrdiff_t>(first) * s.filterStride;
        return Sensor(part, count, moves);
    };
    const Sensor sensors[3] = {from(gyr), from(acc), from(nine ? *mag : gyr)};
    // Sample t's readings in slot k, and its update from there.
    const auto take = [&](std::size_t t, std::size_t k) {
        float* slot = buffer.data() + k * lanes;
        for (std::size_t s = 0; s < sensorCount; ++s) {
            sensors[s].take(t, slot + 3 * s * channel, channel, narrowed);
        }
    };
    const auto update = [&](std::size_t t, std::size_t k) {
        const float* readings = buffer.data() + k * lanes;
        if (kernel.run != nullptr) { // every group whole: the slots' idle lanes are ordinary
            kernel.run(state, padded_, count, readings, channel, work, special.data(), nine);
        } else {
            runScalar(first, count, readings, channel, nine ? 9 : 6);
        }
        if (out != nullptr) {
            moves.join4(state, padded_, count, out + (t * n_ + first) * 4, stream);
        }
    };
    const auto prefetch = [&](std::size_t t) {
        if (t < steps) {
            for (std::size_t s = 0; s < sensorCount; ++s) {
                sensors[s].prefetch(t);
            }
        }
    };
    if (direct) {
        float reading[9] = {};
        for (std::size_t t = 0; t < steps; ++t) {
            for (std::size_t s = 0; s < sensorCount; ++s) {
                sensors[s].reading(t, reading + 3 * s);
            }
            kernel.shared(state, padded_, count, reading, work, special.data(), nine);
            if (out != nullptr) {
                moves.join4(state, padded_, count, out + (t * n_ + first) * 4, stream);
            }
        }
    } else if (blockFirst) {
        for (std::size_t at = 0; at < steps; at += slots) {
            const std::size_t samples = std::min(slots, steps - at);
            for (std::size_t k = 0; k < samples; ++k) {
                take(at + k, k);
            }
            for (std::size_t k = 0; k < samples; ++k) {
                prefetch(at + slots + k); // the next block's, a sample each
                update(at + k, k);
            }
        }
    } else {
        if (steps > 0) {
            take(0, 0);
        }
        for (std::size_t t = 0; t < steps; ++t) {
            if (t + 1 < steps) {
                take(t + 1, (t + 1) & 1);
            }
            prefetch(t + 1 + ahead);
            update(t, t & 1);
        }
    }
    if (stream) {
        bank::fence();
    }
}

void FilterBank::runScalar(std::size_t first, std::size_t count, const float* readings,
                           std::size_t stride, int channels) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = first + k;
        Filter f{q(i), beta(i), period(i)};
        auto at = [&](std::size_t ch) { return readings[ch * stride + k]; };
        if (channels == 9) {
            f.update(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8));
        } else {
            f.updateIMU(at(0), at(1), at(2), at(3), at(4), at(5));
        }
        setQ(i, f.q);
    }
}

void FilterBank::run(const float* readings, std::size_t stride, int channels) noexcept {
    const Choice& c = chosen();
    if (c.kernel.run == nullptr) {
        runScalar(0, n_, readings, stride, channels);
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
