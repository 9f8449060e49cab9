// Calibration: magnetometer axes, sensor-axes calibration and mounting, and the keywords that
// give them to the filters (calibration=, mounting=, mag_axes=).
#include "common.h"

#include <cstdio>

namespace quarvel::bind {

namespace {

// Writes each entry as an optional minus and a letter: 1, 2, 3 stand for x, y, z, so {2, 1, -3}
// becomes "y,x,-z". An entry whose size is outside 1 to 3 is written as the letter of its own
// position.
std::string axesText(const signed char axes[3]) {
    // The longest text, such as "-x,-y,-z", takes 8 characters. No terminator is written, so the
    // string is built from the two pointers.
    char text[12];
    char* p = text;
    for (int k = 0; k < 3; ++k) {
        const int a = axes[k] < 0 ? -axes[k] : axes[k];
        if (k) {
            *p++ = ',';
        }
        if (axes[k] < 0) {
            *p++ = '-';
        }
        *p++ = static_cast<char>('x' + (a >= 1 && a <= 3 ? a - 1 : k));
    }
    return std::string(text, p);
}

// The string is checked before parseAxes writes, so a refused value leaves c.magAxes as it was.
// None is refused here as well: callers with an optional argument test for it first.
void setMagAxes(quarvel::Calibration& c, const py::object& text) {
    if (!py::isinstance<py::str>(text)) {
        throw py::type_error("mag_axes must be an axis string like \"y,x,-z\", got "
                             + describe(text));
    }
    const std::string t = text.cast<std::string>();
    if (const char* why = quarvel::axesError(t.c_str(), false)) {
        throw py::value_error("mag_axes " + describe(text) + ": " + why);
    }
    quarvel::parseAxes(t.c_str(), c.magAxes);
}

// An array of exactly this shape, finite, as floats (row-major).
std::vector<float> finiteArray(const py::object& obj, const char* name,
                               std::vector<py::ssize_t> shape) {
    // The callers pass a shape of {3} or {3, 3}, and the error text knows only these two.
    py::array a = realArray(obj, name);
    bool ok = a.ndim() == static_cast<py::ssize_t>(shape.size());
    // ok is tested first in the loop condition, so the sizes are not read when the number of
    // dimensions is wrong.
    for (std::size_t i = 0; ok && i < shape.size(); ++i) {
        ok = a.shape(static_cast<py::ssize_t>(i)) == shape[i];
    }
    if (!ok) {
        throw py::value_error(std::string(name) + " must have shape "
                              + (shape.size() == 1 ? "(3,)" : "(3, 3)") + ", got " + shapeText(a));
    }
    // A vector is viewed as one row of three, so the same loop reads both shapes.
    const Rows r(shape.size() == 1 ? a.reshape({py::ssize_t{1}, shape[0]}) : a);
    std::vector<float> out;
    for (py::ssize_t i = 0; i < r.count(); ++i) {
        for (py::ssize_t j = 0; j < shape.back(); ++j) {
            out.push_back(r(i, j));
            // The test is made on the stored float, so a float64 such as 1e300, finite in itself
            // but too large for float32, is refused too.
            if (!std::isfinite(out.back())) {
                throw py::value_error(std::string(name) + " must be finite, got " + describe(obj));
            }
        }
    }
    return out;
}

// All nine values are read and checked before m is touched, so an error leaves the old matrix
// whole. They are row-major: m[1][2] takes v[5].
void setMatrix(float m[3][3], const py::object& obj, const char* name) {
    const std::vector<float> v = finiteArray(obj, name, {3, 3});
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = v[static_cast<std::size_t>(3 * i + j)];
        }
    }
}

// As in setMatrix, out changes only once all the values have passed.
void setVector(quarvel::Vector3& out, const py::object& obj, const char* name) {
    const std::vector<float> v = finiteArray(obj, name, {3});
    out = {v[0], v[1], v[2]};
}

// Accepts three forms, told apart by type and shape: an axis string, a quaternion of shape (4,) or
// a (3, 3) matrix. All of them end up as the matrix in c.mounting.
void setMounting(quarvel::Calibration& c, const py::object& mounting) {
    if (py::isinstance<py::str>(mounting)) {
        const std::string t = mounting.cast<std::string>();
        if (const char* why = quarvel::axesError(t.c_str(), true)) {
            throw py::value_error("mounting " + describe(mounting) + ": " + why);
        }
        quarvel::mountingFromAxes(t.c_str(), c.mounting);
        return;
    }
    py::array a = realArray(mounting, "mounting");
    if (a.ndim() == 1 && a.shape(0) == 4) {
        quarvel::mountingFromQuaternion(quaternion(a, "mounting"), c.mounting);
        return;
    }
    // setMatrix would refuse a wrong shape too, but its message would name only (3, 3); this one
    // lists all the accepted forms.
    if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3) {
        throw py::value_error("mounting must be an axis string like \"x,-y,-z\", a quaternion of "
                              "shape (4,) or a rotation matrix of shape (3, 3), got shape "
                              + shapeText(a));
    }
    // The values go through a local matrix, because they still have to pass the rotation check in
    // mountingFromMatrix; finite numbers alone are not enough for a mounting.
    float m[3][3];
    setMatrix(m, a, "mounting");
    if (!quarvel::mountingFromMatrix(m, c.mounting)) {
        throw py::value_error("mounting must be a rotation matrix (orthonormal rows, determinant "
                              "+1, within 1e-3), got "
                              + describe(mounting));
    }
}

// The array is a copy, so changing its elements could not reach the calibration. A new value has
// to be assigned through the property.
py::array_t<float> vectorArray(const quarvel::Vector3& v) {
    py::array_t<float> out = floats({3});
    float* o = out.mutable_data();
    o[0] = v.x, o[1] = v.y, o[2] = v.z;
    return readOnly(out);
}

py::array_t<float> matrixArray(const float m[3][3]) {
    py::array_t<float> out = floats({3, 3});
    // A float[3][3] is nine contiguous floats, row by row, the same order as a new (3, 3) array,
    // so one copy is enough.
    std::memcpy(out.mutable_data(), m, 9 * sizeof(float));
    return readOnly(out);
}

// c.apply(gyr, acc, mag=None): the calibrated readings, (N, 3) each, or (3,) for one sample.
py::tuple applyTo(const quarvel::Calibration& c, const py::object& gyr, const py::object& acc,
                  const py::object& mag) {
    // The flags record which inputs came as a single (3,) vector. Acc and mag are also checked
    // against gyr's count.
    bool single = false, accSingle = false, magSingle = false;
    const Rows g = vectorOrRows(gyr, "gyr", 3, single);
    const Rows a = vectorOrRows(acc, "acc", 3, accSingle, g.count(), "gyr");
    const Rows m =
        mag.is_none() ? Rows() : vectorOrRows(mag, "mag", 3, magSingle, g.count(), "gyr");
    // The counts cannot tell (3,) from (1, 3), since both hold one row, so the flags are compared
    // as well. The outputs take gyr's shape, which is right only if all inputs have the same form.
    if (accSingle != single || (m.present() && magSingle != single)) {
        throw py::value_error("gyr, acc and mag must all be (3,) or all (N, 3)");
    }
    const py::ssize_t n = g.count();
    std::vector<py::ssize_t> shape =
        single ? std::vector<py::ssize_t>{3} : std::vector<py::ssize_t>{n, 3};
    py::array_t<float> go = floats(shape), ao = floats(shape);
    // Without a mag this is an empty array that is neither written nor returned, and mp below
    // stays where it is.
    py::array_t<float> mo = floats(m.present() ? shape : std::vector<py::ssize_t>{0});
    float *gp = go.mutable_data(), *ap = ao.mutable_data(), *mp = mo.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i, gp += 3, ap += 3, mp += m.present() ? 3 : 0) {
        for (int k = 0; k < 3; ++k) {
            gp[k] = g(i, k);
            ap[k] = a(i, k);
            if (m.present()) {
                mp[k] = m(i, k);
            }
        }
        // Works in place on the output rows just filled, so the caller's arrays are not changed.
        quarvel::applyCalibration(c, gp, ap, m.present() ? mp : nullptr);
    }
    if (!m.present()) {
        return py::make_tuple(go, ao, py::none());
    }
    return py::make_tuple(go, ao, mo);
}

const char* const calibrationDoc =
    R"(What is applied to the raw readings before the filter, in this order:

1. mag_axes: the magnetometer's axes in the sensor's, an axis string: "y,x,-z" means the
   sensor's x, y, z are read by the magnetometer's y, x and -z (it may be mirrored);
2. in the sensor's axes: gyr - gyro_bias (rad/s); acc_matrix @ (acc - acc_offset);
   mag_matrix @ (mag - mag_offset);
3. mounting: the sensor-to-body rotation, (3, 3) with the body's axes as rows, applied to all
   three readings. Set it as an axis string ("x,-y,-z": the body's x, y, z are the sensor's x,
   -y, -z), a quaternion (4,) turning sensor axes into body axes, or a rotation matrix.

Flips and swaps are applied exactly: the filter gives the bits it gives on flipped readings.
The defaults change nothing. An all-zero accelerometer or magnetometer reading (absent) stays
absent.

Calibration(*, mounting=None, mag_axes=None, gyro_bias=None, acc_offset=None, acc_matrix=None,
mag_offset=None, mag_matrix=None))";

} // namespace

// Combines the three keywords into one calibration: the given one, or the defaults, is the base,
// and mounting and mag_axes replace its fields. Giving all three as None yields an empty optional,
// which lets a bank skip the calibration step and its copy of the readings.
std::optional<quarvel::Calibration> calibrationFrom(const py::object& calibration,
                                                    const py::object& mounting,
                                                    const py::object& magAxes) {
    if (calibration.is_none() && mounting.is_none() && magAxes.is_none()) {
        return std::nullopt;
    }
    quarvel::Calibration c;
    if (!calibration.is_none()) {
        py::object cls = py::module_::import("quarvel._core").attr("Calibration");
        py::object given = calibration;
        // A string or an object with __fspath__, Python's protocol for path objects, is taken as a
        // path.
        const bool path =
            py::isinstance<py::str>(calibration) || py::hasattr(calibration, "__fspath__");
        // bindCalibration does not define load, so its presence is tested at run time. Without it
        // a path stays as given, fails the type check below, and the message leaves out "or a
        // path".
        if (path && py::hasattr(cls, "load")) {
            given = cls.attr("load")(calibration);
        }
        if (!py::isinstance<quarvel::Calibration>(given)) {
            throw py::type_error("calibration must be a quarvel.Calibration"
                                 + std::string(py::hasattr(cls, "load") ? " or a path" : "")
                                 + ", got " + describe(calibration));
        }
        // This is a copy, so the overrides below do not alter the caller's Calibration.
        c = given.cast<quarvel::Calibration>();
    }
    if (!mounting.is_none()) {
        setMounting(c, mounting);
    }
    if (!magAxes.is_none()) {
        setMagAxes(c, magAxes);
    }
    return c;
}

// The Python object gets its own copy. Setting a field on what a filter's calibration property
// returns therefore does not affect the filter; the changed object must be assigned back.
py::object calibrationObject(const std::optional<quarvel::Calibration>& c) {
    return c ? py::cast(*c) : py::none();
}

void bindCalibration(py::module_& mod) {
    py::class_<quarvel::Calibration>(mod, "Calibration", calibrationDoc)
        .def(py::init([](const py::object& mounting, const py::object& magAxes,
                         const py::object& gyroBias, const py::object& accOffset,
                         const py::object& accMatrix, const py::object& magOffset,
                         const py::object& magMatrix) {
                 // Starts from the defaults, and each keyword other than None goes through the
                 // same helper as its property setter, so both ways accept the same values and
                 // raise the same errors.
                 quarvel::Calibration c;
                 if (!mounting.is_none()) {
                     setMounting(c, mounting);
                 }
                 if (!magAxes.is_none()) {
                     setMagAxes(c, magAxes);
                 }
                 if (!gyroBias.is_none()) {
                     setVector(c.gyroBias, gyroBias, "gyro_bias");
                 }
                 if (!accOffset.is_none()) {
                     setVector(c.accOffset, accOffset, "acc_offset");
                 }
                 if (!accMatrix.is_none()) {
                     setMatrix(c.accMatrix, accMatrix, "acc_matrix");
                 }
                 if (!magOffset.is_none()) {
                     setVector(c.magOffset, magOffset, "mag_offset");
                 }
                 if (!magMatrix.is_none()) {
                     setMatrix(c.magMatrix, magMatrix, "mag_matrix");
                 }
                 return c;
             }),
             py::kw_only(), "mounting"_a = py::none(), "mag_axes"_a = py::none(),
             "gyro_bias"_a = py::none(), "acc_offset"_a = py::none(), "acc_matrix"_a = py::none(),
             "mag_offset"_a = py::none(), "mag_matrix"_a = py::none())
        .def_property(
            "mag_axes", [](const quarvel::Calibration& c) { return axesText(c.magAxes); },
            [](quarvel::Calibration& c, const py::object& v) { setMagAxes(c, v); },
            "The magnetometer's axes as an axis string, \"x,y,z\" by default.")
        .def_property(
            "gyro_bias", [](const quarvel::Calibration& c) { return vectorArray(c.gyroBias); },
            [](quarvel::Calibration& c, const py::object& v) {
                setVector(c.gyroBias, v, "gyro_bias");
            },
            "Gyroscope bias, rad/s, shape (3,), subtracted in the sensor's axes.")
        .def_property(
            "acc_offset", [](const quarvel::Calibration& c) { return vectorArray(c.accOffset); },
            [](quarvel::Calibration& c, const py::object& v) {
                setVector(c.accOffset, v, "acc_offset");
            },
            "Accelerometer offset, shape (3,).")
        .def_property(
            "acc_matrix", [](const quarvel::Calibration& c) { return matrixArray(c.accMatrix); },
            [](quarvel::Calibration& c, const py::object& v) {
                setMatrix(c.accMatrix, v, "acc_matrix");
            },
            "Accelerometer matrix, shape (3, 3): acc_matrix @ (acc - acc_offset).")
        .def_property(
            "mag_offset", [](const quarvel::Calibration& c) { return vectorArray(c.magOffset); },
            [](quarvel::Calibration& c, const py::object& v) {
                setVector(c.magOffset, v, "mag_offset");
            },
            "Magnetometer offset (hard iron), shape (3,), in the sensor's axes.")
        .def_property(
            "mag_matrix", [](const quarvel::Calibration& c) { return matrixArray(c.magMatrix); },
            [](quarvel::Calibration& c, const py::object& v) {
                setMatrix(c.magMatrix, v, "mag_matrix");
            },
            "Magnetometer matrix (soft iron), shape (3, 3): mag_matrix @ (mag - mag_offset).")
        .def_property(
            "mounting", [](const quarvel::Calibration& c) { return matrixArray(c.mounting); },
            [](quarvel::Calibration& c, const py::object& v) { setMounting(c, v); },
            "Sensor-to-body rotation, shape (3, 3), rows the body's axes; set it as an axis "
            "string, a quaternion (4,) or a rotation matrix.")
        .def("apply", &applyTo, "gyr"_a, "acc"_a, "mag"_a = py::none(),
             "The calibrated readings (gyr, acc, mag), float32, each of the shape given ((N, 3) "
             "or (3,)); mag None gives None. The filters apply the same step themselves.")
        .def("__copy__", [](const quarvel::Calibration& c) { return c; })
        .def(
            "__deepcopy__", [](const quarvel::Calibration& c, py::handle) { return c; }, "memo"_a)
        .def("__eq__",
             [](const quarvel::Calibration& a, const py::object& other) {
                 // Comparing with another type, None included, gives False rather than an error.
                 if (!py::isinstance<quarvel::Calibration>(other)) {
                     return false;
                 }
                 const auto& b = other.cast<const quarvel::Calibration&>();
                 // The axes are compared as text, so entries that axesText writes alike count as
                 // equal. The numbers are compared bit by bit, which makes 0.0 and -0.0 different.
                 // The memcmp calls on vectors rely on x, y and z lying next to each other at the
                 // start of Vector3.
                 return axesText(a.magAxes) == axesText(b.magAxes)
                        && std::memcmp(&a.gyroBias, &b.gyroBias, 3 * sizeof(float)) == 0
                        && std::memcmp(&a.accOffset, &b.accOffset, 3 * sizeof(float)) == 0
                        && std::memcmp(a.accMatrix, b.accMatrix, sizeof a.accMatrix) == 0
                        && std::memcmp(&a.magOffset, &b.magOffset, 3 * sizeof(float)) == 0
                        && std::memcmp(a.magMatrix, b.magMatrix, sizeof a.magMatrix) == 0
                        && std::memcmp(a.mounting, b.mounting, sizeof a.mounting) == 0;
             })
        .def("__repr__", [](const quarvel::Calibration& c) {
            // The longest result is 141 characters: 8 for the axes, 12 for each of the six numbers
            // (as in -1.23457e-05) and 61 of fixed text. snprintf would cut anything longer to
            // fit. The matrices, the mounting and acc_offset are not shown, so two calibrations
            // that compare unequal can print the same.
            char text[200];
            std::snprintf(text, sizeof text,
                          "Calibration(mag_axes='%s', mag_offset=[%.6g, %.6g, %.6g], "
                          "gyro_bias=[%.6g, %.6g, %.6g])",
                          axesText(c.magAxes).c_str(), static_cast<double>(c.magOffset.x),
                          static_cast<double>(c.magOffset.y), static_cast<double>(c.magOffset.z),
                          static_cast<double>(c.gyroBias.x), static_cast<double>(c.gyroBias.y),
                          static_cast<double>(c.gyroBias.z));
            return std::string(text);
        });
}

} // namespace quarvel::bind
