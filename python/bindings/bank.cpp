// FilterBank: many filters in SIMD lanes.
#include "common.h"

#include "QuarvelAHRSBank.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quarvel::bind {

namespace {

// A (T, N, 3) array, or (T, 3) shared by all N filters, as the bank reads it.
// A float32 (steps, n, 4) array on a 64-byte boundary, where the bank can stream its rows:
// a view into a NumPy array 16 floats longer (NumPy's own allocation, as any output's).
py::array_t<float> alignedFloats(py::ssize_t steps, py::ssize_t n) {
    // The 16 spare floats leave room to skip up to 15 at the front, the most it can take to reach
    // a multiple of 64 bytes.
    py::array_t<float> whole(steps * n * 4 + 16);
    float* data = whole.mutable_data();
    // past counts the floats between the last 64-byte boundary and the data. At 16 bytes beyond a
    // boundary it is 4, so the view starts (16 - 4) % 16 = 12 floats, or 48 bytes, further on. The
    // outer % 16 gives 0 rather than 16 when the data is aligned already.
    const auto past = reinterpret_cast<std::uintptr_t>(data) % 64 / sizeof(float);
    // Passing whole as the base makes this a view that keeps the allocation alive. Without a base
    // pybind11 would copy the data into a new array and the alignment would be lost.
    return py::array_t<float>({steps, n, py::ssize_t{4}}, data + (16 - past) % 16, whole);
}

// One input of process after its shape check. input holds a raw pointer and byte strides into
// array, so a Series has to outlive the call that reads it.
struct Series {
    py::array array; // kept alive while the bank reads it
    quarvel::SeriesInput input;
    py::ssize_t steps = 0;
};

// Checks the shape, then describes the array by pointer and strides. A steps of -1 accepts any
// length: process reads gyr that way first, then passes its length for acc and mag so that all
// cover the same samples.
Series series(py::handle obj, const char* name, py::ssize_t n, py::ssize_t steps = -1) {
    Series s;
    s.array = realArray(obj, name);
    const py::array& a = s.array;
    const std::string want = "(T, " + std::to_string(n) + ", 3) or (T, 3)";
    // The number of dimensions decides between the two forms, so with N = 3 a (3, 3) array is
    // still three samples shared by all filters.
    const bool ok =
        (a.ndim() == 3 && a.shape(1) == n && a.shape(2) == 3) || (a.ndim() == 2 && a.shape(1) == 3);
    if (!ok) {
        throw py::value_error(std::string(name) + " must have shape " + want + ", got "
                              + shapeText(a));
    }
    s.steps = a.shape(0);
    // The test is >= 0 because an empty gyr (T = 0) is a real length too: acc and mag must then be
    // empty as well.
    if (steps >= 0 && s.steps != steps) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(steps)
                              + " samples like gyr, got " + shapeText(a));
    }
    const bool shared = a.ndim() == 2;
    // Strides are in bytes, as NumPy keeps them. For N = 5 in contiguous float32, a (100, 5, 3)
    // array gives sample, filter and axis strides of 60, 12 and 4, and a (100, 3) array gives 12,
    // 0 and 4. The filter stride of 0 is what makes every filter read the same row.
    s.input.data = a.data();
    s.input.isDouble = a.itemsize() == 8;
    s.input.sampleStride = a.strides(0);
    s.input.filterStride = shared ? 0 : a.strides(1);
    s.input.axisStride = a.strides(a.ndim() - 1);
    return s;
}

// The readings of a calibrated bank, calibrated: (T, N, 3) float32 copies, one row per filter.
struct Calibrated3 {
    // Owns the memory that gyr, acc and mag point into. Moving a Calibrated3 keeps that buffer and
    // so the pointers; a copy's pointers would still lead into the original.
    std::vector<float> values;
    quarvel::SeriesInput gyr, acc, mag;
};

// Copies each reading to float and calibrates the copy in place, so the caller's arrays stay as
// they were. A series shared by all filters is expanded here to one row per filter.
Calibrated3 calibrated(const quarvel::Calibration& cal, const Series& g, const Series& a,
                       const Series* m, py::ssize_t n) {
    const auto at = [](const quarvel::SeriesInput& s, py::ssize_t t, py::ssize_t i, int c) {
        const char* p = static_cast<const char*>(s.data) + t * s.sampleStride + i * s.filterStride
                        + c * s.axisStride;
        return element(p, s.isDouble);
    };
    // values holds three blocks of rows * 3 floats: gyr, acc, mag. With T = 100 and N = 5, rows is
    // 500, acc starts at float 1500, mag at 3000, and the total is 4500. The mag block exists,
    // filled with zeros, even when there is no mag.
    const auto rows = static_cast<std::size_t>(g.steps * n);
    Calibrated3 out;
    out.values.resize(rows * 9);
    float* gv = out.values.data();
    float* av = gv + rows * 3;
    float* mv = av + rows * 3;
    for (py::ssize_t t = 0; t < g.steps; ++t) {
        // Samples outside and filters inside is the order that the strides in layout describe; the
        // three pointers advance one row of three per filter.
        for (py::ssize_t i = 0; i < n; ++i, gv += 3, av += 3, mv += 3) {
            for (int c = 0; c < 3; ++c) {
                gv[c] = at(g.input, t, i, c);
                av[c] = at(a.input, t, i, c);
                mv[c] = m ? at(m->input, t, i, c) : 0.0f;
            }
            quarvel::applyCalibration(cal, gv, av, m ? mv : nullptr);
        }
    }
    // The copies are contiguous whatever the caller's layout was: 4 bytes per axis, 12 per filter,
    // 12 * N per sample.
    const auto layout = [n](const float* data) {
        quarvel::SeriesInput s;
        s.data = data;
        s.axisStride = sizeof(float);
        s.filterStride = 3 * sizeof(float);
        s.sampleStride = static_cast<std::ptrdiff_t>(n * 3 * py::ssize_t{sizeof(float)});
        return s;
    };
    // The block starts are worked out from values again, because gv, av and mv now stand at the
    // ends of their blocks.
    out.gyr = layout(out.values.data());
    out.acc = layout(out.values.data() + rows * 3);
    out.mag = layout(out.values.data() + rows * 6);
    return out;
}

// The processors this process may run on.
std::size_t usableCpus() {
#if defined(__linux__)
    cpu_set_t set;
    // The affinity mask counts only the processors this process is allowed, which can be fewer
    // than the machine has. If the call fails, the count below is used instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
#endif
    // hardware_concurrency may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

// How many threads process runs on: the caller's count, or by default one per block of 32
// filters (with a reading per filter, memory binds, and more threads keep more of it moving)
// up to the usable processors and 8, and one per 2^17 filter updates (a tenth of a millisecond
// or more each, against some 20 us to start a thread); never more than the bank's lane blocks.
std::size_t threadCount(const py::object& threads, std::size_t n, std::size_t steps) {
    // Rounded up, so a partly filled last block counts as one.
    const std::size_t blocks =
        (n + quarvel::FilterBank::laneBlock - 1) / quarvel::FilterBank::laneBlock;
    std::size_t count = 0;
    if (threads.is_none()) {
        // The product is taken before the shift: 256 filters over 10000 samples are 2560000
        // updates, and >> 17 gives 19, so the processors or the limit of 8 decide. Below 131072
        // updates this is 0, which the return raises to 1.
        count = std::min<std::size_t>({usableCpus(), 8, n * steps >> 17});
    } else {
        // bool is a subclass of int in Python, so True would otherwise pass as one thread.
        if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
            throw py::type_error("threads must be an int or None, got " + describe(threads));
        }
        const auto want = threads.cast<long long>();
        if (want < 1) {
            throw py::value_error("threads must be at least 1, got " + std::to_string(want));
        }
        // Bounded before the conversion to size_t; the number of blocks usually cuts it further
        // below.
        count = static_cast<std::size_t>(std::min<long long>(want, 1 << 16));
    }
    return std::max<std::size_t>(1, std::min(count, blocks));
}

// The series through the bank on `threads` threads, each a range of whole lane blocks; the lanes
// are independent, so the bits do not depend on the count.
void processOnThreads(quarvel::FilterBank& bank, const quarvel::SeriesInput& gyr,
                      const quarvel::SeriesInput& acc, const quarvel::SeriesInput* mag,
                      std::size_t steps, float* out, std::size_t threads) {
    const std::size_t block = quarvel::FilterBank::laneBlock;
    const std::size_t blocks = (bank.size() + block - 1) / block;
    // One slot per range, so the threads record failures without a lock.
    std::vector<std::exception_ptr> failed(threads);
    const auto part = [&](std::size_t k) {
        // Evaluated left to right in integers, so each range ends where the next begins, on a
        // block boundary. Five blocks of 32 on two threads give 0 to 64 and 64 to 160. As blocks
        // is rounded up, the last end can exceed bank.size(). No range is empty as long as threads
        // is at most blocks, which threadCount ensures.
        const std::size_t first = blocks * k / threads * block,
                          last = blocks * (k + 1) / threads * block;
        // An exception that left a std::thread's function would end the process, so it is stored
        // and rethrown on the calling thread.
        try {
            bank.processSeries(gyr, acc, mag, steps, out, first, last - first);
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    if (threads == 1) {
        part(0);
    } else {
        // Every range on a thread of its own while this one waits: a range kept here would
        // share its processor with a new thread that the scheduler started beside it.
        std::vector<std::thread> pool;
        for (std::size_t k = 0; k < threads; ++k) {
            pool.emplace_back(part, k);
        }
        // All threads are joined before failed is read, and before the buffers they use can go
        // away.
        for (std::thread& t : pool) {
            t.join();
        }
    }
    // If several ranges failed, the one with the lowest index is reported.
    for (const std::exception_ptr& e : failed) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

// One log of process_many: its readings and where its quaternions go.
struct Log {
    // mag is filled only for nine-axis logs. out points to steps * 4 floats inside an array that
    // process_many keeps in its result list.
    Rows gyr, acc, mag;
    py::ssize_t steps = 0;
    float beta = 0.0f;
    float* out = nullptr;
};

// Logs of different lengths through banks: the lanes ordered longest first, so that those
// still running are always the first ones; when logs end, the rest go on in a smaller bank
// from where they stood. Readings are gathered into rows a block of samples at a time.
void runLogs(std::vector<Log>& logs, float period, bool nine) {
    // order maps a lane to its log. Only the indices are sorted, so logs and the results keep the
    // caller's order.
    std::vector<std::size_t> order(logs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return logs[x].steps > logs[y].steps; });
    const std::size_t width = nine ? 9 : 6;
    constexpr py::ssize_t block = 256;
    std::vector<float> rows, quaternions;
    std::vector<quarvel::Quaternion> carried;
    std::size_t active = order.size();
    py::ssize_t t = 0;
    // Empty logs sort last and are dropped before the first bank is built; if all are empty,
    // nothing runs.
    while (active > 0 && logs[order[active - 1]].steps == 0) {
        --active;
    }
    // Each pass runs one bank up to the end of its shortest log. Lengths 300, 700 and 300 give
    // three lanes for samples 0 to 300, then one lane for 300 to 700.
    while (active > 0) {
        quarvel::FilterBank bank(active, 0.1f, period);
        for (std::size_t k = 0; k < active; ++k) {
            // Replaces the 0.1 that the bank was constructed with. carried is empty on the first
            // pass, so the filters then keep the quaternion a new bank gives them.
            bank.setBeta(k, logs[order[k]].beta);
            if (k < carried.size()) {
                bank.setQ(k, carried[k]);
            }
        }
        const py::ssize_t end = logs[order[active - 1]].steps;
        rows.resize(static_cast<std::size_t>(block) * active * width);
        quaternions.resize(static_cast<std::size_t>(block) * active * 4);
        // t runs on across banks, and count is set inside the body before t += count uses it. A
        // stretch of 300 samples is processed as 256 and 44, so t stops exactly at end.
        for (py::ssize_t count = 0; t < end; t += count) {
            count = std::min(block, end - t);
            for (py::ssize_t s = 0; s < count; ++s) {
                for (std::size_t k = 0; k < active; ++k) {
                    const Log& log = logs[order[k]];
                    // Rows go sample by sample, lane by lane within a sample: gyr in floats 0 to
                    // 2, acc in 3 to 5 and, with nine axes, mag in 6 to 8.
                    float* r = &rows[(static_cast<std::size_t>(s) * active + k) * width];
                    for (py::ssize_t c = 0; c < 3; ++c) {
                        r[c] = log.gyr(t + s, c);
                        r[3 + c] = log.acc(t + s, c);
                        if (nine) {
                            r[6 + c] = log.mag(t + s, c);
                        }
                    }
                }
            }
            bank.process(rows.data(), static_cast<std::size_t>(count), static_cast<int>(width),
                         quaternions.data());
            // The quaternions come back interleaved by lane; this puts each lane's into its own
            // log's array at the same sample index.
            for (std::size_t k = 0; k < active; ++k) {
                const Log& log = logs[order[k]];
                for (py::ssize_t s = 0; s < count; ++s) {
                    std::copy_n(&quaternions[(static_cast<std::size_t>(s) * active + k) * 4], 4,
                                log.out + (t + s) * 4);
                }
            }
        }
        // The lanes that go on are a prefix of these, so lane k of the next bank takes carried[k];
        // the entries past its size are ignored.
        carried.resize(active);
        for (std::size_t k = 0; k < active; ++k) {
            carried[k] = bank.q(k);
        }
        // Drops every log that ends at t, so ties leave together and the next end lies beyond t.
        while (active > 0 && logs[order[active - 1]].steps <= t) {
            --active;
        }
    }
}

} // namespace

void bindBank(py::module_& mod) {
    py::class_<PyBank>(mod, "FilterBank",
                       R"(N independent filters updated together, in SIMD lanes.

FilterBank(betas, rate=None, *, period=None, calibration=None, mounting=None, mag_axes=None):
betas is a sequence of N gains (one filter each); rate in Hz (default 512) or period in seconds,
shared; calibration, mounting and mag_axes as for Filter, shared. Every filter gives exactly the bits of a
Filter with its gain fed the same readings. The instruction set is chosen when first used
(quarvel.bank_isa() tells which).)")
        .def(py::init([](const py::object& betas, const OptionalNumber& rate,
                         const OptionalNumber& period, const py::object& calibration,
                         const py::object& mounting, const py::object& magAxes) {
                 py::array b = realArray(betas, "betas");
                 if (b.ndim() != 1 || b.shape(0) == 0) {
                     throw py::value_error("betas must have shape (N,) with N > 0, got "
                                           + shapeText(b));
                 }
                 // Rows reads two-dimensional data, so the gains become a column of N rows.
                 const Rows r(b.reshape({b.shape(0), py::ssize_t{1}}));
                 PyBank bank(quarvel::FilterBank(static_cast<std::size_t>(b.shape(0)), 0.1f,
                                                 periodFrom(rate, period)),
                             calibrationFrom(calibration, mounting, magAxes));
                 // The 0.1 given to the constructor is only a start value; each filter gets its
                 // own gain here.
                 for (py::ssize_t i = 0; i < b.shape(0); ++i) {
                     bank.setBeta(static_cast<std::size_t>(i),
                                  finiteFloat(static_cast<double>(r(i, 0)), "betas", false));
                 }
                 return bank;
             }),
             "betas"_a, "rate"_a = py::none(), py::kw_only(), "period"_a = py::none(),
             "calibration"_a = py::none(), "mounting"_a = py::none(), "mag_axes"_a = py::none())
        .def_property(
            "calibration", [](const PyBank& b) { return calibrationObject(b.calibration); },
            [](PyBank& b, const py::object& c) {
                // Assigning None removes the calibration, as calibrationFrom returns an empty
                // optional when all its arguments are None.
                b.calibration = calibrationFrom(c, py::none(), py::none());
            },
            "The Calibration applied to every filter's readings first (a copy), or None.")
        .def_property_readonly(
            "size", [](const PyBank& b) { return b.size(); }, "Number of filters, N.")
        .def_property_readonly(
            "betas",
            [](const PyBank& b) {
                py::array_t<float> out = floats({static_cast<py::ssize_t>(b.size())});
                for (std::size_t i = 0; i < b.size(); ++i)
                    out.mutable_data()[i] = b.beta(i);
                return out;
            },
            "The gains, shape (N,).")
        .def_property(
            "q",
            [](const PyBank& b) {
                py::array_t<float> out = floats({static_cast<py::ssize_t>(b.size()), 4});
                for (std::size_t i = 0; i < b.size(); ++i)
                    store(out.mutable_data() + 4 * i, b.q(i));
                return out;
            },
            [](PyBank& b, const py::object& q) {
                bool single = false;
                const Rows r = vectorOrRows(q, "q", 4, single);
                if (!single && r.count() != static_cast<py::ssize_t>(b.size())) {
                    throw py::value_error("q must have shape (4,) or (" + std::to_string(b.size())
                                          + ", 4), got (" + std::to_string(r.count()) + ", 4)");
                }
                for (std::size_t i = 0; i < b.size(); ++i) {
                    // A single quaternion is read from row 0 for every filter.
                    const auto k = single ? 0 : static_cast<py::ssize_t>(i);
                    b.setQ(i, quaternionAt(r, k));
                }
            },
            "The quaternions, shape (N, 4); assign (4,) or (N, 4).")
        .def(
            "process",
            [](PyBank& b, const py::object& gyr, const py::object& acc, const py::object& mag,
               const py::object& threads) {
                const auto n = static_cast<py::ssize_t>(b.size());

                // gyr comes first because its length is the one acc and mag are checked against.
                const Series g = series(gyr, "gyr", n);
                const Series a = series(acc, "acc", n, g.steps);
                Series m;
                if (!mag.is_none()) {
                    m = series(mag, "mag", n, g.steps);
                }
                const std::size_t workers =
                    threadCount(threads, b.size(), static_cast<std::size_t>(g.steps));
                py::array_t<float> out = alignedFloats(g.steps, n);
                float* o = out.mutable_data();
                {
                    // Shapes are checked and the output is allocated before this point, since
                    // Python objects must not be touched without the GIL. g, a and m are declared
                    // outside the block, so their arrays are released only after the GIL is held
                    // again, also when an exception passes through.
                    py::gil_scoped_release unlocked;
                    Calibrated3 c;
                    // c lives until the threads are done, because they read from its buffer.
                    // Without a calibration the bank reads the input arrays directly.
                    if (b.calibration) {
                        c = calibrated(*b.calibration, g, a, mag.is_none() ? nullptr : &m, n);
                    }
                    const bool cal = b.calibration.has_value();
                    processOnThreads(b, cal ? c.gyr : g.input, cal ? c.acc : a.input,
                                     mag.is_none() ? nullptr : (cal ? &c.mag : &m.input),
                                     static_cast<std::size_t>(g.steps), o, workers);
                }
                return out;
            },
            "gyr"_a, "acc"_a, "mag"_a = py::none(), py::kw_only(), "threads"_a = py::none(),
            R"(Run every filter over T samples; returns the quaternions after each, (T, N, 4).

gyr, acc, mag: (T, N, 3) arrays, one reading per filter, or (T, 3) shared by all (a gain sweep
over one log). mag=None runs the six-axis update. float64 is rounded to float32 per value. The
whole series runs in one call without the GIL; float32 or float64 arrays whose rows of three are
contiguous (C order) are moved a vector at a time, other layouts a value at a time. The
calibration, when set, is applied to every filter's readings first (into a copy).
threads: how many threads share the filters, each a range of whole blocks of 32; None (the
default) takes one per block, at most the processors this process may use, 8, and one per
2^17 filter updates (T * N), so short calls stay on one. The result is the same bits whatever
the count.)");

    mod.def(
        "process_many",
        [](const py::sequence& items, const py::object& betas, const OptionalNumber& rate,
           const OptionalNumber& period) {
            const float dt = periodFrom(rate, period);
            const auto count = static_cast<py::ssize_t>(py::len(items));
            py::array gains = realArray(betas, "betas");
            // Only a scalar counts as one gain for all logs; an array of shape (1,) is accepted
            // only with exactly one log.
            if (gains.ndim() > 1 || (gains.ndim() == 1 && gains.shape(0) != count)) {
                throw py::value_error("betas must be one gain or one per log ("
                                      + std::to_string(count) + ",), got " + shapeText(gains));
            }
            const Rows gain(
                gains.reshape({gains.ndim() == 0 ? py::ssize_t{1} : count, py::ssize_t{1}}));
            std::vector<Log> logs(static_cast<std::size_t>(count));
            py::list results;
            bool nine = false;
            for (py::ssize_t i = 0; i < count; ++i) {
                const py::object item = items[static_cast<std::size_t>(i)];
                const std::string at = "logs[" + std::to_string(i) + "]";
                const bool tuple =
                    py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item);
                // Anything but a tuple or list gets size 0 and so falls into the type error below,
                // even an array of length 2 or 3.
                const auto size = tuple ? py::len(item) : 0;
                if (size != 2 && size != 3) {
                    throw py::type_error(at + " must be a tuple (gyr, acc) or (gyr, acc, mag), got "
                                         + describe(item));
                }
                // The first log decides between six and nine axes for all, because runLogs uses
                // one row width for the whole bank.
                if (i == 0) {
                    nine = size == 3;
                } else if (nine != (size == 3)) {
                    throw py::value_error(at + " has " + std::to_string(size)
                                          + " arrays: give every log a mag or none");
                }
                const py::sequence parts = item.cast<py::sequence>();
                // logs already has its full size, so this reference stays valid while the entry is
                // filled.
                Log& log = logs[static_cast<std::size_t>(i)];
                const std::string gyrName = at + " gyr", accName = at + " acc",
                                  magName = at + " mag";
                log.gyr = matrix(parts[0], gyrName.c_str(), 3);
                log.acc = matrix(parts[1], accName.c_str(), 3, log.gyr.count(), gyrName.c_str());
                if (nine) {
                    log.mag =
                        matrix(parts[2], magName.c_str(), 3, log.gyr.count(), gyrName.c_str());
                }
                log.steps = log.gyr.count();
                log.beta = finiteFloat(static_cast<double>(gain(gains.ndim() == 0 ? 0 : i, 0)),
                                       "betas", false);
                py::array_t<float> out = floats({log.steps, 4});
                log.out = out.mutable_data();
                // The list holds the array that log.out points into, which keeps it alive while
                // runLogs writes, and puts results[i] beside logs[i].
                results.append(out);
            }
            {
                // runLogs works without the GIL, on the pointers and readings prepared above.
                py::gil_scoped_release unlocked;
                runLogs(logs, dt, nine);
            }
            return results;
        },
        "logs"_a, py::kw_only(), "betas"_a = 0.1, "rate"_a = py::none(), "period"_a = py::none(),
        R"(Run each log through its own filter, all of them together in a FilterBank.

logs: a sequence of (gyr, acc) or (gyr, acc, mag) tuples, all six-axis or all nine-axis, each
array (T_i, 3); the lengths may differ (a filter whose log has ended drops out). betas: one gain
or one per log; rate in Hz (default 512) or period in seconds, shared. Returns a list of (T_i, 4)
float32 arrays, each exactly what Filter(beta=b, rate=rate).process(*log) gives.)");

    mod.def(
        "bank_isa", [] { return std::string(quarvel::bankIsaName(quarvel::bankIsa())); },
        "The instruction set FilterBank uses: 'avx512', 'avx2', 'sse2', 'neon' or 'scalar'.");
}

} // namespace quarvel::bind
