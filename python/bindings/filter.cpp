// Filter, the update results, and process(): one filter over a batch.
#include "common.h"

#include "QuarvelAHRSConvert.h"

namespace quarvel::bind {

namespace {

// Steps a copy of the filter and writes back the quaternion alone. An exception from a bad reading
// or dt comes before that write, so f keeps its old state.
py::object updateOne(PyFilter& f, py::handle gyr, py::handle acc, py::handle mag,
                     const py::object& dt) {
    const Reading gr = reading(gyr, "gyr");
    const Reading ar = reading(acc, "acc");
    // Copies just the quarvel::Filter part of f. The calibration is not in it, which is why
    // f.calibration is passed separately to updateWith.
    quarvel::Filter local = f;
    if (!dt.is_none()) {
        // Changes the copy, so dt lasts for this one sample: with f.period at 1/512 and dt = 0.01,
        // the step uses 0.01 and f.period stays 1/512.
        local.period = periodValue(dt, "dt");
    }
    const quarvel::UpdateResult ran = updateWith(local, f.calibration, gr, ar, mag);
    f.q = local.q;
    // The enum's integer value is the index, so updateResults must hold its four objects in the
    // order of those values. bindFilter fills it.
    return updateResults[static_cast<int>(ran)];
}

const char* const filterDoc = R"(One orientation filter: quaternion q, gain beta, period.

Frames: q (scalar first, q0..q3) describes the sensor frame relative to the Earth frame; it
turns a vector in sensor axes into Earth axes. Earth frame: z up (against gravity), x along the
horizontal part of the magnetic field (magnetic north), y west.

Units: gyroscope in rad/s about the sensor's x, y, z axes; accelerometer and magnetometer in any
unit (only their directions are used; at rest and level the accelerometer reads +z); periods in
seconds. Readings are single precision: float64 input is rounded to float32 value by value, as a
C caller passing floats would, and the results are the C++ library's bits.

Filter(beta=0.1, rate=None, q=None, *, period=None): rate in Hz (default 512), or period in
seconds instead; q defaults to the identity (1, 0, 0, 0).

calibration=, mounting=, mag_axes=: applied to every reading before the filter, in the order raw
readings, magnetometer axes, calibration (sensor axes), mounting (see Calibration). mounting is
an axis string ("x,-y,-z": the body's x, y, z are the sensor's x, -y, -z), a quaternion (4,) or
a rotation matrix (3, 3); mag_axes an axis string ("y,x,-z": the sensor's x, y, z are read by
the magnetometer's y, x, -z). Both override the calibration's own. The quaternion is then the
body's orientation.)";

const char* const processDoc =
    R"(Run the filter over N samples and return the quaternion after each, shape (N, 4), float32.

gyr, acc, mag: arrays of shape (N, 3) (float32 or float64, any layout); mag=None runs the six-axis
update. An all-zero or unusable reading is absent, a gyroscope reading that is not finite leaves
the quaternion as it was (see UpdateResult). dt: None (use period), a scalar, or an (N,) array of
per-sample periods in seconds, each finite and > 0; it does not change period. The filter is
left at the last quaternion, so the next call continues. The GIL is released while it runs.

details=True returns (q, result) instead: result (N,) uint8, the UpdateResult of each sample
(np.bincount(result, minlength=4)[int(UpdateResult.REJECTED)] counts the samples rejected).)";

// Runs f, with each sample's UpdateResult when details is true.
py::object runWithResults(PyFilter& f, const py::object& gyr, const py::object& acc,
                          const py::object& mag, const py::object& dt, bool details,
                          py::ssize_t start = 0) {
    // Default Details and no result array: the caller gets the quaternions alone, not a tuple.
    if (!details) {
        return run(f, gyr, acc, mag, dt, Details{}, start);
    }
    // gyr is converted here just for its row count, so the array has one byte per sample. A badly
    // shaped gyr is thus reported before anything runs.
    py::array_t<std::uint8_t> results(matrix(gyr, "gyr", 3).count());
    Details d;
    // A bare pointer into results, which stays owned by this function until run has returned and
    // the tuple takes it over.
    d.results = results.mutable_data();
    py::array_t<float> q = run(f, gyr, acc, mag, dt, d, start);
    return py::make_tuple(q, results);
}

// The first row whose accelerometer reading (calibrated, as the filter sees it) gives an aligned
// start, with that start in f.q; N when there is none (f.q is then the identity).
py::ssize_t alignedStartRow(PyFilter& f, const py::object& acc, const py::object& mag) {
    const Rows a = matrix(acc, "acc", 3);
    // With mag=None this is an empty Rows whose present() is false, which the loop tests before
    // reading any magnetometer value.
    const Rows m = mag.is_none() ? Rows() : matrix(mag, "mag", 3, a.count(), "acc");
    for (py::ssize_t i = 0; i < a.count(); ++i) {
        // Copies, because calibrate changes its arguments in place. The zero gyroscope reading
        // merely fills the parameter; its result is not used.
        float g0[3] = {0.0f, 0.0f, 0.0f}, a0[3] = {a(i, 0), a(i, 1), a(i, 2)};
        float m0[3] = {0.0f, 0.0f, 0.0f};
        if (m.present()) {
            m0[0] = m(i, 0), m0[1] = m(i, 1), m0[2] = m(i, 2);
        }
        // The start must be found from calibrated readings, as the filter later sees them. With a
        // mounting of "x,-y,-z", raw readings would give the sensor's orientation instead of the
        // body's.
        calibrate(f.calibration, g0, a0, m.present() ? m0 : nullptr);
        const quarvel::AlignedStart s =
            m.present() ? quarvel::alignedStart(a0[0], a0[1], a0[2], m0[0], m0[1], m0[2])
                        : quarvel::alignedStart(a0[0], a0[1], a0[2]);
        // Rows that align nothing are passed over. If rows 0 and 1 are unusable and row 2 is
        // usable, f.q takes row 2's start and 2 is returned, which process() hands to run as the
        // start row.
        if (s.from != quarvel::AlignedFrom::nothing) {
            f.q = s.q;
            return i;
        }
    }
    // Empty input gives no warning, as there was no row to be unusable. PyErr_WarnEx returns
    // non-zero when the user's warning filter turns the warning into an exception; that Python
    // error is already set and is passed on by the throw.
    if (a.count() > 0
        && PyErr_WarnEx(PyExc_RuntimeWarning,
                        "init='aligned': no row has a usable accelerometer reading; the output "
                        "is the identity",
                        1)
               != 0) {
        throw py::error_already_set();
    }
    // Equal to N, so as a start row it leaves no sample to run. f.q has not been touched on this
    // path.
    return a.count();
}

} // namespace

void bindFilter(py::module_& mod) {
    // Registered first, because the four members are fetched from it below as the Python objects
    // that updateOne returns. Fetching them once saves building a new one per sample.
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

    // The property setters use the same checking helpers as the constructor, so a value refused
    // there is refused on assignment too. A helper that throws does so before the assignment,
    // leaving the old value in place.
    py::class_<PyFilter>(mod, "Filter", filterDoc)
        .def(py::init([](const py::object& beta, const OptionalNumber& rate, const py::object& q,
                         const OptionalNumber& period, const py::object& calibration,
                         const py::object& mounting, const py::object& magAxes) {
                 // Built as a local value and returned at the end, so an invalid argument raises
                 // before any Python Filter exists. With q=None the default quaternion stays.
                 PyFilter f;
                 f.beta = gainValue(beta, "beta");
                 f.period = periodFrom(rate, period);
                 if (!q.is_none()) {
                     f.q = quaternion(q, "q");
                 }
                 f.calibration = calibrationFrom(calibration, mounting, magAxes);
                 return f;
             }),
             "beta"_a = 0.1, "rate"_a = py::none(), "q"_a = py::none(), py::kw_only(),
             "period"_a = py::none(), "calibration"_a = py::none(), "mounting"_a = py::none(),
             "mag_axes"_a = py::none())
        .def_property(
            "calibration", [](const PyFilter& f) { return calibrationObject(f.calibration); },
            [](PyFilter& f, const py::object& c) {
                // Replaces the calibration as a whole. A mounting or mag_axes given to the
                // constructor is not merged in again; it lasts only if c itself carries it.
                f.calibration = calibrationFrom(c, py::none(), py::none());
            },
            "The Calibration applied to every reading before the filter (a copy), or None.")
        .def_property(
            "q", [](const PyFilter& f) { return readOnly(quaternionArray(f.q)); },
            [](PyFilter& f, const py::object& q) { f.q = quaternion(q, "q"); },
            "Quaternion (q0, q1, q2, q3), scalar first: a read-only float32 copy of shape (4,). "
            "Assign a new one to change it; it is used as given, not normalised.")
        .def_property(
            "beta", [](const PyFilter& f) { return f.beta; },
            [](PyFilter& f, const py::object& b) { f.beta = gainValue(b, "beta"); },
            "Gain: the rate, per second, at which the normalised gradient turns the quaternion.")
        .def_property(
            "period", [](const PyFilter& f) { return f.period; },
            [](PyFilter& f, const py::object& p) { f.period = periodValue(p, "period"); },
            "Seconds per update (1/512 by default), finite and > 0.")
        .def("update", &updateOne, "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(),
             "One sample: gyr (rad/s), acc, optional mag, each three numbers; dt in seconds "
             "overrides period for this sample. Returns the UpdateResult.")
        .def(
            "process",
            [](PyFilter& f, const py::object& gyr, const py::object& acc, const py::object& mag,
               const py::object& dt,
               bool details) { return runWithResults(f, gyr, acc, mag, dt, details); },
            "gyr"_a, "acc"_a, "mag"_a = py::none(), "dt"_a = py::none(), py::kw_only(),
            "details"_a = false, processDoc)
        .def("__copy__", [](const PyFilter& f) { return f; })
        .def(
            "__deepcopy__", [](const PyFilter& f, py::handle) { return f; }, "memo"_a)
        .def("__repr__", [](const PyFilter& f) {
            // Room for the longest text: a float in %.9g takes at most 15 characters, as in
            // -1.17549435e-38, so six numbers need 90. The fixed text adds 34 and the terminator
            // 1, 125 in all.
            char text[160];
            // Nine significant digits are enough to tell any two floats apart, so the printed
            // numbers read back as the same single-precision values.
            std::snprintf(text, sizeof text,
                          "Filter(beta=%.9g, period=%.9g, q=[%.9g, %.9g, %.9g, %.9g])",
                          static_cast<double>(f.beta), static_cast<double>(f.period),
                          static_cast<double>(f.q.q0), static_cast<double>(f.q.q1),
                          static_cast<double>(f.q.q2), static_cast<double>(f.q.q3));
            return std::string(text);
        });

    mod.def(
        "process",
        [](const py::object& gyr, const py::object& acc, const py::object& mag,
           const OptionalNumber& rate, const OptionalNumber& period, const py::object& beta,
           const py::object& init, const py::object& dt, bool details,
           const py::object& calibration, const py::object& mounting, const py::object& magAxes) {
            PyFilter f;
            // Set before init is handled, because alignedStartRow reads f.calibration. Moved below
            // it, the aligned start would come from uncalibrated readings.
            f.calibration = calibrationFrom(calibration, mounting, magAxes);
            f.beta = gainValue(beta, "beta");
            f.period = periodFrom(rate, period);
            // Stays 0 for "identity" and for a given quaternion, so those run from the first row.
            py::ssize_t start = 0;
            // A string picks a named start, and anything else is read as a quaternion. "identity"
            // needs no action, since a new PyFilter already holds it.
            if (py::isinstance<py::str>(init)) {
                const std::string how = init.cast<std::string>();
                if (how == "aligned") {
                    // Sets f.q as well as returning the row. The start row is itself run through
                    // the filter, beginning from the orientation it supplied.
                    start = alignedStartRow(f, acc, mag);
                } else if (how != "identity") {
                    throw py::value_error("init must be 'identity', 'aligned' or a quaternion, got "
                                          + describe(init));
                }
            } else {
                f.q = quaternion(init, "init");
            }
            // f is local, so its final quaternion is lost on return. To continue over a later
            // batch, a caller needs a Filter object and its process method.
            return runWithResults(f, gyr, acc, mag, dt, details, start);
        },
        "gyr"_a, "acc"_a, "mag"_a = py::none(), py::kw_only(), "rate"_a = py::none(),
        "period"_a = py::none(), "beta"_a = 0.1, "init"_a = "identity", "dt"_a = py::none(),
        "details"_a = false, "calibration"_a = py::none(), "mounting"_a = py::none(),
        "mag_axes"_a = py::none(),
        R"(Run a new filter over N samples; returns the quaternion after each, (N, 4) float32.

rate in Hz (default 512) or period in seconds; beta the gain. init: "identity", "aligned" or a
quaternion of shape (4,). "aligned" starts at the first row whose accelerometer reading is usable
(not all zero, finite), with the orientation that agrees with it and, with mag, with that row's
field when it is usable (see aligned_orientation); the rows before it are not run, their output
is the identity and their result REJECTED. With no usable row at all the output is the identity
and a RuntimeWarning says so. gyr, acc, mag, dt and details as for Filter.process; calibration,
mounting and mag_axes as for Filter (the aligned start uses the calibrated readings).)");
}

} // namespace quarvel::bind
