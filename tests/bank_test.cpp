// Every lane of a FilterBank against a quarvel::Filter fed the same readings, bit for bit, under
// each instruction set this machine runs: mixed paths, gains and periods per lane, bank sizes
// that fill vectors and that leave remainders.
#include "QuarvelAHRSBank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarvel::BankIsa;

// A vertical component large beside the others, as gravity is.
float c_gravity(float scale) {
    return 2.0f * scale;
}

// Readings of every kind, per lane and step: ordinary motion over magnitudes 2^-20 to 2^20,
// absent readings of either sign, readings the bad-sample rule drops or rejects, and readings
// so small that their squares underflow.
void reading(std::mt19937& rng, float* r) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 41) - 20);
    for (int c = 0; c < 9; ++c) {
        r[c] = u(rng) * (c < 3 ? 3.0f : scale);
    }
    r[5] += c_gravity(scale);
    switch (rng() % 16) {
    case 0:
        r[6] = r[7] = r[8] = 0.0f; // no field
        break;
    case 1:
        r[6] = -0.0f, r[7] = 0.0f, r[8] = -0.0f;
        break;
    case 2:
        r[3] = r[4] = r[5] = -0.0f; // no accelerometer
        break;
    case 3:
        r[rng() % 3] = NAN; // gyroscope not finite: rejected
        break;
    case 4:
        r[3 + rng() % 3] = INFINITY; // accelerometer unusable
        break;
    case 5:
        r[6 + rng() % 3] = NAN; // field unusable
        break;
    case 6:
        r[3 + rng() % 6] = FLT_MAX; // squares overflow
        break;
    case 7:
        r[0] = r[1] = r[2] = 0.0f; // no rotation
        break;
    case 8:
        r[rng() % 3] = 3e19f; // the step overflows
        break;
    case 9:
        r[3] = 1e-25f, r[4] = -3e-30f, r[5] = 2e-24f; // squares underflow to zero
        break;
    case 10:
        r[6] = -4e-26f, r[7] = 0.0f, r[8] = 1e-23f;
        break;
    default:
        break;
    }
}

// `count` readings of every kind, a sensor an array: sensor s's three axes of reading k at
// values[s][3 * k].
std::vector<std::vector<float>> readingsBySensor(std::mt19937& rng, std::size_t count) {
    std::vector<std::vector<float>> values(3, std::vector<float>(count * 3));
    for (std::size_t k = 0; k < count; ++k) {
        float r[9];
        reading(rng, r);
        for (std::size_t s = 0; s < 3; ++s) {
            std::copy(r + 3 * s, r + 3 * s + 3, &values[s][3 * k]);
        }
    }
    return values;
}

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

class BankBits : public ::testing::TestWithParam<BankIsa> {
protected:
    void SetUp() override {
        if (!quarvel::setBankIsa(GetParam())) {
            GTEST_SKIP() << quarvel::bankIsaName(GetParam()) << " is not available here";
        }
    }
    void TearDown() override { quarvel::setBankIsa(quarvel::supportedBankIsas().back()); }
};

// Rows (transposed by the bank), channel arrays written into its input, and the caller's own
// channel arrays read in place, in turn. The caller's arrays have a stride past the bank's size
// and end at the last reading, so that a read past it is one past the allocation.
TEST_P(BankBits, EveryLaneIsAFilter) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 33u, 100u}) {
        SCOPED_TRACE("bank of " + std::to_string(n));
        std::mt19937 rng(static_cast<unsigned>(n));
        quarvel::FilterBank bank(n);
        std::vector<quarvel::Filter> filters(n);
        for (std::size_t i = 0; i < n; ++i) {
            filters[i].beta = 0.01f + 0.05f * static_cast<float>(i % 7);
            filters[i].period = 1.0f / (100.0f + 37.0f * static_cast<float>(i % 5));
            bank.setBeta(i, filters[i].beta);
            bank.setPeriod(i, filters[i].period);
        }
        std::vector<float> rows(9 * n);
        for (int t = 0; t < 400; ++t) {
            const bool nine = t % 3 != 2;
            const int width = nine ? 9 : 6;
            std::vector<float> packed(static_cast<std::size_t>(width) * n);
            for (std::size_t i = 0; i < n; ++i) {
                reading(rng, &rows[9 * i]);
                for (int c = 0; c < width; ++c) {
                    packed[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)] =
                        rows[9 * i + static_cast<std::size_t>(c)];
                }
                const float* r = &rows[9 * i];
                if (nine) {
                    filters[i].update(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
                } else {
                    filters[i].updateIMU(r[0], r[1], r[2], r[3], r[4], r[5]);
                }
            }
            if (t % 4 == 1) {
                // One array per channel, written into the bank's own input.
                for (int c = 0; c < width; ++c) {
                    for (std::size_t i = 0; i < n; ++i) {
                        bank.input(c)[i] = rows[9 * i + static_cast<std::size_t>(c)];
                    }
                }
                bank.updateInput(width);
            } else if (t % 4 == 3) {
                const std::size_t stride = n + 5, last = static_cast<std::size_t>(width) - 1;
                std::vector<float> mine(last * stride + n, NAN);
                for (std::size_t c = 0; c <= last; ++c) {
                    for (std::size_t i = 0; i < n; ++i) {
                        mine[c * stride + i] = rows[9 * i + c];
                    }
                }
                bank.updateChannels(mine.data(), stride, width);
            } else if (nine) {
                bank.update(packed.data());
            } else {
                bank.updateIMU(packed.data());
            }
            for (std::size_t i = 0; i < n; ++i) {
                const quarvel::Quaternion a = bank.q(i), b = filters[i].q;
                ASSERT_TRUE(bits(a.q0) == bits(b.q0) && bits(a.q1) == bits(b.q1)
                            && bits(a.q2) == bits(b.q2) && bits(a.q3) == bits(b.q3))
                    << "lane " << i << " step " << t;
            }
        }
    }
}

TEST_P(BankBits, ATimeSeriesInOneCall) {
    constexpr std::size_t n = 13, steps = 300;
    std::mt19937 rng(7);
    std::vector<float> series(steps * n * 9);
    for (std::size_t k = 0; k < steps * n; ++k) {
        reading(rng, &series[9 * k]);
    }
    quarvel::FilterBank bank(n, 0.2f, 0.005f);
    std::vector<float> out(steps * n * 4);
    bank.process(series.data(), steps, 9, out.data());
    for (std::size_t i = 0; i < n; ++i) {
        quarvel::Filter f{quarvel::Quaternion{}, 0.2f, 0.005f};
        for (std::size_t t = 0; t < steps; ++t) {
            const float* r = &series[9 * (t * n + i)];
            f.update(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
            const float* q = &out[4 * (t * n + i)];
            ASSERT_EQ(bits(q[0]), bits(f.q.q0)) << i << " " << t;
            ASSERT_EQ(bits(q[1]), bits(f.q.q1)) << i << " " << t;
            ASSERT_EQ(bits(q[2]), bits(f.q.q2)) << i << " " << t;
            ASSERT_EQ(bits(q[3]), bits(f.q.q3)) << i << " " << t;
        }
    }
}

// processSeries from each layout it takes: rows of three floats, the same as doubles, a reading
// shared by every filter, a strided float view (a value at a time), and a shared gyroscope
// beside rows of floats (the way taken for shared readings is then not), six- and nine-axis,
// over sizes around a vector's and on both sides of the widths where rows are moved a block of
// samples first (over 512 lanes of sensors); every lane against a Filter fed the same floats.
TEST_P(BankBits, ASeriesFromEachLayout) {
    constexpr std::size_t steps =
        300; // more than one of processSeries' blocks for 32 filters or more
    enum Layout { floats, doubles, shared, strided, mixed };
    for (const std::size_t n : {1u, 7u, 8u, 9u, 16u, 17u, 32u, 33u, 64u, 200u, 257u}) {
        for (const Layout layout : {floats, doubles, shared, strided, mixed}) {
            for (const bool nine : {false, true}) {
                SCOPED_TRACE("bank of " + std::to_string(n) + ", layout " + std::to_string(layout)
                             + (nine ? ", nine-axis" : ", six-axis"));
                std::mt19937 rng(static_cast<unsigned>(n * 8 + layout * 2 + nine));
                // Whether sensor s has one reading per sample for every filter.
                const auto isShared = [&](std::size_t s) {
                    return layout == shared || (layout == mixed && s == 0);
                };
                // Sensor s, sample t, lane i, axis a: the float at values[s][(t * n + i) * 3 + a],
                // or at values[s][t * 3 + a] when shared.
                std::vector<std::vector<float>> values = readingsBySensor(rng, steps * n);
                std::vector<std::vector<double>> wide(3);
                std::vector<std::vector<float>> spread(3);
                quarvel::SeriesInput in[3];
                for (std::size_t s = 0; s < 3; ++s) {
                    const std::size_t lanes = isShared(s) ? 1 : n;
                    const auto lane = static_cast<std::ptrdiff_t>(isShared(s) ? 0 : 3);
                    in[s] = {values[s].data(), static_cast<std::ptrdiff_t>(3 * lanes * 4), lane * 4,
                             4, false};
                    if (layout == doubles) {
                        // Doubles between floats: the bank rounds each as a float parameter
                        // would, and the filters below are fed those floats.
                        wide[s].resize(values[s].size());
                        for (std::size_t k = 0; k < values[s].size(); ++k) {
                            wide[s][k] = static_cast<double>(values[s][k]) * (1.0 + 0x1p-30);
                            values[s][k] = static_cast<float>(wide[s][k]);
                        }
                        in[s] = {wide[s].data(), static_cast<std::ptrdiff_t>(3 * lanes * 8), 24, 8,
                                 true};
                    } else if (layout == strided) { // every other float, lanes reversed
                        spread[s].assign(2 * values[s].size(), NAN);
                        for (std::size_t t = 0; t < steps; ++t) {
                            for (std::size_t i = 0; i < n; ++i) {
                                for (std::size_t a = 0; a < 3; ++a) {
                                    spread[s][2 * ((t * n + (n - 1 - i)) * 3 + a)] =
                                        values[s][(t * n + i) * 3 + a];
                                }
                            }
                        }
                        in[s] = {spread[s].data() + 2 * 3 * (n - 1),
                                 static_cast<std::ptrdiff_t>(2 * 3 * n * 4), -24, 8, false};
                    }
                }
                quarvel::FilterBank bank(n, 0.2f, 0.005f);
                std::vector<quarvel::Filter> filters(n);
                for (std::size_t i = 0; i < n; ++i) {
                    filters[i] = quarvel::Filter{quarvel::Quaternion{},
                                                 0.05f * static_cast<float>(i + 1), 0.005f};
                    bank.setBeta(i, filters[i].beta);
                }
                std::vector<float> out(steps * n * 4);
                bank.processSeries(in[0], in[1], nine ? &in[2] : nullptr, steps, out.data());
                for (std::size_t t = 0; t < steps; ++t) {
                    for (std::size_t i = 0; i < n; ++i) {
                        auto v = [&](std::size_t s, std::size_t a) {
                            return values[s][(isShared(s) ? t : t * n + i) * 3 + a];
                        };
                        quarvel::Filter& f = filters[i];
                        if (nine) {
                            f.update(v(0, 0), v(0, 1), v(0, 2), v(1, 0), v(1, 1), v(1, 2), v(2, 0),
                                     v(2, 1), v(2, 2));
                        } else {
                            f.updateIMU(v(0, 0), v(0, 1), v(0, 2), v(1, 0), v(1, 1), v(1, 2));
                        }
                        const float* q = &out[4 * (t * n + i)];
                        const float want[4] = {f.q.q0, f.q.q1, f.q.q2, f.q.q3};
                        for (int c = 0; c < 4; ++c) {
                            ASSERT_EQ(bits(q[c]), bits(want[c])) << "lane " << i << " step " << t;
                        }
                    }
                }
            }
        }
    }
}

// Readings shared by every filter, which the kernels broadcast where they read them: mostly
// ordinary motion (the usual path, pass by pass) with a sample of every kind each eighth step,
// gains, periods and starting orientations of their own in each lane, floats and doubles, at
// every size from 1 to 64 filters and at 200 and 257; the larger banks also in two lane ranges
// (0-31 and the rest), one call each.
TEST_P(BankBits, SharedReadingsGiveEveryLaneTheFiltersBits) {
    constexpr std::size_t steps = 80;
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 64; ++n) {
        sizes.push_back(n);
    }
    sizes.push_back(200);
    sizes.push_back(257);
    for (const std::size_t n : sizes) {
        for (const bool nine : {false, true}) {
            for (const bool wide : {false, true}) {
                SCOPED_TRACE("bank of " + std::to_string(n) + (nine ? ", nine-axis" : ", six-axis")
                             + (wide ? ", doubles" : ", floats"));
                std::mt19937 rng(static_cast<unsigned>(4 * n + 2 * nine + wide));
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                // Sample t's reading: values[t * 9 + c].
                std::vector<float> values(steps * 9);
                for (std::size_t t = 0; t < steps; ++t) {
                    float* r = &values[9 * t];
                    if (t % 8 == 7) {
                        reading(rng, r);
                    } else {
                        const float g[9] = {3.0f * u(rng),  3.0f * u(rng), 3.0f * u(rng),
                                            u(rng),         u(rng),        9.8f + u(rng),
                                            20.0f * u(rng), 5.0f * u(rng), -40.0f + u(rng)};
                        std::copy(g, g + 9, r);
                    }
                }
                // Doubles between floats when read as doubles, each rounded as a float
                // parameter would; the filters are fed those floats.
                std::vector<double> doubles(values.begin(), values.end());
                for (std::size_t k = 0; wide && k < values.size(); ++k) {
                    doubles[k] = static_cast<double>(values[k]) * (1.0 + 0x1p-30);
                    values[k] = static_cast<float>(doubles[k]);
                }
                const auto in = [&](std::size_t s) {
                    return wide ? quarvel::SeriesInput{&doubles[3 * s], 72, 0, 8, true}
                                : quarvel::SeriesInput{&values[3 * s], 36, 0, 4, false};
                };
                const quarvel::SeriesInput gyr = in(0), acc = in(1), mag = in(2);
                quarvel::FilterBank bank(n);
                std::vector<quarvel::Filter> filters(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const float a = 0.1f * u(rng), b = 0.1f * u(rng), c = 0.1f * u(rng);
                    const float s = 1.0f / std::sqrt(1.0f + a * a + b * b + c * c);
                    filters[i] =
                        quarvel::Filter{quarvel::Quaternion{s, a * s, b * s, c * s},
                                        0.01f + 0.02f * static_cast<float>(i % 11),
                                        1.0f / (100.0f + 13.0f * static_cast<float>(i % 7))};
                    bank.setQ(i, filters[i].q);
                    bank.setBeta(i, filters[i].beta);
                    bank.setPeriod(i, filters[i].period);
                }
                std::vector<float> out(steps * n * 4, NAN);
                const quarvel::SeriesInput* field = nine ? &mag : nullptr;
                if (n > 64) {
                    bank.processSeries(gyr, acc, field, steps, out.data(), 0, 32);
                    bank.processSeries(gyr, acc, field, steps, out.data(), 32, n);
                } else {
                    bank.processSeries(gyr, acc, field, steps, out.data());
                }
                for (std::size_t t = 0; t < steps; ++t) {
                    const float* r = &values[9 * t];
                    for (std::size_t i = 0; i < n; ++i) {
                        quarvel::Filter& f = filters[i];
                        if (nine) {
                            f.update(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
                        } else {
                            f.updateIMU(r[0], r[1], r[2], r[3], r[4], r[5]);
                        }
                        const float* q = &out[4 * (t * n + i)];
                        const float want[4] = {f.q.q0, f.q.q1, f.q.q2, f.q.q3};
                        for (int c = 0; c < 4; ++c) {
                            ASSERT_EQ(bits(q[c]), bits(want[c])) << "lane " << i << " step " << t;
                        }
                    }
                }
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(bits(bank.q(i).q0), bits(filters[i].q.q0)) << "lane " << i;
                }
            }
        }
    }
}

// processSeries on ranges of lanes, each on a thread of its own at the same time, against one
// call for the whole bank: the same bits in every lane and step (readings of every kind, so
// that groups take the general path in some ranges and not others). A range that does not start
// on a block of lanes, or starts past the bank, does nothing.
TEST_P(BankBits, LaneRangesOnThreadsGiveTheWholeBanksBits) {
    constexpr std::size_t steps = 120, block = quarvel::FilterBank::laneBlock;
    for (const std::size_t n : {33u, 70u, 128u}) {
        for (const bool nine : {false, true}) {
            SCOPED_TRACE("bank of " + std::to_string(n) + (nine ? ", nine-axis" : ", six-axis"));
            std::mt19937 rng(static_cast<unsigned>(n + nine));
            const std::vector<std::vector<float>> values = readingsBySensor(rng, steps * n);
            quarvel::SeriesInput in[3];
            for (std::size_t s = 0; s < 3; ++s) {
                in[s] = {values[s].data(), static_cast<std::ptrdiff_t>(n * 12), 12, 4, false};
            }
            const quarvel::SeriesInput* mag = nine ? &in[2] : nullptr;
            quarvel::FilterBank whole(n, 0.2f, 0.005f), parts(n, 0.2f, 0.005f);
            for (std::size_t i = 0; i < n; ++i) {
                whole.setBeta(i, 0.01f * static_cast<float>(i + 1));
                parts.setBeta(i, 0.01f * static_cast<float>(i + 1));
            }
            std::vector<float> want(steps * n * 4), got(steps * n * 4, NAN);
            whole.processSeries(in[0], in[1], mag, steps, want.data());
            parts.processSeries(in[0], in[1], mag, steps, got.data(), block / 2, n);
            parts.processSeries(in[0], in[1], mag, steps, got.data(), n + block - n % block, n);
            ASSERT_TRUE(std::isnan(got[0]) && std::isnan(got.back()));
            std::vector<std::thread> threads;
            for (std::size_t first = 0; first < n; first += block) {
                threads.emplace_back([&, first] {
                    parts.processSeries(in[0], in[1], mag, steps, got.data(), first, block);
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(bits(got[k]), bits(want[k]))
                    << "lane " << k / 4 % n << " step " << k / 4 / n;
            }
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(bits(parts.q(i).q0), bits(whole.q(i).q0)) << i;
            }
        }
    }
}

std::string isaName(const ::testing::TestParamInfo<BankIsa>& info) {
    return quarvel::bankIsaName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Isa, BankBits,
                         ::testing::Values(BankIsa::scalar, BankIsa::sse2, BankIsa::avx2,
                                           BankIsa::avx512, BankIsa::neon),
                         isaName);

TEST(Bank, DispatchPicksTheWidestAndCanBeSet) {
    const auto isas = quarvel::supportedBankIsas();
    ASSERT_FALSE(isas.empty());
    EXPECT_EQ(isas.front(), BankIsa::scalar);
    EXPECT_EQ(quarvel::bankIsa(), isas.back());
    EXPECT_TRUE(quarvel::setBankIsa(BankIsa::scalar));
    EXPECT_EQ(quarvel::bankIsa(), BankIsa::scalar);
    quarvel::setBankIsa(isas.back());
}

} // namespace
