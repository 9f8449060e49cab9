// quarvel._core: the Python module. Every number comes from the C++ library; this file checks
// shapes and types, moves arrays in and out, and releases the GIL while the filter runs.
//
// Inputs may be float32 or float64 in any layout (strides, views, Fortran order); float64 values
// are rounded to float32 one by one, exactly as a C caller passing floats would. Other real types
// (integers, float16, a foreign byte order) are converted to float32 by NumPy first.
//
// This header holds what every binding shares: reading arrays and scalars, checking them, and the
// loop that runs a filter over a batch. Each of the other files binds one type.
#pragma once

#include "QuarvelAHRS.h"
#include "QuarvelAHRSBank.h"
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSRobust.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::bind {

namespace py = pybind11;
using namespace pybind11::literals;

inline std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

inline std::string describe(py::handle h) {
    return py::repr(h).cast<std::string>();
}

// One element of a native float32 or float64 array, as float (float64 rounded).
inline float element(const char* p, bool isDouble) {
    if (isDouble) {
        double d;
        std::memcpy(&d, p, sizeof d);
        return static_cast<float>(d);
    }
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// A 1-D or 2-D array of readings, read element by element through its strides.
class Rows {
public:
    Rows() = default;
    explicit Rows(py::array a) : array_(std::move(a)) {
        base_ = static_cast<const char*>(array_.data());
        isDouble_ = array_.itemsize() == 8;
        const bool matrix = array_.ndim() == 2;
        count_ = matrix ? array_.shape(0) : 1;
        rowStride_ = matrix ? array_.strides(0) : 0;
        colStride_ = array_.strides(matrix ? 1 : 0);
    }
    bool present() const { return base_ != nullptr; }
    py::ssize_t count() const { return count_; }
    float operator()(py::ssize_t row, py::ssize_t col) const {
        return element(base_ + row * rowStride_ + col * colStride_, isDouble_);
    }

private:
    py::array array_;
    const char* base_ = nullptr;
    bool isDouble_ = false;
    py::ssize_t count_ = 0, rowStride_ = 0, colStride_ = 0;
};

// obj as an ndarray of native float32 or float64, or a TypeError naming the argument.
inline py::array realArray(py::handle obj, const char* name) {
    py::array a = py::array::ensure(obj);
    if (!a || obj.is_none()) {
        throw py::type_error(std::string(name) + " must be an array of real numbers, got "
                             + describe(obj));
    }
    if (py::isinstance<py::array_t<float>>(a) || py::isinstance<py::array_t<double>>(a)) {
        return a;
    }
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(name) + " must hold real numbers, got dtype "
                             + py::str(a.dtype()).cast<std::string>());
    }
    return a.attr("astype")(py::dtype::of<float>());
}

// An (N, width) array; n >= 0 also requires N == n (the length of `like`).
inline Rows matrix(py::handle obj, const char* name, py::ssize_t width, py::ssize_t n = -1,
                   const char* like = nullptr) {
    py::array a = realArray(obj, name);
    if (a.ndim() != 2 || a.shape(1) != width) {
        throw py::value_error(std::string(name) + " must have shape (N, " + std::to_string(width)
                              + "), got " + shapeText(a));
    }
    if (n >= 0 && a.shape(0) != n) {
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(n) + ", "
                              + std::to_string(width) + ") like " + like + ", got " + shapeText(a));
    }
    return Rows(a);
}

// A (width,) array, or (N, width) when batches are allowed; `single` tells which it was.
inline Rows vectorOrRows(py::handle obj, const char* name, py::ssize_t width, bool& single,
                         py::ssize_t n = -1, const char* like = nullptr) {
    py::array a = realArray(obj, name);
    single = a.ndim() == 1;
    const bool ok = (a.ndim() == 1 || a.ndim() == 2) && a.shape(a.ndim() - 1) == width;
    if (!ok) {
        const std::string w = std::to_string(width);
        throw py::value_error(std::string(name) + " must have shape (" + w + ",) or (N, " + w
                              + "), got " + shapeText(a));
    }
    if (n >= 0 && (single ? 1 : a.shape(0)) != n) {
        throw py::value_error(std::string(name) + " must have the shape of " + like + ", got "
                              + shapeText(a));
    }
    return Rows(a);
}

// x as a number, or a short TypeError naming it (pybind11's own lists every signature).
inline double number(py::handle x, const char* name) {
    const bool text = PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr());
    const double d = text ? -1.0 : PyFloat_AsDouble(x.ptr());
    if (text || (d == -1.0 && PyErr_Occurred())) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a number, got " + describe(x));
    }
    return d;
}

// An argument that is None or a number: taken as an object, so that a wrong type gets the short
// TypeError of number() rather than pybind11's.
using OptionalNumber = py::object;

inline float finiteFloat(double x, const char* name, bool positive) {
    const float f = static_cast<float>(x);
    if (!std::isfinite(f) || (positive ? !(f > 0.0f) : f < 0.0f)) {
        throw py::value_error(std::string(name) + " must be finite and "
                              + (positive ? "positive" : "non-negative")
                              + " in single precision, got " + describe(py::float_(x)));
    }
    return f;
}

inline quarvel::Quaternion quaternion(py::handle obj, const char* name) {
    py::array a = realArray(obj, name);
    if (a.ndim() != 1 || a.shape(0) != 4) {
        throw py::value_error(std::string(name) + " must have shape (4,), got " + shapeText(a));
    }
    const Rows r(a);
    const quarvel::Quaternion q{r(0, 0), r(0, 1), r(0, 2), r(0, 3)};
    const bool finite =
        std::isfinite(q.q0) && std::isfinite(q.q1) && std::isfinite(q.q2) && std::isfinite(q.q3);
    if (!finite || (q.q0 == 0.0f && q.q1 == 0.0f && q.q2 == 0.0f && q.q3 == 0.0f)) {
        throw py::value_error(std::string(name) + " must be finite and not zero, got "
                              + describe(obj));
    }
    return q;
}

inline py::array_t<float> floats(std::vector<py::ssize_t> shape) {
    return py::array_t<float>(shape);
}

// A copy handed out as state: read-only, so that writing into it fails instead of doing nothing.
inline py::array_t<float> readOnly(py::array_t<float> a) {
    a.attr("flags").attr("writeable") = false;
    return a;
}

inline py::array_t<float> quaternionArray(const quarvel::Quaternion& q) {
    py::array_t<float> out = floats({4});
    float* o = out.mutable_data();
    o[0] = q.q0, o[1] = q.q1, o[2] = q.q2, o[3] = q.q3;
    return out;
}

// Every period (period=, dt=, 1 / rate) must be finite and positive in single precision, as
// quarvel-replay asks of its rate and of the steps of a time column.
inline float periodValue(py::handle x, const char* name) {
    return finiteFloat(number(x, name), name, true);
}

// A gain: finite and non-negative.
inline float gainValue(py::handle x, const char* name) {
    return finiteFloat(number(x, name), name, false);
}

// The period from rate= or period= (rate 512 Hz when neither is given), in single precision as
// a C++ caller computes it: float(1.0 / rate).
inline float periodFrom(const OptionalNumber& rate, const OptionalNumber& period) {
    if (!rate.is_none() && !period.is_none()) {
        throw py::value_error("give rate or period, not both");
    }
    if (!period.is_none()) {
        return periodValue(period, "period");
    }
    if (rate.is_none()) {
        return quarvel::updatePeriod;
    }
    const double r = number(rate, "rate");
    finiteFloat(r, "rate", true);
    return finiteFloat(1.0 / r, "period (1 / rate)", true);
}

// The per-sample periods: none (the filter's own), one scalar, or an (N,) array.
struct Periods {
    bool given = false;
    float scalar = 0.0f;
    Rows rows; // present when per sample
};

inline Periods periods(const py::object& dt, py::ssize_t n) {
    Periods p;
    if (dt.is_none()) {
        return p;
    }
    py::array a = realArray(dt, "dt");
    p.given = true;
    if (a.ndim() == 0) {
        p.scalar = finiteFloat(a.attr("item")().cast<double>(), "dt", true);
        return p;
    }
    if (a.ndim() != 1 || a.shape(0) != n) {
        throw py::value_error("dt must be a scalar or have shape (" + std::to_string(n)
                              + ",) like gyr, got " + shapeText(a));
    }
    p.rows = Rows(a.reshape({n, py::ssize_t{1}}));
    for (py::ssize_t i = 0; i < n; ++i) {
        const float x = p.rows(i, 0);
        if (!std::isfinite(x) || !(x > 0.0f)) {
            throw py::value_error("dt must be finite and positive, got " + std::to_string(x)
                                  + " at index " + std::to_string(i));
        }
    }
    return p;
}

// A filter as the module holds it: the C++ filter and the calibration (magnetometer axes,
// sensor-axes calibration, mounting) applied to every reading before it; none: used as given.
template <class F> struct Calibrated : F {
    std::optional<quarvel::Calibration> calibration;
    Calibrated() = default;
    explicit Calibrated(F f, std::optional<quarvel::Calibration> c = std::nullopt)
        : F(std::move(f)), calibration(c) {}
};
using PyFilter = Calibrated<quarvel::Filter>;
using PyRobust = Calibrated<quarvel::RobustFilter>;
using PyBank = Calibrated<quarvel::FilterBank>;

// The calibration from the keywords calibration= (a Calibration, or a path when
// Calibration.load exists), mounting= (an axis string "x,-y,-z", a quaternion (4,) or a matrix
// (3, 3)) and mag_axes= (an axis string); the last two override the first's. None when none.
std::optional<quarvel::Calibration> calibrationFrom(const py::object& calibration,
                                                    const py::object& mounting,
                                                    const py::object& magAxes);

// The calibration property of the filters: a copy, or None.
py::object calibrationObject(const std::optional<quarvel::Calibration>& c);

// Applies c (when there is one) to one sample in place; m null for a six-axis sample.
inline void calibrate(const std::optional<quarvel::Calibration>& c, float g[3], float a[3],
                      float* m) {
    if (c) {
        quarvel::applyCalibration(*c, g, a, m);
    }
}

inline void store(float* o, const quarvel::Quaternion& q) {
    o[0] = q.q0, o[1] = q.q1, o[2] = q.q2, o[3] = q.q3;
}

// The plain filter and the robust layer through the same loops.
inline quarvel::Filter& plainOf(quarvel::Filter& f) {
    return f;
}
inline quarvel::Filter& plainOf(quarvel::RobustFilter& f) {
    return f.filter;
}

// What each sample did, kept when asked for: the plain filter's UpdateResult, the robust
// layer's flags and bias.
struct Details {
    std::uint8_t* flags = nullptr;
    float* bias = nullptr;
    std::uint8_t* results = nullptr;
    void record(py::ssize_t i, quarvel::UpdateResult r) const {
        if (results) {
            results[i] = static_cast<std::uint8_t>(r);
        }
    }
    void record(py::ssize_t i, const quarvel::RobustStatus& s, const quarvel::Vector3& b) const {
        if (flags) {
            flags[i] = s.flags;
            bias[3 * i] = b.x, bias[3 * i + 1] = b.y, bias[3 * i + 2] = b.z;
        }
    }
};

inline void note(const Details& d, py::ssize_t i, quarvel::UpdateResult r, const quarvel::Filter&) {
    d.record(i, r);
}
inline void note(const Details& d, py::ssize_t i, const quarvel::RobustStatus& s,
                 const quarvel::RobustFilter& f) {
    d.record(i, s, f.bias());
}

// Runs f over the readings, writing the quaternion after each sample; returns (N, 4). Rows
// before `start` (an aligned start's first usable row) are not run: their output is the
// identity, their result `rejected`.
template <class F>
py::array_t<float> run(F& f, const py::object& gyr, const py::object& acc, const py::object& mag,
                       const py::object& dt, const Details& details = {}, py::ssize_t start = 0) {
    const Rows g = matrix(gyr, "gyr", 3);
    const Rows a = matrix(acc, "acc", 3, g.count(), "gyr");
    const Rows m = mag.is_none() ? Rows() : matrix(mag, "mag", 3, g.count(), "gyr");
    const Periods p = periods(dt, g.count());
    const py::ssize_t n = g.count();
    py::array_t<float> out = floats({n, 4});
    float* o = out.mutable_data();
    F local = f;
    quarvel::Filter& plain = plainOf(local);
    const float period = plain.period;
    if (p.given && !p.rows.present()) {
        plain.period = p.scalar;
    }
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i, o += 4) {
            if (i < start) {
                store(o, quarvel::Quaternion{});
                details.record(i, quarvel::UpdateResult::rejected);
                continue;
            }
            if (p.rows.present()) {
                plain.period = p.rows(i, 0);
            }
            float gv[3] = {g(i, 0), g(i, 1), g(i, 2)}, av[3] = {a(i, 0), a(i, 1), a(i, 2)};
            if (m.present()) {
                float mv[3] = {m(i, 0), m(i, 1), m(i, 2)};
                calibrate(f.calibration, gv, av, mv);
                note(details, i,
                     local.update(gv[0], gv[1], gv[2], av[0], av[1], av[2], mv[0], mv[1], mv[2]),
                     local);
            } else {
                calibrate(f.calibration, gv, av, nullptr);
                note(details, i, local.updateIMU(gv[0], gv[1], gv[2], av[0], av[1], av[2]), local);
            }
            store(o, plain.q);
        }
    }
    plain.period = period;
    f = local;
    return out;
}

// One reading of three components: a (3,) array or any sequence of three numbers.
struct Reading {
    float x, y, z;
};

inline Reading reading(py::handle obj, const char* name) {
    // A (3,) float32 or float64 array, read in place: a row of a larger array is the usual case.
    const bool isFloat = py::isinstance<py::array_t<float>>(obj);
    if (isFloat || py::isinstance<py::array_t<double>>(obj)) {
        const auto* a = py::detail::array_proxy(obj.ptr());
        if (a->nd == 1 && a->dimensions[0] == 3) {
            const py::ssize_t stride = a->strides[0];
            float v[3];
            for (int i = 0; i < 3; ++i) {
                v[i] = element(a->data + i * stride, !isFloat);
            }
            return {v[0], v[1], v[2]};
        }
    }
    if (PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr())) {
        if (PySequence_Fast_GET_SIZE(obj.ptr()) == 3) {
            PyObject** items = PySequence_Fast_ITEMS(obj.ptr());
            double v[3];
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                ok = PyFloat_Check(items[i]) || PyLong_Check(items[i]);
                v[i] = ok ? PyFloat_AsDouble(items[i]) : 0.0;
                ok = ok && !PyErr_Occurred();
            }
            if (ok) {
                return {static_cast<float>(v[0]), static_cast<float>(v[1]),
                        static_cast<float>(v[2])};
            }
            PyErr_Clear();
        }
    }
    py::array a = realArray(obj, name);
    if (a.ndim() != 1 || a.shape(0) != 3) {
        throw py::value_error(std::string(name) + " must have shape (3,), got " + shapeText(a));
    }
    const Rows r(a);
    return {r(0, 0), r(0, 1), r(0, 2)};
}

// One sample, its gyroscope and accelerometer already read, calibrated as c says and run through
// f's nine-axis update (its six-axis one when mag is None): what that update returned.
template <class F>
auto updateWith(F& f, const std::optional<quarvel::Calibration>& c, const Reading& gr,
                const Reading& ar, py::handle mag) {
    float g[3] = {gr.x, gr.y, gr.z}, a[3] = {ar.x, ar.y, ar.z};
    if (mag.is_none()) {
        calibrate(c, g, a, nullptr);
        return f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
    }
    const Reading mr = reading(mag, "mag");
    float m[3] = {mr.x, mr.y, mr.z};
    calibrate(c, g, a, m);
    return f.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
}

// The UpdateResult members, made once: returning a cached object keeps update() cheap.
inline py::object* updateResults = nullptr;

inline quarvel::Quaternion quaternionAt(const Rows& r, py::ssize_t i) {
    return {r(i, 0), r(i, 1), r(i, 2), r(i, 3)};
}

// Each type's bindings, added to the module in this order.
void bindCalibration(py::module_& mod);
void bindFilter(py::module_& mod);
void bindRobust(py::module_& mod);
void bindBank(py::module_& mod);
void bindConvert(py::module_& mod);
void bindReplay(py::module_& mod); // when the replay tool is built (QUARVEL_PYTHON_REPLAY)
void bindCalibrationFits(py::module_& mod);

} // namespace quarvel::bind
