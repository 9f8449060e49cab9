// A bank of independent orientation filters updated together, in SIMD lanes where the machine
// has them: many body-worn sensors on one time axis, a gain sweep over one log, many logs side
// by side. Every filter gives exactly the bits of a quarvel::Filter fed the same readings, on
// every path (six- and nine-axis, absent and bad readings), whatever the instruction set.
//
//   quarvel::FilterBank bank(20, 0.1f, 1.0f / 200.0f);   // 20 filters at 200 Hz
//   bank.update(rows);                // rows: 20 x 9 floats, gx gy gz ax ay az mx my mz each
//   bank.input(3)[7] = ax7; ...; bank.updateInput(9);   // or one array per channel, no copy
//   bank.updateChannels(mine, stride, 9);               // or the caller's arrays, read in place
//   quarvel::Quaternion q = bank.q(3);
//
// Instruction sets: on x86-64 the widest the processor runs (AVX-512F, AVX2, SSE2), chosen
// when first used; NEON on AArch64; elsewhere one quarvel::Filter after another. None of them
// uses fused multiply-add. Needs C++17 and the C++ library (not part of the bare-metal builds).
#ifndef QUARVELAHRS_BANK_H
#define QUARVELAHRS_BANK_H

#include "QuarvelAHRS.h"

#include <cstddef>
#include <new>
#include <vector>

namespace quarvel {

enum class BankIsa { scalar, sse2, avx2, avx512, neon };

// The instruction set banks use now; the name of one ("scalar", "sse2", "avx2", "avx512",
// "neon").
BankIsa bankIsa() noexcept;
const char* bankIsaName(BankIsa isa) noexcept;

// Uses another instruction set from now on (a test runs each); false, and nothing changes, if
// this machine or build cannot run it. The environment variable QUARVEL_BANK_ISA, set to one of
// the names, does the same when the first bank is used.
bool setBankIsa(BankIsa isa) noexcept;

// The instruction sets this machine and build can run, widest last.
std::vector<BankIsa> supportedBankIsas();

// Storage on 64-byte boundaries: a vector load that straddles two cache lines costs more (7 %
// of a six-axis update with AVX2 here), and each of the bank's arrays starts on one.
template <class T> struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
    template <class U> bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const CacheLineAllocator<U>&) const noexcept {
        return false;
    }
};

// One sensor's readings over a time series, laid out as the caller has them: axis a (0-2) of
// filter i at sample t at data + t * sampleStride + i * filterStride + a * axisStride, strides
// in bytes (any sign); filterStride 0 gives every filter the same reading. float, or double
// rounded to float one value at a time (as passing it to a float parameter does).
struct SeriesInput {
    const void* data = nullptr;
    std::ptrdiff_t sampleStride = 0, filterStride = 0, axisStride = 0;
    bool isDouble = false;
};

class FilterBank {
public:
    // n filters at the identity, each with this gain and period (seconds).
    explicit FilterBank(std::size_t n, float beta = defaultBeta, float period = updatePeriod);

    std::size_t size() const noexcept { return n_; }

    Quaternion q(std::size_t i) const noexcept;
    void setQ(std::size_t i, const Quaternion& q) noexcept;
    float beta(std::size_t i) const noexcept { return state_[4 * padded_ + i]; }
    void setBeta(std::size_t i, float beta) noexcept { state_[4 * padded_ + i] = beta; }
    float period(std::size_t i) const noexcept { return state_[5 * padded_ + i]; }
    void setPeriod(std::size_t i, float period) noexcept { state_[5 * padded_ + i] = period; }

    // One sample for every filter. rows holds size() rows of 9 floats (gx gy gz in rad/s, ax ay
    // az, mx my mz) for update, of 6 for updateIMU: filter i's readings at rows + 9 * i (or 6 *
    // i). As quarvel::Filter: an absent or unusable field makes a filter's update six-axis, and
    // so on.
    void update(const float* rows) noexcept;
    void updateIMU(const float* rows) noexcept;

    // The same without rows: write filter i's reading of channel c (0-8 in the order above) at
    // input(c)[i], for i < size(), then call updateInput(9) or updateInput(6). The arrays are
    // the bank's own, so nothing is copied or transposed; they keep what was written until the
    // next update of any kind. Other channel counts do nothing.
    float* input(int channel) noexcept {
        return scratch_.data() + static_cast<std::size_t>(channel) * padded_;
    }
    void updateInput(int channels) noexcept;

    // The same from the caller's own arrays, read where they are: channel c (0-8 in the order
    // above) of filter i at readings[c * stride + i], with stride >= size(); channels 9 or 6.
    // Nothing past a channel's size() readings is read, and the arrays are not the bank's own
    // input() (updateInput reads those). A stride below size(), or another channel count, does
    // nothing.
    void updateChannels(const float* readings, std::size_t stride, int channels) noexcept;

    // A time series: steps samples of size() rows of `channels` floats (6 or 9), sample after
    // sample (shape (steps, size(), channels)). When out is not null, the quaternions after each
    // sample are written there, shape (steps, size(), 4), scalar first. Other channel counts do
    // nothing.
    void process(const float* series, std::size_t steps, int channels, float* out) noexcept;

    // A time series from one array per sensor: gyroscope, accelerometer and, when mag is not
    // null, magnetometer (nine-axis; six-axis without). When out is not null, the quaternions
    // after each sample are written there, shape (steps, size(), 4). Rows of three floats (or
    // doubles) side by side for each sample are moved into the bank a vector at a time, other
    // layouts a value at a time; readings shared by every filter are read once a sample and
    // broadcast where the update reads them (moved into every lane only where the instruction
    // set has no kernel of its own, the plain loop). Keeps channel arrays for each thread that
    // calls it, grown when needed: two samples' (some 8192 lanes' over 256 filters six-axis,
    // 128 nine-axis, or for shared readings without such a kernel); std::bad_alloc if that
    // fails.
    void processSeries(const SeriesInput& gyr, const SeriesInput& acc, const SeriesInput* mag,
                       std::size_t steps, float* out);

    // The same for filters first..first+count-1 only (first a multiple of laneBlock, count cut
    // to the bank's end), the arrays and out as for the whole bank. Calls on ranges that do not
    // overlap may run at the same time on different threads; each range's filters get the
    // same bits as in one call for the whole bank. A first past the bank does nothing.
    static constexpr std::size_t laneBlock = 32;
    void processSeries(const SeriesInput& gyr, const SeriesInput& acc, const SeriesInput* mag,
                       std::size_t steps, float* out, std::size_t first, std::size_t count);

private:
    std::size_t n_, padded_;
    // q0, q1, q2, q3, beta, period: padded_ lanes each; lanes past n_ are idle filters.
    std::vector<float, CacheLineAllocator<float>> state_;
    // readings, 9 arrays, then 8 of intermediate results
    std::vector<float, CacheLineAllocator<float>> scratch_;
    std::vector<unsigned char> special_; // per group: not on the usual path
    void step(const float* rows, int channels, float* out) noexcept;
    void output(float* out) const noexcept; // the quaternions as size() rows of four
    // readings: `channels` arrays of `stride` floats, scratch_'s own or the caller's
    void run(const float* readings, std::size_t stride, int channels) noexcept;
    // One quarvel::Filter after another for filters first..first+count-1, filter first + k's
    // channel c at readings[c * stride + k].
    void runScalar(std::size_t first, std::size_t count, const float* readings, std::size_t stride,
                   int channels) noexcept;
};

} // namespace quarvel

#endif // QUARVELAHRS_BANK_H
