// quarvel._core: the Python module. Every number comes from the C++ library; this file checks
// shapes and types, moves arrays in and out, and releases the GIL while the filter runs.
//
// Inputs may be float32 or float64 in any layout (strides, views, Fortran order); float64 values
// are rounded to float32 one by one, exactly as a C caller passing floats would. Other real types
// (integers, float16, a foreign byte order) are converted to float32 by NumPy first.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSBank.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "QuarvelAHRSRobustSettings.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Builds the shape the way Python prints a tuple, so error messages match what the user sees from
// a.shape: a 1-D array gives "(3,)" with its comma, a 2-D one "(5, 3)", and a zero-dimensional one
// "()".
std::string shapeText(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Uses the object's own repr, which runs Python code, so the caller must hold the GIL. The helpers
// below call it while validating, before any of the loops that release the GIL.
std::string describe(py::handle h) {
    return py::repr(h).cast<std::string>();
}

// One element of a native float32 or float64 array, as float (float64 rounded).
float element(const char* p, bool isDouble) {
    // memcpy rather than a pointer cast, because a strided view may place its elements at
    // addresses that are not aligned for their type; a column of a packed record array is one such
    // case.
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
    // The empty state stands for an absent input, such as mag=None: base_ stays null and present()
    // is false. The call operator must not be used on it.
    Rows() = default;
    // Expects what realArray returns, with one or two dimensions already checked. array_ holds a
    // reference to the NumPy object, which keeps the buffer behind base_ alive as long as this
    // reader. base_ points into that buffer and not into this object, so copying or moving a Rows
    // leaves it valid.
    explicit Rows(py::array a) : array_(std::move(a)) {
        base_ = static_cast<const char*>(array_.data());
        // Only native float32 and float64 get this far, so the item size alone tells them apart.
        isDouble_ = array_.itemsize() == 8;
        const bool matrix = array_.ndim() == 2;
        count_ = matrix ? array_.shape(0) : 1;
        // Strides are in bytes. A C-ordered float32 (N, 3) array has strides 12 and 4, so element
        // (2, 1) lies at byte 2 * 12 + 1 * 4 = 28; a Fortran-ordered float64 (5, 3) array has 8
        // and 40. A 1-D array is a single row with row stride 0, so its row index has no effect.
        rowStride_ = matrix ? array_.strides(0) : 0;
        colStride_ = array_.strides(matrix ? 1 : 0);
    }
    bool present() const { return base_ != nullptr; }
    py::ssize_t count() const { return count_; }
    // Does no bounds check: the row must be below count() and the column below the width the
    // caller validated. It touches raw memory and no Python API, which is what lets the loops call
    // it without the GIL. Strides are signed, so reversed views work as well.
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
py::array realArray(py::handle obj, const char* name) {
    // ensure() returns an empty handle on failure instead of throwing and clears the Python error,
    // so the TypeError below is the only one raised. None is tested separately because NumPy would
    // wrap it in a zero-dimensional object array rather than fail.
    py::array a = py::array::ensure(obj);
    if (!a || obj.is_none()) {
        throw py::type_error(std::string(name) + " must be an array of real numbers, got "
                             + describe(obj));
    }
    // Matches by native dtype and not by layout, so strided and Fortran-ordered arrays pass
    // through without a copy. A float array in the other byte order does not match here and goes
    // on to the astype conversion.
    if (py::isinstance<py::array_t<float>>(a) || py::isinstance<py::array_t<double>>(a)) {
        return a;
    }
    // NumPy's kind letters: 'f' is floating point of any size, 'i' and 'u' signed and unsigned
    // integers. Booleans, complex numbers, strings and objects have other letters and are refused
    // instead of being converted silently.
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(name) + " must hold real numbers, got dtype "
                             + py::str(a.dtype()).cast<std::string>());
    }
    return a.attr("astype")(py::dtype::of<float>());
}

// An (N, width) array; n >= 0 also requires N == n (the length of `like`).
Rows matrix(py::handle obj, const char* name, py::ssize_t width, py::ssize_t n = -1,
            const char* like = nullptr) {
    py::array a = realArray(obj, name);
    // The number of dimensions is tested first; shape(1) does not exist on a 1-D array, and the
    // short circuit keeps it from being asked for.
    if (a.ndim() != 2 || a.shape(1) != width) {
        throw py::value_error(std::string(name) + " must have shape (N, " + std::to_string(width)
                              + "), got " + shapeText(a));
    }
    // The default n of -1 skips this test. A caller that passes n must pass like too, since the
    // message is built from it.
    if (n >= 0 && a.shape(0) != n) {
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(n) + ", "
                              + std::to_string(width) + ") like " + like + ", got " + shapeText(a));
    }
    return Rows(a);
}

// A (width,) array, or (N, width) when batches are allowed; `single` tells which it was.
Rows vectorOrRows(py::handle obj, const char* name, py::ssize_t width, bool& single,
                  py::ssize_t n = -1, const char* like = nullptr) {
    py::array a = realArray(obj, name);
    single = a.ndim() == 1;
    // A zero-dimensional array would make the index ndim() - 1 negative, so the dimension test has
    // to come before the look at the last axis.
    const bool ok = (a.ndim() == 1 || a.ndim() == 2) && a.shape(a.ndim() - 1) == width;
    if (!ok) {
        const std::string w = std::to_string(width);
        throw py::value_error(std::string(name) + " must have shape (" + w + ",) or (N, " + w
                              + "), got " + shapeText(a));
    }
    // A single vector counts as one row, so shape (3,) and shape (1, 3) both satisfy n == 1 here.
    // A caller that needs the two inputs to have the same form must also compare their single
    // flags, as aligned_orientation does.
    if (n >= 0 && (single ? 1 : a.shape(0)) != n) {
        throw py::value_error(std::string(name) + " must have the shape of " + like + ", got "
                              + shapeText(a));
    }
    return Rows(a);
}

// Tests the value after rounding to float, because that is what the filter will use: 1e39 is
// finite as a double but becomes infinity and is refused, and 1e-50 becomes 0 and fails the
// positive test. NaN is caught by isfinite.
float finiteFloat(double x, const char* name, bool positive) {
    const float f = static_cast<float>(x);
    if (!std::isfinite(f) || (positive ? !(f > 0.0f) : f < 0.0f)) {
        throw py::value_error(std::string(name) + " must be finite and "
                              + (positive ? "positive" : "non-negative")
                              + " in single precision, got " + describe(py::float_(x)));
    }
    return f;
}

// Refuses the zero quaternion because it describes no orientation and cannot be normalised. The
// test runs on the rounded floats, so components as small as 1e-50 count as zero. Any other length
// is accepted unchanged: (2, 0, 0, 0) is stored as it is.
quarvel::Quaternion quaternion(py::handle obj, const char* name) {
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

// The memory comes uninitialised from NumPy, so every caller has to write each element before
// handing the array to Python.
py::array_t<float> floats(std::vector<py::ssize_t> shape) {
    return py::array_t<float>(shape);
}

// A copy handed out as state: read-only, so that writing into it fails instead of doing nothing.
py::array_t<float> readOnly(py::array_t<float> a) {
    a.attr("flags").attr("writeable") = false;
    return a;
}

py::array_t<float> quaternionArray(const quarvel::Quaternion& q) {
    py::array_t<float> out = floats({4});
    float* o = out.mutable_data();
    o[0] = q.q0, o[1] = q.q1, o[2] = q.q2, o[3] = q.q3;
    return out;
}

// The period from rate= or period= (rate 512 Hz when neither is given), in single precision as
// a C++ caller computes it: float(1.0 / rate).
float periodFrom(std::optional<double> rate, std::optional<double> period) {
    // Giving both is an error even when they agree, so neither has to take precedence.
    if (rate && period) {
        throw py::value_error("give rate or period, not both");
    }
    if (period) {
        // A period given directly may be 0, while one derived from a rate must be positive, as the
        // two calls below require.
        return finiteFloat(*period, "period", false);
    }
    if (!rate) {
        return quarvel::updatePeriod;
    }
    // Called only for its check; the result is dropped so that the division below uses the
    // unrounded double and the period is rounded once. For rate=200 that is float(1.0 / 200.0).
    finiteFloat(*rate, "rate", true);
    // Needed even after the rate has passed: a rate of 1e-39 is still positive as a float, but its
    // reciprocal 1e39 overflows single precision and is refused here.
    return finiteFloat(1.0 / *rate, "period (1 / rate)", true);
}

// The per-sample periods: none (the filter's own), one scalar, or an (N,) array.
struct Periods {
    // Three states are told apart by two members: given false means the filter's own period, given
    // with no rows means scalar, and given with rows present means one period per sample, in which
    // case scalar is unused.
    bool given = false;
    float scalar = 0.0f;
    Rows rows; // present when per sample
};

// Checks every period before the filter runs, so a bad value at any index raises before a single
// sample has been processed and leaves the filter as it was.
Periods periods(const py::object& dt, py::ssize_t n) {
    Periods p;
    if (dt.is_none()) {
        return p;
    }
    py::array a = realArray(dt, "dt");
    p.given = true;
    // A plain Python number arrives here as a zero-dimensional array. item() turns it back into a
    // Python scalar, so a float is rounded to single precision once, inside finiteFloat.
    if (a.ndim() == 0) {
        p.scalar = finiteFloat(a.attr("item")().cast<double>(), "dt", false);
        return p;
    }
    if (a.ndim() != 1 || a.shape(0) != n) {
        throw py::value_error("dt must be a scalar or have shape (" + std::to_string(n)
                              + ",) like gyr, got " + shapeText(a));
    }
    // As an (n, 1) matrix each sample is a row, so rows(i, 0) is its period. Left 1-D, Rows would
    // take the whole array for one row and the index i would be ignored.
    p.rows = Rows(a.reshape({n, py::ssize_t{1}}));
    for (py::ssize_t i = 0; i < n; ++i) {
        const float x = p.rows(i, 0);
        if (!std::isfinite(x) || x < 0.0f) {
            throw py::value_error("dt must be finite and non-negative, got " + std::to_string(x)
                                  + " at index " + std::to_string(i));
        }
    }
    return p;
}

// The plain filter and the robust layer through the same loops.
quarvel::Filter& plainOf(quarvel::Filter& f) {
    // This overload pair lets run() reach the quaternion and the period of either filter type. The
    // robust version returns a reference to the member, so a write through it takes effect in the
    // layer's next update.
    return f;
}
quarvel::Filter& plainOf(quarvel::RobustFilter& f) {
    return f.filter;
}

// What each sample did, kept when asked for (the robust layer's flags and bias).
struct Details {
    // The two pointers go together: record() tests flags alone, so a caller that sets flags must
    // also give bias, with room for three floats per sample. Both must point into arrays that
    // outlive the run.
    std::uint8_t* flags = nullptr;
    float* bias = nullptr;
    // The plain filter has neither flags nor bias, so its overload does nothing and run() needs no
    // branch on the filter type.
    void record(py::ssize_t, quarvel::UpdateResult) const {}
    void record(py::ssize_t i, const quarvel::RobustStatus& s, const quarvel::Vector3& b) const {
        if (flags) {
            flags[i] = s.flags;
            bias[3 * i] = b.x, bias[3 * i + 1] = b.y, bias[3 * i + 2] = b.z;
        }
    }
};

// Chosen by the type of the update's result, so the same call in run() compiles for both filters.
inline void note(const Details& d, py::ssize_t i, quarvel::UpdateResult r, const quarvel::Filter&) {
    d.record(i, r);
}
inline void note(const Details& d, py::ssize_t i, const quarvel::RobustStatus& s,
                 const quarvel::RobustFilter& f) {
    // The bias is read here, in the function body, and not among the caller's arguments. By then
    // the update has completed, so the value recorded for sample i already includes that sample.
    d.record(i, s, f.bias());
}

// Runs f over the readings, writing the quaternion after each sample; returns (N, 4).
template <class F>
py::array_t<float> run(F& f, const py::object& gyr, const py::object& acc, const py::object& mag,
                       const py::object& dt, const Details& details = {}) {
    // All shapes, types and periods are checked before anything is changed. An exception from any
    // of these lines leaves f exactly as it was.
    const Rows g = matrix(gyr, "gyr", 3);
    const Rows a = matrix(acc, "acc", 3, g.count(), "gyr");
    const Rows m = mag.is_none() ? Rows() : matrix(mag, "mag", 3, g.count(), "gyr");
    const Periods p = periods(dt, g.count());
    const py::ssize_t n = g.count();
    py::array_t<float> out = floats({n, 4});
    float* o = out.mutable_data();
    // The loop works on a copy. While the GIL is released other Python threads may look at f, and
    // they see the state from before the call until the result is stored at the end.
    F local = f;
    // A reference into local, not a second copy: setting plain.period changes what the next
    // local.update() uses, and plain.q is the quaternion that update has just stored.
    quarvel::Filter& plain = plainOf(local);
    // Kept so that a scalar or per-sample dt, which overwrites the period below, does not outlast
    // the call.
    const float period = plain.period;
    if (p.given && !p.rows.present()) {
        plain.period = p.scalar;
    }
    {
        // Inside this block nothing may touch a Python object. The readers use raw addresses, the
        // output pointer was taken beforehand, and Details writes through plain pointers. The GIL
        // is taken again when the block ends, also if it is left by an exception.
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i, o += 4) {
            if (p.rows.present()) {
                plain.period = p.rows(i, 0);
            }
            if (m.present()) {
                note(details, i,
                     local.update(g(i, 0), g(i, 1), g(i, 2), a(i, 0), a(i, 1), a(i, 2), m(i, 0),
                                  m(i, 1), m(i, 2)),
                     local);
            } else {
                note(details, i,
                     local.updateIMU(g(i, 0), g(i, 1), g(i, 2), a(i, 0), a(i, 1), a(i, 2)), local);
            }
            o[0] = plain.q.q0, o[1] = plain.q.q1, o[2] = plain.q.q2, o[3] = plain.q.q3;
        }
    }
    // The period has to be put back before local is copied into f, otherwise the last dt would
    // become the filter's setting. Everything else the samples changed is kept, so the next call
    // goes on from here.
    plain.period = period;
    f = local;
    return out;
}

// One reading of three components: a (3,) array or any sequence of three numbers.
struct Reading {
    float x, y, z;
};

Reading reading(py::handle obj, const char* name) {
    // A (3,) float32 or float64 array, read in place: a row of a larger array is the usual case.
    const bool isFloat = py::isinstance<py::array_t<float>>(obj);
    // The fast path: no conversion, no temporary array and no Rows, since update() is called once
    // per sample. Float arrays of another shape fall through to the general path, which raises the
    // error.
    if (isFloat || py::isinstance<py::array_t<double>>(obj)) {
        // Reads the fields of NumPy's array struct directly through pybind11's internal view of
        // it. The stride is in bytes and may be negative or larger than an element, as for a
        // column of a larger array.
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
    // The PySequence_Fast macros below read the object's storage without checking it, which is
    // valid only for a list or a tuple; hence the exact test in front. The item pointers are
    // borrowed and must not be released.
    if (PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr())) {
        if (PySequence_Fast_GET_SIZE(obj.ptr()) == 3) {
            PyObject** items = PySequence_Fast_ITEMS(obj.ptr());
            double v[3];
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                // NumPy's float64 scalars pass because they derive from Python's float. Other
                // element types, such as float32 scalars, end the loop, and the whole sequence
                // goes through NumPy below.
                ok = PyFloat_Check(items[i]) || PyLong_Check(items[i]);
                v[i] = ok ? PyFloat_AsDouble(items[i]) : 0.0;
                // An integer too large for a double, such as 10**400, makes PyFloat_AsDouble set
                // an exception and return -1. Without this test that -1 would be taken as the
                // reading.
                ok = ok && !PyErr_Occurred();
            }
            if (ok) {
                return {static_cast<float>(v[0]), static_cast<float>(v[1]),
                        static_cast<float>(v[2])};
            }
            // The general path must not start with an exception pending, since Python API calls
            // assume there is none. If the value really is unusable, realArray raises its own
            // error.
            PyErr_Clear();
        }
    }
    // The general path for everything else, among them integer arrays, arrays of the wrong shape
    // and other sequences. It gives the same floats as the fast paths would, or the error that
    // names the argument.
    py::array a = realArray(obj, name);
    if (a.ndim() != 1 || a.shape(0) != 3) {
        throw py::value_error(std::string(name) + " must have shape (3,), got " + shapeText(a));
    }
    const Rows r(a);
    return {r(0, 0), r(0, 1), r(0, 2)};
}

// The UpdateResult members, made once: returning a cached object keeps update() cheap.
py::object* updateResults = nullptr;

// Updates a copy and stores only the quaternion back. A dt given for this sample is therefore
// forgotten afterwards, and a reading that fails to convert, including mag further down, leaves
// the filter untouched.
py::object updateOne(quarvel::Filter& f, py::handle gyr, py::handle acc, py::handle mag,
                     std::optional<double> dt) {
    const Reading g = reading(gyr, "gyr");
    const Reading a = reading(acc, "acc");
    quarvel::Filter local = f;
    if (dt) {
        local.period = finiteFloat(*dt, "dt", false);
    }
    quarvel::UpdateResult ran;
    if (mag.is_none()) {
        ran = local.updateIMU(g.x, g.y, g.z, a.x, a.y, a.z);
    } else {
        const Reading m = reading(mag, "mag");
        ran = local.update(g.x, g.y, g.z, a.x, a.y, a.z, m.x, m.y, m.z);
    }
    f.q = local.q;
    // The enum's numeric value is the index, so the table filled at module initialisation must
    // stay in the order of the enum's values: nine-axis, six-axis, gyroscope only, rejected.
    return updateResults[static_cast<int>(ran)];
}

// Applies fn to each row of a (width,) or (N, width) input, giving (outShape...) or
// (N, outShape...) float32.
template <class Fn>
py::array_t<float> mapRows(py::handle in, const char* name, py::ssize_t width,
                           std::vector<py::ssize_t> outShape, Fn fn) {
    // The output shape follows the input: with outShape {3, 3}, an input of (4,) gives (3, 3) and
    // one of (N, 4) gives (N, 3, 3). A single vector runs through the same loop with n = 1.
    bool single = false;
    const Rows r = vectorOrRows(in, name, width, single);
    const py::ssize_t n = r.count();
    py::ssize_t outWidth = 1;
    // Must be computed before N is put in front of outShape, since it is the number of floats per
    // row: 9 for {3, 3}, whatever N is.
    for (py::ssize_t d : outShape) {
        outWidth *= d;
    }
    if (!single) {
        outShape.insert(outShape.begin(), n);
    }
    py::array_t<float> out = floats(outShape);
    float* o = out.mutable_data();
    {
        // fn runs without the GIL, so it may compute and write its outWidth floats at o, but must
        // not create, read or release Python objects.
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i, o += outWidth) {
            fn(r, i, o);
        }
    }
    return out;
}

quarvel::Quaternion quaternionAt(const Rows& r, py::ssize_t i) {
    return {r(i, 0), r(i, 1), r(i, 2), r(i, 3)};
}

// The order q0, q1, q2, q3 is the one quaternionAt reads, so an array written here can be passed
// back in as a quaternion argument.
void store(float* o, const quarvel::Quaternion& q) {
    o[0] = q.q0, o[1] = q.q1, o[2] = q.q2, o[3] = q.q3;
}

// A (T, N, 3) array, or (T, 3) shared by all N filters, as its reader.
struct Series {
    // Owns a reference to the NumPy array, which keeps the memory behind base alive for as long as
    // the reader exists.
    py::array array;
    bool shared = false;
    py::ssize_t steps = 0, n = 0;
    const char* base = nullptr;
    py::ssize_t strides[3] = {0, 0, 0};
    bool isDouble = false;
    // The same raw, unchecked access as Rows, with a third index: t, i and c must lie within the
    // shape that series() accepted. Usable without the GIL.
    float operator()(py::ssize_t t, py::ssize_t i, py::ssize_t c) const {
        return element(base + t * strides[0] + i * strides[1] + c * strides[2], isDouble);
    }
};

// The caller reads gyr first with no step count and then passes its steps for acc and mag, so gyr
// decides T. Each input chooses its form by itself: gyr may be (T, N, 3) while mag is a shared (T,
// 3).
Series series(py::handle obj, const char* name, py::ssize_t n, py::ssize_t steps = -1) {
    Series s;
    s.array = realArray(obj, name);
    const py::array& a = s.array;
    const std::string want = "(T, " + std::to_string(n) + ", 3) or (T, 3)";
    // With two dimensions the array is taken as (T, 3), shared, whatever N is. A single time step
    // for N filters must therefore be given as (1, N, 3).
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
    // A stride of 0 along the filter axis makes every i read the same element, so the loop in
    // process needs no case for shared readings. For a C-ordered float32 (T, 3) array the strides
    // become 12, 0 and 4.
    s.strides[1] = s.shared ? 0 : a.strides(1);
    s.strides[2] = a.strides(a.ndim() - 1);
    return s;
}

// Settings from keyword arguments: the names of the C++ table, numbers checked finite and
// non-negative, switches as bool.
void applySettings(quarvel::RobustFilter::Settings& s, const py::kwargs& kwargs) {
    for (const auto& item : kwargs) {
        const std::string name = py::str(item.first);
        // Each entry of the table holds a member pointer to either a bool or a float of Settings.
        // A non-null flag marks a switch; otherwise number is the one to use. A setting added to
        // the table is thus accepted here without further code.
        const quarvel::RobustSettingName* n = quarvel::findRobustSetting(name.data(), name.size());
        if (!n) {
            std::string known;
            for (const quarvel::RobustSettingName& k : quarvel::robustSettingNames) {
                known += (known.empty() ? "" : ", ") + std::string(k.name);
            }
            throw py::type_error("unknown setting '" + name + "'; the settings are: " + known);
        }
        if (n->flag) {
            // Switches take a real bool only, so a number given to one by mistake, such as 0.5, is
            // an error and does not quietly turn the feature on.
            if (!py::isinstance<py::bool_>(item.second)) {
                throw py::type_error(name + " must be True or False, got " + describe(item.second));
            }
            s.*(n->flag) = item.second.cast<bool>();
        } else {
            if (!PyFloat_Check(item.second.ptr()) && !PyLong_Check(item.second.ptr())) {
                throw py::type_error(name + " must be a number, got " + describe(item.second));
            }
            s.*(n->number) = finiteFloat(item.second.cast<double>(), n->name, false);
        }
    }
}

// Its keys are the table's names, and every float is represented exactly as a Python float, so the
// dict can be given back to the constructor or the settings property and yields the same values
// bit for bit.
py::dict settingsDict(const quarvel::RobustFilter::Settings& s) {
    py::dict d;
    for (const quarvel::RobustSettingName& n : quarvel::robustSettingNames) {
        if (n.flag) {
            d[n.name] = s.*(n.flag);
        } else {
            d[n.name] = s.*(n.number);
        }
    }
    return d;
}

// Unlike updateOne, this stores the whole layer back and not just the quaternion, because the
// robust filter carries more state from sample to sample, the bias among it. As there, f stays
// unchanged if an argument fails to convert.
py::object robustUpdate(quarvel::RobustFilter& f, py::handle gyr, py::handle acc, py::handle mag,
                        std::optional<double> dt) {
    const Reading g = reading(gyr, "gyr");
    const Reading a = reading(acc, "acc");
    quarvel::RobustFilter local = f;
    if (dt) {
        local.filter.period = finiteFloat(*dt, "dt", false);
    }
    quarvel::RobustStatus s;
    if (mag.is_none()) {
        s = local.updateIMU(g.x, g.y, g.z, a.x, a.y, a.z);
    } else {
        const Reading m = reading(mag, "mag");
        s = local.update(g.x, g.y, g.z, a.x, a.y, a.z, m.x, m.y, m.z);
    }
    // With the whole object copied back, the period used for this sample has to be replaced by the
    // filter's own first, or a one-off dt would become permanent.
    local.filter.period = f.filter.period;
    f = local;
    return py::make_tuple(updateResults[static_cast<int>(s.result)], s.flags);
}

const char* const robustDoc =
    R"(The robust layer around a Filter: gyroscope bias learned at rest and in
motion, accelerometer readings rejected under linear acceleration, magnetometer readings rejected
under magnetic disturbances (with timeouts and a new reference when a change persists), a
start-up alignment and gain ramp, exact normalisation, heading from the field alone.

RobustFilter(rate=None, *, period=None, **settings): rate in Hz (default 512) or period in
seconds; settings by name (see settings, or RobustFilter.default_settings()), for example
RobustFilter(rate=200, beta=0.03, mag_rejection=False). Frames and units as Filter; thresholds
on the accelerometer and magnetometer are fractions of their learned norms, angles in radians.)";

const char* const filterDoc = R"(One orientation filter: quaternion q, gain beta, period.

Frames: q (scalar first, q0..q3) describes the sensor frame relative to the Earth frame; it
turns a vector in sensor axes into Earth axes. Earth frame: z up (against gravity), x along the
horizontal part of the magnetic field (magnetic north), y west.

Units: gyroscope in rad/s about the sensor's x, y, z axes; accelerometer and magnetometer in any
unit (only their directions are used; at rest and level the accelerometer reads +z); periods in
seconds. Readings are single precision: float64 input is rounded to float32 value by value, as a
C caller passing floats would, and the results are the C++ library's bits.

Filter(beta=0.1, rate=None, q=None, *, period=None): rate in Hz (default 512), or period in
seconds instead; q defaults to the identity (1, 0, 0, 0).)";

const char* const processDoc =
    R"(Run the filter over N samples and return the quaternion after each, shape (N, 4), float32.

gyr, acc, mag: arrays of shape (N, 3) (float32 or float64, any layout); mag=None runs the six-axis
update. An all-zero or unusable reading is absent, a gyroscope reading that is not finite leaves
the quaternion as it was (see UpdateResult). dt: None (use period), a scalar, or an (N,) array of
per-sample periods in seconds; it does not change period. The filter is left at the last
quaternion, so the next call continues. The GIL is released while it runs.)";

} // namespace

// Runs once, on import. The UpdateResult enum is registered first because its members fill the
// table that both update methods return from. The name _core has to match the name of the
// extension module that Python loads.
PYBIND11_MODULE(_core, mod) {
    mod.doc() = "QuarvelAHRS orientation filter, bit for bit the C++ library.";
    mod.attr("__version__") = QUARVEL_VERSION;
    mod.attr("UPDATE_PERIOD") = quarvel::updatePeriod;
    mod.attr("DEFAULT_BETA") = quarvel::defaultBeta;

    py::enum_<quarvel::UpdateResult> result(mod, "UpdateResult", "Which update a sample made.");
    result
        .value("NINE_AXIS", quarvel::UpdateResult::nineAxis,
               "gyroscope, gravity and magnetic-field correction")
        .value("SIX_AXIS", quarvel::UpdateResult::sixAxis,
               "gyroscope and gravity correction; no usable magnetometer reading")
        .value("GYROSCOPE_ONLY", quarvel::UpdateResult::gyroscopeOnly,
               "gyroscope integration alone; no usable accelerometer reading")
        .value("REJECTED", quarvel::UpdateResult::rejected,
               "gyroscope not finite, or the step overflowed: quaternion unchanged");
    // Never freed: the module lives as long as the interpreter.
    updateResults = new py::object[4]{result.attr("NINE_AXIS"), result.attr("SIX_AXIS"),
                                      result.attr("GYROSCOPE_ONLY"), result.attr("REJECTED")};

    py::class_<quarvel::Filter>(mod, "Filter", filterDoc)
        .def(py::init([](double beta, std::optional<double> rate, const py::object& q,
                         std::optional<double> period) {
                 // Starts from the library's defaults, so q=None keeps the initial quaternion. An
                 // invalid argument throws before there is any Python object.
                 quarvel::Filter f;
                 f.beta = finiteFloat(beta, "beta", false);
                 f.period = periodFrom(rate, period);
                 if (!q.is_none()) {
                     f.q = quaternion(q, "q");
                 }
                 return f;
             }),
             "beta"_a = 0.1, "rate"_a = py::none(), "q"_a = py::none(), py::kw_only(),
             "period"_a = py::none())
        .def_property(
            "q", [](const quarvel::Filter& f) { return readOnly(quaternionArray(f.q)); },
            [](quarvel::Filter& f, const py::object& q) { f.q = quaternion(q, "q"); },
            "Quaternion (q0, q1, q2, q3), scalar first: a read-only float32 copy of shape (4,). "
            "Assign a new one to change it; it is used as given, not normalised.")
        .def_property(
            "beta", [](const quarvel::Filter& f) { return f.beta; },
            [](quarvel::Filter& f, double b) { f.beta = finiteFloat(b, "beta", false); },
            "Gain: the rate, per second, at which the normalised gradient turns the quaternion.")
        .def_property(
            "period", [](const quarvel::Filter& f) { return f.period; },
            [](quarvel::Filter& f, double p) { f.period = finiteFloat(p, "period", false); },
            "Seconds per update (1/512 by default).")
        .def("update", &updateOne, "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(),
             "One sample: gyr (rad/s), acc, optional mag, each three numbers; dt in seconds "
             "overrides period for this sample. Returns the UpdateResult.")
        .def(
            "process",
            [](quarvel::Filter& f, const py::object& gyr, const py::object& acc,
               const py::object& mag, const py::object& dt) { return run(f, gyr, acc, mag, dt); },
            "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(), processDoc)
        .def("__copy__", [](const quarvel::Filter& f) { return f; })
        .def(
            "__deepcopy__", [](const quarvel::Filter& f, py::handle) { return f; }, "memo"_a)
        .def("__repr__", [](const quarvel::Filter& f) {
            // Nine significant digits identify a single-precision value uniquely. The longest such
            // number, like -1.23456789e-38, takes 15 characters, so six of them and 34 characters
            // of fixed text make 124, within the buffer.
            char text[160];
            std::snprintf(text, sizeof text,
                          "Filter(beta=%.9g, period=%.9g, q=[%.9g, %.9g, %.9g, %.9g])",
                          static_cast<double>(f.beta), static_cast<double>(f.period),
                          static_cast<double>(f.q.q0), static_cast<double>(f.q.q1),
                          static_cast<double>(f.q.q2), static_cast<double>(f.q.q3));
            return std::string(text);
        });

    // py::arithmetic gives the members integer operators, so Python code can combine them with |
    // and test a returned flags value with &.
    py::enum_<quarvel::RobustStatus::Flag>(mod, "RobustFlag", py::arithmetic(),
                                           "Bits of the flags a RobustFilter update returns.")
        .value("REST", quarvel::RobustStatus::rest,
               "the sensor is at rest; the gyroscope bias is being learned")
        .value("ACCELEROMETER_REJECTED", quarvel::RobustStatus::accelerometerRejected,
               "the accelerometer was not used (linear acceleration)")
        .value("MAGNETOMETER_REJECTED", quarvel::RobustStatus::magnetometerRejected,
               "the magnetometer was not used (magnetic disturbance)")
        .value("RECOVERING", quarvel::RobustStatus::recovering,
               "a rejection timed out: readings used with a raised gain, or a new field reference")
        .value("STARTING", quarvel::RobustStatus::starting, "the start-up gain ramp is running");

    py::class_<quarvel::RobustFilter>(mod, "RobustFilter", robustDoc)
        .def(py::init([](std::optional<double> rate, std::optional<double> period,
                         const py::kwargs& settings) {
                 // rate and period are bound by name, so settings receives only the remaining
                 // keywords, and a misspelt one ends in applySettings as an unknown setting.
                 quarvel::RobustFilter f;
                 f.filter.period = periodFrom(rate, period);
                 applySettings(f.settings, settings);
                 return f;
             }),
             "rate"_a = py::none(), py::kw_only(), "period"_a = py::none())
        .def_static(
            "default_settings", [] { return settingsDict(quarvel::RobustFilter::Settings{}); },
            "The default settings, by name.")
        .def_static(
            "settings_off", [] { return settingsDict(quarvel::RobustFilter::Settings::off()); },
            "Every feature off: with these a RobustFilter gives a plain Filter's bits.")
        .def_property(
            "settings", [](const quarvel::RobustFilter& f) { return settingsDict(f.settings); },
            [](quarvel::RobustFilter& f, const py::dict& d) {
                // Copied into a kwargs object because that is the type applySettings takes.
                // Settings the dict does not name keep their present values; they do not go back
                // to the defaults.
                py::kwargs k;
                for (const auto& item : d) {
                    k[item.first] = item.second;
                }
                applySettings(f.settings, k);
            },
            "The settings as a dict (a copy); assigning a dict changes the settings it names.")
        .def_property(
            "q",
            [](const quarvel::RobustFilter& f) { return readOnly(quaternionArray(f.filter.q)); },
            [](quarvel::RobustFilter& f, const py::object& q) { f.filter.q = quaternion(q, "q"); },
            "Quaternion (q0, q1, q2, q3), scalar first: a read-only float32 copy of shape (4,).")
        .def_property(
            "bias",
            [](const quarvel::RobustFilter& f) {
                const quarvel::Vector3 b = f.bias();
                py::array_t<float> out = floats({3});
                float* o = out.mutable_data();
                o[0] = b.x, o[1] = b.y, o[2] = b.z;
                return readOnly(out);
            },
            [](quarvel::RobustFilter& f, const py::object& b) {
                const Reading r = reading(b, "bias");
                // reading() checks the shape and type but not the values, since a non-finite
                // sample is something an update handles itself. A bias would stay in the filter,
                // so it is tested here.
                if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.z)) {
                    throw py::value_error("bias must be finite, got " + describe(b));
                }
                f.setBias({r.x, r.y, r.z});
            },
            "Gyroscope bias estimate, rad/s, shape (3,). Assign one saved earlier to restore it.")
        .def_property(
            "period", [](const quarvel::RobustFilter& f) { return f.filter.period; },
            [](quarvel::RobustFilter& f, double p) {
                f.filter.period = finiteFloat(p, "period", false);
            },
            "Seconds per update (1/512 by default).")
        .def_property_readonly(
            "filter", [](const quarvel::RobustFilter& f) { return f.filter; },
            "A copy of the plain filter inside (its gain is the one the layer set last).")
        .def("update", &robustUpdate, "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(),
             "One sample, as Filter.update. Returns (UpdateResult, flags), flags a combination "
             "of RobustFlag bits.")
        .def(
            "process",
            [](quarvel::RobustFilter& f, const py::object& gyr, const py::object& acc,
               const py::object& mag, const py::object& dt, bool details) -> py::object {
                // Taken before the run because the detail arrays must be allocated with N known.
                // run() validates gyr again together with the other inputs.
                const py::ssize_t n = matrix(gyr, "gyr", 3).count();
                if (!details) {
                    return run(f, gyr, acc, mag, dt);
                }
                py::array_t<std::uint8_t> flags({n});
                py::array_t<float> bias = floats({n, 3});
                // The raw pointers stay valid because flags and bias live until the return. run()
                // records every sample, so no element of either array is left uninitialised.
                const Details d{flags.mutable_data(), bias.mutable_data()};
                py::array_t<float> q = run(f, gyr, acc, mag, dt, d);
                return py::make_tuple(q, flags, bias);
            },
            "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(), py::kw_only(),
            "details"_a = false,
            R"(Run over N samples as Filter.process; returns the quaternions, (N, 4) float32.

details=True returns (q, flags, bias) instead: flags (N,) uint8 of RobustFlag bits, bias (N, 3)
float32, the gyroscope bias estimate after each sample.)")
        .def("reset", &quarvel::RobustFilter::reset,
             "Start over: the next readings align the filter again; the bias is kept.")
        .def("__copy__", [](const quarvel::RobustFilter& f) { return f; })
        .def(
            "__deepcopy__", [](const quarvel::RobustFilter& f, py::handle) { return f; }, "memo"_a)
        .def("__repr__", [](const quarvel::RobustFilter& f) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "RobustFilter(period=%.9g, q=[%.9g, %.9g, %.9g, %.9g])",
                          static_cast<double>(f.filter.period), static_cast<double>(f.filter.q.q0),
                          static_cast<double>(f.filter.q.q1), static_cast<double>(f.filter.q.q2),
                          static_cast<double>(f.filter.q.q3));
            return std::string(text);
        });

    py::class_<quarvel::FilterBank>(mod, "FilterBank",
                                    R"(N independent filters updated together, in SIMD lanes.

FilterBank(betas, rate=None, *, period=None): betas is a sequence of N gains (one filter each);
rate in Hz (default 512) or period in seconds, shared. Every filter gives exactly the bits of a
Filter with its gain fed the same readings. The instruction set is chosen when first used
(quarvel.bank_isa() tells which).)")
        .def(py::init([](const py::object& betas, std::optional<double> rate,
                         std::optional<double> period) {
                 py::array b = realArray(betas, "betas");
                 // An empty list is refused here, so a bank has at least one filter.
                 if (b.ndim() != 1 || b.shape(0) == 0) {
                     throw py::value_error("betas must have shape (N,) with N > 0, got "
                                           + shapeText(b));
                 }
                 // Reshaped to (N, 1) for the same reason as dt in periods(): Rows would read a
                 // 1-D array as a single row.
                 const Rows r(b.reshape({b.shape(0), py::ssize_t{1}}));
                 // The 0.1f is only a starting value: the loop below gives each filter its own
                 // gain before the bank is returned.
                 quarvel::FilterBank bank(static_cast<std::size_t>(b.shape(0)), 0.1f,
                                          periodFrom(rate, period));
                 for (py::ssize_t i = 0; i < b.shape(0); ++i) {
                     bank.setBeta(static_cast<std::size_t>(i),
                                  finiteFloat(static_cast<double>(r(i, 0)), "betas", false));
                 }
                 return bank;
             }),
             "betas"_a, "rate"_a = py::none(), py::kw_only(), "period"_a = py::none())
        .def_property_readonly("size", &quarvel::FilterBank::size, "Number of filters, N.")
        .def_property_readonly(
            "betas",
            [](const quarvel::FilterBank& b) {
                py::array_t<float> out = floats({static_cast<py::ssize_t>(b.size())});
                for (std::size_t i = 0; i < b.size(); ++i)
                    out.mutable_data()[i] = b.beta(i);
                return out;
            },
            "The gains, shape (N,).")
        .def_property(
            "q",
            [](const quarvel::FilterBank& b) {
                py::array_t<float> out = floats({static_cast<py::ssize_t>(b.size()), 4});
                for (std::size_t i = 0; i < b.size(); ++i)
                    store(out.mutable_data() + 4 * i, b.q(i));
                return out;
            },
            [](quarvel::FilterBank& b, const py::object& q) {
                bool single = false;
                const Rows r = vectorOrRows(q, "q", 4, single);
                // A single (4,) quaternion is exempt from the count test because it goes to all
                // filters. Everything is checked before the first setQ, so a wrong count changes
                // none of them. For N = 5, shapes (4,) and (5, 4) are accepted and (1, 4) is not.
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
            [](quarvel::FilterBank& b, const py::object& gyr, const py::object& acc,
               const py::object& mag) {
                const auto n = static_cast<py::ssize_t>(b.size());
                // gyr comes first because its length is the one acc and mag are compared with.
                const Series g = series(gyr, "gyr", n);
                const Series a = series(acc, "acc", n, g.steps);
                // Stays empty when mag is None, with a null base. It must then not be read, which
                // the channels test in the inner loop ensures.
                Series m;
                if (!mag.is_none()) {
                    m = series(mag, "mag", n, g.steps);
                }
                const int channels = mag.is_none() ? 6 : 9;
                const py::ssize_t steps = g.steps;
                py::array_t<float> out = floats({steps, n, 4});
                float* o = out.mutable_data();
                {
                    // From here on only raw pointers and the bank are used. o was taken before the
                    // release, because asking the array for its data is a Python-side operation.
                    py::gil_scoped_release unlocked;
                    // Straight into the bank's channel arrays: no rows, no transpose.
                    for (py::ssize_t t = 0; t < steps; ++t) {
                        // The bank's inputs are nine arrays of N floats each: channels 0 to 2 are
                        // the gyroscope's x, y, z, 3 to 5 the accelerometer's and 6 to 8 the
                        // magnetometer's. One axis of each sensor is filled per turn.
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
                        // One call advances all N filters by one sample, so it has to come after
                        // the channel loop has filled every axis. With 6 channels the magnetometer
                        // arrays are left unwritten.
                        b.updateInput(channels);
                        for (py::ssize_t i = 0; i < n; ++i) {
                            // The output is laid out as (T, N, 4): for t = 2, n = 5 and i = 3 the
                            // quaternion starts at float (2 * 5 + 3) * 4 = 52.
                            store(o + (t * n + i) * 4, b.q(static_cast<std::size_t>(i)));
                        }
                    }
                }
                return out;
            },
            "gyr"_a, "acc"_a, "mag"_a = py::none(),
            R"(Run every filter over T samples; returns the quaternions after each, (T, N, 4).

gyr, acc, mag: (T, N, 3) arrays, one reading per filter, or (T, 3) shared by all (a gain sweep
over one log). mag=None runs the six-axis update. float64 is rounded to float32 per value.)");

    mod.def(
        "bank_isa", [] { return std::string(quarvel::bankIsaName(quarvel::bankIsa())); },
        "The instruction set FilterBank uses: 'avx512', 'avx2', 'sse2', 'neon' or 'scalar'.");

    mod.def(
        "process",
        [](const py::object& gyr, const py::object& acc, const py::object& mag,
           std::optional<double> rate, std::optional<double> period, double beta,
           const py::object& init, const py::object& dt) {
            // A fresh filter per call: it is dropped at the end, so successive calls do not
            // continue from one another as Filter.process does.
            quarvel::Filter f;
            f.beta = finiteFloat(beta, "beta", false);
            f.period = periodFrom(rate, period);
            // A string selects a start by name; any other object must convert to a quaternion.
            if (py::isinstance<py::str>(init)) {
                const std::string how = init.cast<std::string>();
                if (how == "aligned") {
                    // acc and mag are validated here because their first rows are read before
                    // run() makes its own checks, which also compare their lengths with gyr.
                    const Rows a = matrix(acc, "acc", 3);
                    const Rows m = mag.is_none() ? Rows() : matrix(mag, "mag", 3);
                    // Either input may have no rows, and then row 0 does not exist. Without a
                    // first field reading the start uses acc alone, and with an empty acc the
                    // quaternion stays the filter's default.
                    if (a.count() > 0 && m.present() && m.count() > 0) {
                        f.q = quarvel::alignedOrientation(a(0, 0), a(0, 1), a(0, 2), m(0, 0),
                                                          m(0, 1), m(0, 2));
                    } else if (a.count() > 0) {
                        f.q = quarvel::alignedOrientation(a(0, 0), a(0, 1), a(0, 2));
                    }
                } else if (how != "identity") {
                    throw py::value_error("init must be 'identity', 'aligned' or a quaternion, got "
                                          + describe(init));
                }
            } else {
                f.q = quaternion(init, "init");
            }
            return run(f, gyr, acc, mag, dt, Details{});
        },
        "gyr"_a, "acc"_a, "mag"_a = py::none(), py::kw_only(), "rate"_a = py::none(),
        "period"_a = py::none(), "beta"_a = 0.1, "init"_a = "identity", "dt"_a = py::none(),
        R"(Run a new filter over N samples; returns the quaternion after each, (N, 4) float32.

rate in Hz (default 512) or period in seconds; beta the gain. init: "identity", "aligned" (the
orientation that agrees with the first accelerometer reading and, with mag, the first field
reading; see aligned_orientation) or a quaternion of shape (4,). gyr, acc, mag and dt as for
Filter.process.)");

    mod.def(
        "to_euler",
        [](const py::object& q, bool inDegrees) {
            return mapRows(q, "q", 4, {3}, [inDegrees](const Rows& r, py::ssize_t i, float* o) {
                quarvel::Euler e = quarvel::toEuler(quaternionAt(r, i));
                // The library works in radians, so degrees are applied last here, and from_euler
                // converts to radians first. inDegrees is captured by value, as a plain bool that
                // can be read without the GIL.
                if (inDegrees) {
                    e = quarvel::degrees(e);
                }
                o[0] = e.roll, o[1] = e.pitch, o[2] = e.yaw;
            });
        },
        "q"_a, "degrees"_a = false,
        R"(Roll, pitch, yaw of q: (4,) -> (3,), (N, 4) -> (N, 3), radians (or degrees).

Aerospace Z-Y-X: the sensor frame is the Earth frame turned by yaw about z, then pitch about the
new y, then roll about the new x. Roll and yaw in [-pi, pi], pitch in [-pi/2, pi/2]; at pitch
+-90 degrees roll is reported 0 and yaw carries the turn. Positive yaw turns north (x) toward
west (y). q need not be exactly unit.)");

    mod.def(
        "from_euler",
        [](const py::object& angles, bool inDegrees) {
            return mapRows(angles, "angles", 3, {4},
                           [inDegrees](const Rows& r, py::ssize_t i, float* o) {
                               quarvel::Euler e{r(i, 0), r(i, 1), r(i, 2)};
                               if (inDegrees) {
                                   e = quarvel::radians(e);
                               }
                               store(o, quarvel::fromEuler(e));
                           });
        },
        "angles"_a, "degrees"_a = false,
        "The unit quaternion of roll, pitch, yaw (see to_euler): (3,) -> (4,), (N, 3) -> (N, 4).");

    mod.def(
        "to_rotation_matrix",
        [](const py::object& q) {
            return mapRows(q, "q", 4, {3, 3}, [](const Rows& r, py::ssize_t i, float* o) {
                const quarvel::RotationMatrix m = quarvel::toRotationMatrix(quaternionAt(r, i));
                // Copies the matrix as one block, so m.m must be exactly the nine floats that {3,
                // 3} reserves per row, 36 bytes; any more would run into the next row's output.
                std::memcpy(o, m.m, sizeof m.m);
            });
        },
        "q"_a,
        "R with v_earth = R @ v_sensor: (4,) -> (3, 3), (N, 4) -> (N, 3, 3). q need not be unit.");

    mod.def(
        "gravity_direction",
        [](const py::object& q) {
            return mapRows(q, "q", 4, {3}, [](const Rows& r, py::ssize_t i, float* o) {
                const quarvel::Vector3 v = quarvel::gravityDirection(quaternionAt(r, i));
                o[0] = v.x, o[1] = v.y, o[2] = v.z;
            });
        },
        "q"_a,
        "The unit vector, sensor frame, that an accelerometer at rest reads (Earth up): "
        "(4,) -> (3,), (N, 4) -> (N, 3).");

    mod.def(
        "aligned_orientation",
        [](const py::object& acc, const py::object& mag) {
            // Without mag the work is one mapRows call. With it, two inputs must be walked in
            // step, and mapRows takes only one, so the second reader is prepared separately below.
            if (mag.is_none()) {
                return mapRows(acc, "acc", 3, {4}, [](const Rows& r, py::ssize_t i, float* o) {
                    store(o, quarvel::alignedOrientation(r(i, 0), r(i, 1), r(i, 2)));
                });
            }
            bool single = false;
            // Read here only for its form and row count, against which mag is checked; mapRows
            // builds its own reader of acc.
            const Rows a = vectorOrRows(acc, "acc", 3, single);
            bool magSingle = false;
            const Rows m = vectorOrRows(mag, "mag", 3, magSingle, single ? 1 : a.count(), "acc");
            // The row counts alone let an acc of shape (3,) pair with a mag of shape (1, 3), since
            // both count as one row. This refuses the mix.
            if (magSingle != single) {
                throw py::value_error("mag must have the shape of acc");
            }
            // m is captured by reference, which holds because mapRows finishes before m goes out
            // of scope. The row counts were found equal above, so the index i is valid in both
            // arrays.
            return mapRows(acc, "acc", 3, {4}, [&m](const Rows& r, py::ssize_t i, float* o) {
                store(o, quarvel::alignedOrientation(r(i, 0), r(i, 1), r(i, 2), m(i, 0), m(i, 1),
                                                     m(i, 2)));
            });
        },
        "acc"_a, "mag"_a = py::none(),
        R"(The orientation that agrees with an accelerometer reading at rest (heading 0), or with
the field's horizontal part as heading when mag is given: (3,) -> (4,), (N, 3) -> (N, 4). An
all-zero accelerometer reading gives the identity.)");
}
