// FilterBank: many filters in SIMD lanes.
#include "common.h"

#include "QuarvelAHRSBank.h"

namespace quarvel::bind {

namespace {

// A (T, N, 3) array, or (T, 3) shared by all N filters, as its reader.
struct Series {
    py::array array;
    bool shared = false;
    py::ssize_t steps = 0, n = 0;
    const char* base = nullptr;
    py::ssize_t strides[3] = {0, 0, 0};
    bool isDouble = false;
    float operator()(py::ssize_t t, py::ssize_t i, py::ssize_t c) const {
        return element(base + t * strides[0] + i * strides[1] + c * strides[2], isDouble);
    }
};

Series series(py::handle obj, const char* name, py::ssize_t n, py::ssize_t steps = -1) {
    Series s;
    s.array = realArray(obj, name);
    const py::array& a = s.array;
    const std::string want = "(T, " + std::to_string(n) + ", 3) or (T, 3)";
    const bool ok =
        (a.ndim() == 3 && a.shape(1) == n && a.shape(2) == 3) || (a.ndim() == 2 && a.shape(1) == 3);
    if (!ok) {
        throw py::value_error(std::string(name) + " must have shape " + want + ", got "
                              + shapeText(a));
    }
    s.shared = a.ndim() == 2;
    s.steps = a.shape(0);
    if (steps >= 0 && s.steps != steps) {
        throw py::value_error(std::string(name) + " must have " + std::to_string(steps)
                              + " samples like gyr, got " + shapeText(a));
    }
    s.base = static_cast<const char*>(a.data());
    s.isDouble = a.itemsize() == 8;
    s.strides[0] = a.strides(0);
    s.strides[1] = s.shared ? 0 : a.strides(1);
    s.strides[2] = a.strides(a.ndim() - 1);
    return s;
}

// The calibration applied to each filter's readings in the channel arrays.
void calibrateLanes(const quarvel::Calibration& cal, PyBank& b, py::ssize_t n, bool withMag) {
    for (py::ssize_t i = 0; i < n; ++i) {
        float v[9];
        for (int c = 0; c < 9; ++c) {
            v[c] = c < 6 || withMag ? b.input(c)[i] : 0.0f;
        }
        quarvel::applyCalibration(cal, v, v + 3, withMag ? v + 6 : nullptr);
        for (int c = 0; c < (withMag ? 9 : 6); ++c) {
            b.input(c)[i] = v[c];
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
                 const Rows r(b.reshape({b.shape(0), py::ssize_t{1}}));
                 PyBank bank(quarvel::FilterBank(static_cast<std::size_t>(b.shape(0)), 0.1f,
                                                 periodFrom(rate, period)),
                             calibrationFrom(calibration, mounting, magAxes));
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
                    const auto k = single ? 0 : static_cast<py::ssize_t>(i);
                    b.setQ(i, quaternionAt(r, k));
                }
            },
            "The quaternions, shape (N, 4); assign (4,) or (N, 4).")
        .def(
            "process",
            [](PyBank& b, const py::object& gyr, const py::object& acc, const py::object& mag) {
                const auto n = static_cast<py::ssize_t>(b.size());
                const Series g = series(gyr, "gyr", n);
                const Series a = series(acc, "acc", n, g.steps);
                Series m;
                if (!mag.is_none()) {
                    m = series(mag, "mag", n, g.steps);
                }
                const int channels = mag.is_none() ? 6 : 9;
                const py::ssize_t steps = g.steps;
                py::array_t<float> out = floats({steps, n, 4});
                float* o = out.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    // Straight into the bank's channel arrays: no rows, no transpose.
                    for (py::ssize_t t = 0; t < steps; ++t) {
                        for (int c = 0; c < 3; ++c) {
                            float* gc = b.input(c);
                            float* ac = b.input(3 + c);
                            float* mc = b.input(6 + c);
                            for (py::ssize_t i = 0; i < n; ++i) {
                                gc[i] = g(t, i, c);
                                ac[i] = a(t, i, c);
                                if (channels == 9)
                                    mc[i] = m(t, i, c);
                            }
                        }
                        if (b.calibration) {
                            calibrateLanes(*b.calibration, b, n, channels == 9);
                        }
                        b.updateInput(channels);
                        for (py::ssize_t i = 0; i < n; ++i) {
                            store(o + (t * n + i) * 4, b.q(static_cast<std::size_t>(i)));
                        }
                    }
                }
                return out;
            },
            "gyr"_a, "acc"_a, "mag"_a = py::none(),
            R"(Run every filter over T samples; returns the quaternions after each, (T, N, 4).

gyr, acc, mag: (T, N, 3) arrays, one reading per filter, or (T, 3) shared by all (a gain sweep
over one log). mag=None runs the six-axis update. float64 is rounded to float32 per value. The
calibration, when set, is applied to every filter's readings first.)");

    mod.def(
        "bank_isa", [] { return std::string(quarvel::bankIsaName(quarvel::bankIsa())); },
        "The instruction set FilterBank uses: 'avx512', 'avx2', 'sse2', 'neon' or 'scalar'.");
}

} // namespace quarvel::bind
