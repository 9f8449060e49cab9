// The calibration fits: magnetometer and accelerometer ellipsoids, gyroscope bias, Allan
// deviation and noise figures (tools/calibration). Readings are taken in double precision.
#include "calibration_file.h"
#include "common.h"
#include "ellipsoid.h"
#include "inertial.h"

#include <filesystem>

namespace quarvel::bind {

namespace {

using namespace quarvel::calibration;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An (N, 3) array of readings, or a ValueError naming the argument.
std::vector<Vec3> vectors(py::handle obj, const char* name, py::ssize_t n = -1) {
    realArray(obj, name); // the TypeError for what is not an array of real numbers
    // The conversion starts again from obj, because realArray turns integers into float32. An
    // int64 reading of 16777217 would come back from it as 16777216, while a direct conversion to
    // double keeps it exact.
    const Doubles a = Doubles::ensure(obj);
    if (a.ndim() != 2 || a.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (N, 3), got " + shapeText(a));
    }
    // The default n of -1 skips this check. Callers with two logs pass the gyroscope's row count,
    // so that row i of both belongs to the same sample.
    if (n >= 0 && a.shape(0) != n) {
        throw py::value_error(std::string(name) + " must have as many rows as gyr, got "
                              + shapeText(a));
    }
    // The readings are copied into C++ memory, so the fits can use them after the GIL is released.
    // An array of shape (0, 3) passes the checks and gives an empty vector.
    std::vector<Vec3> out(static_cast<std::size_t>(a.shape(0)));
    // The c_style flag of Doubles makes the data contiguous and row by row, whatever the strides
    // of the input. Without it the index 3 * i + column below would be wrong for a Fortran-ordered
    // or sliced array.
    const double* p = a.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    }
    return out;
}

// Copies three numbers into a new NumPy array. It allocates a Python object, so the caller must
// hold the GIL, as for the Mat3 overload and rows().
py::array_t<double> array(const Vec3& v) {
    py::array_t<double> out(3);
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

py::array_t<double> array(const Mat3& m) {
    py::array_t<double> out({3, 3});
    // NumPy's default layout is row by row, so row i starts at element 3 * i: m[1][2] lands at
    // element 5.
    for (std::size_t i = 0; i < 3; ++i) {
        std::copy(m[i].begin(), m[i].end(), out.mutable_data() + 3 * i);
    }
    return out;
}

// The inverse of vectors(): N triples become an (N, 3) array, and an empty vector becomes one of
// shape (0, 3).
py::array_t<double> rows(const std::vector<Vec3>& v) {
    py::array_t<double> out({static_cast<py::ssize_t>(v.size()), py::ssize_t{3}});
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::copy(v[i].begin(), v[i].end(), out.mutable_data() + 3 * i);
    }
    return out;
}

// Turns an unknown name into a ValueError that lists the accepted ones. The callers run it before
// they release the GIL and start a fit.
FitKind kindOf(const std::string& kind) {
    const auto k = parseKind(kind);
    if (!k) {
        throw py::value_error("kind must be 'offset', 'diagonal', 'full' or 'auto', got '" + kind
                              + "'");
    }
    return *k;
}

RestOptions restOptions(double rate, double gravity) {
    // Written as !(rate > 0) rather than rate <= 0 so that NaN is refused too, since every
    // comparison with NaN is false. Infinity passes the first test and is caught by the second.
    if (!(rate > 0) || !std::isfinite(rate)) {
        throw py::value_error("rate must be finite and positive, got " + std::to_string(rate));
    }
    // Fields other than rate and gravity keep the defaults of RestOptions.
    RestOptions o;
    o.rate = rate;
    o.gravity = gravity;
    return o;
}

// The Python classes: both fits share the ellipsoid's properties through their base.
struct EllipsoidCalibration {
    EllipsoidFit fit;
};
// Adds no data. It is a separate type because pybind11 ties each Python class to its own C++ type,
// and it gives the magnetometer its own fit() and __repr__.
struct MagnetometerCalibration : EllipsoidCalibration {};
struct AccelerometerFit : EllipsoidCalibration {
    std::vector<Vec3> poses;
};

// The properties of an ellipsoid fit, shared by both classes.
void ellipsoidProperties(py::class_<EllipsoidCalibration>& cls) {
    using C = EllipsoidCalibration;
    // Returns a reference, so reading one number does not copy the residual and inlier arrays
    // along with the fit. The property lambdas capture it by value because they outlive this
    // function.
    const auto get = [](const C& c) -> const EllipsoidFit& { return c.fit; };
    cls.def_property_readonly(
           "offset", [get](const C& c) { return array(get(c).offset); },
           "(3,) the offset subtracted from raw readings")
        .def_property_readonly(
            "matrix", [get](const C& c) { return array(get(c).matrix); },
            "(3, 3) S, symmetric positive definite: calibrated = S (raw - offset)")
        .def_property_readonly(
            "field_strength", [get](const C& c) { return get(c).fieldStrength; },
            "the norm of calibrated readings")
        .def_property_readonly("kind",
                               [get](const C& c) { return std::string(kindName(get(c).kind)); })
        .def_property_readonly(
            "coverage", [get](const C& c) { return get(c).coverage; },
            "fraction of equal-area cells of the sphere holding readings, 0-1")
        .def_property_readonly(
            "spread_before", [get](const C& c) { return get(c).spreadBefore; },
            "norm spread of the raw readings used, percent")
        .def_property_readonly(
            "spread_after", [get](const C& c) { return get(c).spreadAfter; },
            "norm spread of the calibrated readings used, percent")
        .def_property_readonly("used", [get](const C& c) { return get(c).used; })
        .def_property_readonly("left_out", [get](const C& c) { return get(c).leftOut; })
        .def_property_readonly(
            "residuals",
            [get](const C& c) {
                const auto& r = get(c).residuals;
                // Each access builds a new array, so writing into it from Python does not change
                // the stored fit. The same holds for the inliers below.
                py::array_t<double> out(static_cast<py::ssize_t>(r.size()));
                std::copy(r.begin(), r.end(), out.mutable_data());
                return out;
            },
            "(N,) calibrated norm minus field strength, every reading")
        .def_property_readonly(
            "inliers",
            [get](const C& c) {
                const auto& r = get(c).inlier;
                py::array_t<bool> out(static_cast<py::ssize_t>(r.size()));
                std::copy(r.begin(), r.end(), out.mutable_data());
                return out;
            },
            "(N,) True for the readings the fit used")
        .def_property_readonly("rms_residual", [get](const C& c) { return get(c).rmsResidual; })
        .def_property_readonly("notes", [get](const C& c) { return get(c).notes; })
        .def(
            "apply",
            [get](const C& c, const py::object& raw) {
                // vectors() returns a copy, so the loop can overwrite it in place while the
                // caller's array stays as it was.
                std::vector<Vec3> v = vectors(raw, "readings");
                for (Vec3& x : v) {
                    x = get(c).apply(x);
                }
                return rows(v);
            },
            "readings"_a, "S (readings - offset), (N, 3) float64");
}

// os.fspath accepts a str or an object such as pathlib.Path, and raises TypeError for other types
// such as numbers. That Python error passes through to the caller.
std::string pathOf(const py::object& path) {
    return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

// Calibration.load(path) and c.save(path): the calibration file (quarvel-calibrate's JSON).
void bindCalibrationFile(py::module_& mod) {
    // The class is looked up in the module, so it must be registered before this runs; otherwise
    // the lookup raises AttributeError.
    py::object cls = mod.attr("Calibration");
    py::cpp_function load(
        [](const py::object& path) {
            const std::string p = pathOf(path);
            // Checked ahead of the read so that a missing file raises FileNotFoundError, while a
            // FileError from reading or converting it becomes a ValueError.
            if (!std::filesystem::exists(p)) {
                // error_already_set takes over the Python error that is pending when it is
                // constructed, so the error has to be set before the throw.
                PyErr_SetString(PyExc_FileNotFoundError,
                                ("no calibration file '" + p + "'").c_str());
                throw py::error_already_set();
            }
            try {
                return coreCalibration(readDocument(p));
            } catch (const FileError& e) {
                throw py::value_error(e.what());
            }
        },
        py::name("load"), "path"_a,
        "The calibration in a calibration file (JSON, as quarvel-calibrate writes it).");
    cls.attr("load") = py::staticmethod(load);
    // is_method makes the function bind like a method defined on the class. Without it
    // c.save(path) would not pass c as the first argument.
    cls.attr("save") = py::cpp_function(
        [](const quarvel::Calibration& c, const py::object& path) {
            const std::string p = pathOf(path);
            try {
                // The existing document is read, changed and written back, rather than built from
                // the calibration alone. The ordered_json type keeps keys in insertion order, so
                // the entries do not get sorted by name on the way.
                nlohmann::ordered_json doc = readDocument(p, true);
                storeCalibration(doc, c, "quarvel.Calibration.save");
                writeDocument(doc, p);
            } catch (const FileError& e) {
                throw py::value_error(e.what());
            }
        },
        py::name("save"), py::is_method(cls), "path"_a,
        "Writes the numbers into a calibration file, keeping its other contents (noise figures, "
        "fit reports); through a temporary file, so a failure leaves the file as it was.");
}

} // namespace

// Registers the exception, the classes and the free functions. EllipsoidCalibration has to come
// before the two classes derived from it, because pybind11 refuses a base type it does not know
// yet.
void bindCalibrationFits(py::module_& mod) {
    // As a subclass of ValueError, a failed fit is caught by the same except clause as a bad
    // argument, and can still be told apart by its own name.
    py::register_exception<CalibrationError>(mod, "CalibrationError", PyExc_ValueError);
    bindCalibrationFile(mod);

    // No constructor is bound, so Python code gets these objects from the fit() functions of the
    // derived classes.
    py::class_<EllipsoidCalibration> base(mod, "EllipsoidCalibration",
                                          "An ellipsoid fit: calibrated = matrix @ (raw - offset), "
                                          "matrix symmetric positive definite.");
    ellipsoidProperties(base);

    py::class_<MagnetometerCalibration, EllipsoidCalibration> mag(
        mod, "MagnetometerCalibration",
        "Hard- and soft-iron calibration: calibrated = matrix @ (raw - offset).");
    mag.def_static(
        "fit",
        [](const py::object& readings, const std::string& kind, std::optional<double> strength) {
            EllipsoidOptions o;
            o.kind = kindOf(kind);
            // With None the option keeps its default in EllipsoidOptions; a given value must be
            // finite and above zero.
            if (strength) {
                if (!(*strength > 0) || !std::isfinite(*strength)) {
                    throw py::value_error("field_strength must be finite and positive");
                }
                o.fieldStrength = *strength;
            }
            const std::vector<Vec3> v = vectors(readings, "mag");
            // Python objects must not be touched from here on, which is why the readings were
            // copied first. The destructor takes the GIL back on return and also when fitEllipsoid
            // throws, before pybind11 builds the result or the Python exception.
            py::gil_scoped_release unlocked;
            MagnetometerCalibration c;
            c.fit = fitEllipsoid(v, o);
            return c;
        },
        "mag"_a, "kind"_a = "auto", "field_strength"_a = py::none(),
        "Fits (N, 3) magnetometer readings; CalibrationError when they cannot determine the fit.");
    mag.def("__repr__", [](const MagnetometerCalibration& c) {
        return "MagnetometerCalibration(kind='" + std::string(kindName(c.fit.kind))
               + "', field_strength=" + std::to_string(c.fit.fieldStrength)
               + ", coverage=" + std::to_string(c.fit.coverage) + ")";
    });

    // The C++ type AccelerometerFit appears in Python as AccelerometerCalibration. The library has
    // its own type of that name, which fit() converts into this one.
    py::class_<AccelerometerFit, EllipsoidCalibration> acc(
        mod, "AccelerometerCalibration",
        "Offset, scale and misalignment from still poses: calibrated = matrix @ (raw - offset).");
    acc.def_static(
        "fit",
        [](const py::object& gyr, const py::object& accReadings, double rate,
           const std::string& kind, double gravity) {
            const std::vector<Vec3> g = vectors(gyr, "gyr");
            // Passing the row count of gyr makes a log of unequal lengths fail here with a
            // ValueError that shows the shape of acc.
            const std::vector<Vec3> a =
                vectors(accReadings, "acc", static_cast<py::ssize_t>(g.size()));
            const RestOptions o = restOptions(rate, gravity);
            const FitKind k = kindOf(kind);
            py::gil_scoped_release unlocked;
            quarvel::calibration::AccelerometerCalibration c = accelerometerCalibration(g, a, o, k);
            AccelerometerFit out;
            // The fit and the poses are moved, so their arrays change owner instead of being
            // copied.
            out.fit = std::move(c.fit);
            out.poses = std::move(c.poses);
            return out;
        },
        "gyr"_a, "acc"_a, py::kw_only(), "rate"_a, "kind"_a = "auto",
        "gravity"_a = calibration::standardGravity,
        "Finds the still poses of a log and fits them with gravity as the norm.");
    acc.def_property_readonly(
        "poses", [](const AccelerometerFit& c) { return rows(c.poses); },
        "(K, 3) the mean reading of each still pose");

    mod.def(
        "gyro_bias",
        [](const py::object& gyr, const py::object& accReadings, double rate) {
            const std::vector<Vec3> g = vectors(gyr, "gyr");
            const std::vector<Vec3> a =
                vectors(accReadings, "acc", static_cast<py::ssize_t>(g.size()));
            const RestOptions o = restOptions(rate, calibration::standardGravity);
            // The lambda limits the GIL release to the computation. It is held again when array()
            // below allocates the result.
            const GyroscopeBias b = [&] {
                py::gil_scoped_release unlocked;
                return gyroscopeBias(g, a, o);
            }();
            return array(b.bias);
        },
        "gyr"_a, "acc"_a, py::kw_only(), "rate"_a,
        "The mean rate over the stretches at rest (rad/s, (3,)); CalibrationError when they are "
        "too short.");

    mod.def(
        "allan_deviation",
        [](const py::object& x, double rate) {
            realArray(x, "x");
            const Doubles a = Doubles::ensure(x);
            if (a.ndim() != 1 && a.ndim() != 2) {
                throw py::value_error("x must have shape (N,) or (N, C), got " + shapeText(a));
            }
            // A 1-D input counts as one column, so the same call serves both shapes.
            const std::size_t columns = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
            if (columns == 0 || a.shape(0) < 3) {
                throw py::value_error("x must hold at least 3 rows and one column, got "
                                      + shapeText(a));
            }
            // Called only for its check of rate; the returned options are dropped.
            restOptions(rate, calibration::standardGravity);
            // The span covers all values row by row, with the channels interleaved. An x of shape
            // (1000, 3) is passed as 3000 values and columns = 3.
            const AllanDeviation d = allanDeviation(
                std::span<const double>(a.data(), static_cast<std::size_t>(a.size())), columns,
                rate);
            py::array_t<double> tau(static_cast<py::ssize_t>(d.tau.size()));
            std::copy(d.tau.begin(), d.tau.end(), tau.mutable_data());
            py::array_t<double> adev(
                {static_cast<py::ssize_t>(d.tau.size()), static_cast<py::ssize_t>(columns)});
            // Copied flat into a (K, columns) array, so d.adev must hold K * columns values, with
            // the columns of one cluster time next to each other.
            std::copy(d.adev.begin(), d.adev.end(), adev.mutable_data());
            // For a 1-D input the (K, 1) result is flattened to (K,), so the output has the same
            // number of dimensions as x.
            return py::make_tuple(tau, a.ndim() == 1 ? adev.attr("reshape")(-1) : py::object(adev));
        },
        "x"_a, py::kw_only(), "rate"_a,
        "Overlapping Allan deviation at octave-spaced cluster times: (tau (K,), adev (K, C)).");

    mod.def(
        "noise_figures",
        [](const py::object& gyr, const py::object& accReadings, double rate) {
            const std::vector<Vec3> g = vectors(gyr, "gyr");
            const std::vector<Vec3> a =
                vectors(accReadings, "acc", static_cast<py::ssize_t>(g.size()));
            // Only the check of rate matters here, since noiseFigures takes the rate itself.
            restOptions(rate, calibration::standardGravity);
            const NoiseFigures f = [&] {
                py::gil_scoped_release unlocked;
                return noiseFigures(g, a, rate);
            }();
            // The pointer to member picks which figure to gather, so one helper serves both
            // sensors and both figures: it reads that field from axes 0, 1 and 2 into a (3,)
            // array.
            auto axes = [](const std::array<AxisNoise, 3>& n, double AxisNoise::*field) {
                return array(Vec3{n[0].*field, n[1].*field, n[2].*field});
            };
            py::dict d;
            d["gyroscope_noise_density"] = f.gyroscopeNoiseDensity;
            d["gyroscope_random_walk"] = f.gyroscopeRandomWalk;
            d["gyroscope_bias_instability"] = f.gyroscopeBiasInstability;
            d["accelerometer_noise_density"] = f.accelerometerNoiseDensity;
            d["accelerometer_random_walk"] = f.accelerometerRandomWalk;
            d["accelerometer_bias_instability"] = f.accelerometerBiasInstability;
            d["gyroscope_noise_density_axes"] = axes(f.gyroscope, &AxisNoise::noiseDensity);
            d["gyroscope_random_walk_axes"] = axes(f.gyroscope, &AxisNoise::randomWalk);
            d["accelerometer_noise_density_axes"] = axes(f.accelerometer, &AxisNoise::noiseDensity);
            d["accelerometer_random_walk_axes"] = axes(f.accelerometer, &AxisNoise::randomWalk);
            d["seconds"] = f.seconds;
            return d;
        },
        "gyr"_a, "acc"_a, py::kw_only(), "rate"_a,
        "Noise figures of a stationary log: densities, random walks and bias instabilities "
        "(the largest axis; *_axes per axis).");
}

} // namespace quarvel::bind
