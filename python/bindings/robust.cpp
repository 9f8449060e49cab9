// RobustFilter, its flags, and its settings by the names of the C++ table.
#include "common.h"

#include "QuarvelAHRSRobustSettings.h"

#include <cstdio>

namespace quarvel::bind {

namespace {

// Settings from keyword arguments: the names of the C++ table, numbers checked finite and
// non-negative, switches as bool.
void applySettings(quarvel::RobustFilter::Settings& s, const py::kwargs& kwargs) {
    for (const auto& item : kwargs) {
        // Keys go through py::str because the settings property can hand over a dict with keys of
        // another type: a key 3 is looked up as "3" like any other name.
        const std::string name = py::str(item.first);
        const quarvel::RobustSettingName* n = quarvel::findRobustSetting(name.data(), name.size());
        if (!n) {
            std::string known;
            // The names are listed from the same table the lookup uses, so the message keeps up
            // with it. The separator is empty for the first name only, which gives "a, b, c" with
            // no leading comma.
            for (const quarvel::RobustSettingName& k : quarvel::robustSettingNames) {
                known += (known.empty() ? "" : ", ") + std::string(k.name);
            }
            throw py::type_error("unknown setting '" + name + "'; the settings are: " + known);
        }
        // A table entry holds pointers to members of Settings: a non-null flag selects the bool it
        // points to, otherwise number selects the numeric member.
        if (n->flag) {
            // The check is on the type, not on truthiness: 1, 0, None and "False" are all refused
            // instead of being converted.
            if (!py::isinstance<py::bool_>(item.second)) {
                throw py::type_error(name + " must be True or False, got " + describe(item.second));
            }
            s.*(n->flag) = item.second.cast<bool>();
        } else {
            // Checked before the cast, so that text such as "3" is refused with the setting's
            // name. Subclasses of float pass, numpy.float64 among them, but numpy.float32 is not
            // one and is refused.
            if (!PyFloat_Check(item.second.ptr()) && !PyLong_Check(item.second.ptr())) {
                throw py::type_error(name + " must be a number, got " + describe(item.second));
            }
            s.*(n->number) = finiteFloat(item.second.cast<double>(), n->name, false);
        }
    }
}

// Walks the table applySettings searches, so a dict made here can be passed back, whole or in
// part, to the constructor or the settings property. A setting added to the table shows up in both
// directions without a change here.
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

// Works on a copy of the whole object and assigns it back only at the end, so an exception on the
// way, for instance over a bad dt or mag, leaves the caller's filter as it was.
py::object robustUpdate(PyRobust& f, py::handle gyr, py::handle acc, py::handle mag,
                        const py::object& dt) {
    const Reading gr = reading(gyr, "gyr");
    const Reading ar = reading(acc, "acc");
    PyRobust local = f;
    // dt holds for this one sample. With a period of 1/512 and dt=0.01, the copy steps by 0.01.
    if (!dt.is_none()) {
        local.filter.period = periodValue(dt, "dt");
    }
    // mag goes on unconverted, since it may be None, unlike gyr and acc, which are always
    // converted above.
    const quarvel::RobustStatus s = updateWith(local, f.calibration, gr, ar, mag);
    // Must come before the copy is stored: without it the dt of this sample would become the
    // period of all later updates.
    local.filter.period = f.filter.period;
    f = local;
    // The result's enum value is the index, so the entries of updateResults must stay in the order
    // of the enumerators.
    return py::make_tuple(updateResults[static_cast<int>(s.result)], s.flags);
}

const char* const robustDoc =
    R"(The robust estimator: a gyroscope-kept (strapdown) orientation corrected toward
the accelerometer low-passed in its own frame and, nine-axis, about the vertical from the field's
horizontal part; a gyroscope bias filter with its own covariance (rest and motion), acceleration
and magnetic rejection on time budgets (they cannot lock in), a start-up alignment.

RobustFilter(rate=None, *, period=None, **settings): rate in Hz (default 512) or period in
seconds; settings by name (see settings, or RobustFilter.default_settings()), for example
RobustFilter(rate=200, acc_seconds=3, mag_rejection=False). Frames and units as Filter; thresholds
on the accelerometer and magnetometer are fractions of their learned norms, angles in radians.
calibration=, mounting=, mag_axes=: applied to every reading first, as for Filter.)";

} // namespace

void bindRobust(py::module_& mod) {
    // py::arithmetic gives the enum the integer operators, so callers can test a returned value
    // with flags & RobustFlag.REST.
    py::enum_<quarvel::RobustStatus::Flag>(mod, "RobustFlag", py::arithmetic(),
                                           "Bits of the flags a RobustFilter update returns.")
        .value("REST", quarvel::RobustStatus::rest,
               "the sensor is at rest; the gyroscope bias is being learned")
        .value("ACCELEROMETER_REJECTED", quarvel::RobustStatus::accelerometerRejected,
               "linear acceleration: the inclination correction paused or samples left out")
        .value("MAGNETOMETER_REJECTED", quarvel::RobustStatus::magnetometerRejected,
               "the magnetometer was not used (magnetic disturbance)")
        .value("RECOVERING", quarvel::RobustStatus::recovering,
               "a rejection's time ran out: readings used again, or a new field reference taken")
        .value("STARTING", quarvel::RobustStatus::starting,
               "the start-up ramp of the time constants is running");

    py::class_<PyRobust>(mod, "RobustFilter", robustDoc)
        .def(py::init([](const OptionalNumber& rate, const OptionalNumber& period,
                         const py::object& calibration, const py::object& mounting,
                         const py::object& magAxes, const py::kwargs& settings) {
                 // Built as a local and returned by value: if any argument is refused, no Python
                 // object comes into being. Keywords that match no named parameter land in
                 // settings, so a misspelt period is reported by applySettings as an unknown
                 // setting.
                 PyRobust f;
                 f.filter.period = periodFrom(rate, period);
                 applySettings(f.settings, settings);
                 f.calibration = calibrationFrom(calibration, mounting, magAxes);
                 return f;
             }),
             "rate"_a = py::none(), py::kw_only(), "period"_a = py::none(),
             "calibration"_a = py::none(), "mounting"_a = py::none(), "mag_axes"_a = py::none())
        .def_property(
            "calibration", [](const PyRobust& f) { return calibrationObject(f.calibration); },
            [](PyRobust& f, const py::object& c) {
                // Replaces the calibration as a whole: mounting and axes are passed as None, so
                // those given to the constructor are not merged into the new one.
                f.calibration = calibrationFrom(c, py::none(), py::none());
            },
            "The Calibration applied to every reading before the layer (a copy), or None.")
        .def_static(
            "default_settings", [] { return settingsDict(quarvel::RobustFilter::Settings{}); },
            "The default settings, by name.")
        .def_static(
            "settings_off", [] { return settingsDict(quarvel::RobustFilter::Settings::off()); },
            "Every feature off: with these a RobustFilter gives a plain Filter's bits.")
        .def_property(
            "settings", [](const PyRobust& f) { return settingsDict(f.settings); },
            [](PyRobust& f, const py::dict& d) {
                // Repacked as kwargs so that assignment runs through the same checks as the
                // constructor. The getter's dict is a copy: f.settings["acc_seconds"] = 3 alters
                // only that copy, while f.settings = {"acc_seconds": 3} reaches the filter.
                py::kwargs k;
                for (const auto& item : d) {
                    k[item.first] = item.second;
                }
                applySettings(f.settings, k);
            },
            "The settings as a dict (a copy); assigning a dict changes the settings it names.")
        .def_property(
            "q", [](const PyRobust& f) { return readOnly(quaternionArray(f.filter.q)); },
            [](PyRobust& f, const py::object& q) { f.filter.q = quaternion(q, "q"); },
            "Quaternion (q0, q1, q2, q3), scalar first: a read-only float32 copy of shape (4,).")
        .def_property(
            "bias",
            [](const PyRobust& f) {
                const quarvel::Vector3 b = f.bias();
                py::array_t<float> out = floats({3});
                // The values are written before readOnly is applied, because mutable_data throws
                // on an array that is not writeable.
                float* o = out.mutable_data();
                o[0] = b.x, o[1] = b.y, o[2] = b.z;
                return readOnly(out);
            },
            [](PyRobust& f, const py::object& b) {
                const Reading r = reading(b, "bias");
                // A bias is kept as state rather than used for one sample, so a single NaN or
                // infinite component is refused before setBias is reached.
                if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.z)) {
                    throw py::value_error("bias must be finite, got " + describe(b));
                }
                f.setBias({r.x, r.y, r.z});
            },
            "Gyroscope bias estimate, rad/s, shape (3,). Assign one saved earlier to restore it.")
        .def_property(
            "period", [](const PyRobust& f) { return f.filter.period; },
            [](PyRobust& f, const py::object& p) { f.filter.period = periodValue(p, "period"); },
            "Seconds per update (1/512 by default).")
        .def_property_readonly(
            "filter", [](const PyRobust& f) { return PyFilter(f.filter); },
            "A copy of the filter that holds the estimate (its q; its gain is used with "
            "inertial=False).")
        .def("update", &robustUpdate, "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(),
             "One sample, as Filter.update. Returns (UpdateResult, flags), flags a combination "
             "of RobustFlag bits.")
        .def(
            "process",
            [](PyRobust& f, const py::object& gyr, const py::object& acc, const py::object& mag,
               const py::object& dt, bool details) -> py::object {
                // Taken before the branch, so gyr is checked to be a three-column matrix in either
                // mode; the count then sizes the detail arrays.
                const py::ssize_t n = matrix(gyr, "gyr", 3).count();
                if (!details) {
                    return run(f, gyr, acc, mag, dt);
                }
                py::array_t<std::uint8_t> flags(std::vector<py::ssize_t>{n});
                py::array_t<float> bias = floats({n, 3});
                // Details holds bare pointers into the two arrays, which own the memory and must
                // stay alive and unresized until run returns. For 1000 samples that is room for
                // 1000 flag bytes and 3000 floats.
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
        .def("__copy__", [](const PyRobust& f) { return f; })
        .def(
            "__deepcopy__", [](const PyRobust& f, py::handle) { return f; }, "memo"_a)
        .def("__repr__", [](const PyRobust& f) {
            // Large enough for the longest text: 33 fixed characters, five numbers of at most 15
            // (as in -1.17549435e-38) and the terminator make 109.
            char text[160];
            // Nine significant digits are enough to tell any two floats apart, so the printed
            // values can be read back exactly; a period of 1/512 prints as 0.001953125.
            std::snprintf(text, sizeof text,
                          "RobustFilter(period=%.9g, q=[%.9g, %.9g, %.9g, %.9g])",
                          static_cast<double>(f.filter.period), static_cast<double>(f.filter.q.q0),
                          static_cast<double>(f.filter.q.q1), static_cast<double>(f.filter.q.q2),
                          static_cast<double>(f.filter.q.q3));
            return std::string(text);
        });
}

} // namespace quarvel::bind
