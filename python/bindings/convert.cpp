// The conversions: Euler angles, rotation matrices, gravity, the aligned start, output frames,
// heading and linear acceleration.
#include "common.h"

#include "QuarvelAHRSConvert.h"

namespace quarvel::bind {

namespace {

// What makes a row unusable (nullptr when nothing does).
using RowCheck = const char* (*)(const Rows&, py::ssize_t);

// Exact comparison: -0.0 counts as zero, while a tiny non-zero component lets the row through. NaN
// equals nothing, so a row holding a NaN is not reported as zero either.
const char* zeroQuaternion(const Rows& r, py::ssize_t i) {
    const bool zero = r(i, 0) == 0.0f && r(i, 1) == 0.0f && r(i, 2) == 0.0f && r(i, 3) == 0.0f;
    return zero ? "is zero, not an orientation" : nullptr;
}

// Reads columns 0 to 2, so it suits three-column inputs such as acc and mag. Both NaN and the
// infinities are refused.
const char* notFinite(const Rows& r, py::ssize_t i) {
    const bool finite = std::isfinite(r(i, 0)) && std::isfinite(r(i, 1)) && std::isfinite(r(i, 2));
    return finite ? nullptr : "is not finite";
}

// A ValueError naming the first row that check refuses: "q is zero..." or "acc[3] is not
// finite: [nan, 0.0, 1.0]".
void refuseRows(const Rows& r, bool single, const char* name, py::ssize_t width, RowCheck check) {
    // Stops at the first bad row, since the throw leaves the loop. It builds Python objects for
    // the message, so the caller must hold the GIL.
    for (py::ssize_t i = 0; i < r.count(); ++i) {
        if (const char* what = check(r, i)) {
            py::list values;
            for (py::ssize_t j = 0; j < width; ++j) {
                values.append(static_cast<double>(r(i, j)));
            }
            // A lone vector has no row number to report, so its name stands alone. In a batch the
            // zero-based index follows: i = 3 with name "acc" gives "acc[3]".
            const std::string at = single ? "" : "[" + std::to_string(i) + "]";
            throw py::value_error(std::string(name) + at + " " + what + ": " + describe(values));
        }
    }
}

// Applies fn to each row of a (width,) or (N, width) input, giving (outShape...) or
// (N, outShape...) float32; rows that check refuses raise a ValueError first.
template <class Fn>
py::array_t<float> mapRows(py::handle in, const char* name, py::ssize_t width,
                           std::vector<py::ssize_t> outShape, Fn fn, RowCheck check = nullptr) {
    // Filled in by vectorOrRows. It decides below whether the result carries a leading N
    // dimension, and how refuseRows names a row.
    bool single = false;
    const Rows r = vectorOrRows(in, name, width, single);
    // Has to come before the GIL is released, because a refusal creates Python objects. It also
    // covers all rows before the output is allocated, so a bad last row costs no conversion work.
    if (check) {
        refuseRows(r, single, name, width, check);
    }
    const py::ssize_t n = r.count();
    // Floats written per row: {4} gives 4, {3, 3} gives 9, and an empty outShape leaves 1, one
    // number per row. This must be worked out before n joins outShape, or the stride in the loop
    // would be n times too large.
    py::ssize_t outWidth = 1;
    for (py::ssize_t d : outShape) {
        outWidth *= d;
    }
    // For N = 5, {3, 3} becomes (5, 3, 3) and {} becomes (5,). A single input keeps outShape as it
    // is, so {} then gives a zero-dimensional array.
    if (!single) {
        outShape.insert(outShape.begin(), n);
    }
    py::array_t<float> out = floats(outShape);
    float* o = out.mutable_data();
    {
        // fn runs without the GIL, so it must not create or touch Python objects. The inner block
        // ends the release before out is returned. The data pointer was taken beforehand for the
        // same reason.
        py::gil_scoped_release unlocked;
        // o moves in step with i: with outWidth 9, row 2 starts at float 18. fn has to fill all
        // outWidth floats, because nothing here initialises the output.
        for (py::ssize_t i = 0; i < n; ++i, o += outWidth) {
            fn(r, i, o);
        }
    }
    return out;
}

// frame="nwu", "enu" or "ned"; with sensor, also "sensor" (which gives nullopt).
std::optional<quarvel::Frame> frameArg(const std::string& name, bool sensor = false) {
    // The library's own names are tried first. "sensor" is accepted only where the caller asked
    // for it, and the error text lists it under the same condition.
    quarvel::Frame f{};
    if (quarvel::frameFromName(name.c_str(), f)) {
        return f;
    }
    if (sensor && name == "sensor") {
        return std::nullopt;
    }
    throw py::value_error(std::string("frame must be ") + (sensor ? "'sensor', " : "")
                          + "'nwu', 'enu' or 'ned', got " + describe(py::str(name)));
}

// A declination in degrees: any finite value in single precision.
float declinationArg(double degrees) {
    // The test is on the narrowed value: 1e300 is finite as a double but becomes infinity as a
    // float, so it is refused along with NaN.
    const float f = static_cast<float>(degrees);
    if (!std::isfinite(f)) {
        throw py::value_error("declination must be finite in single precision, got "
                              + describe(py::float_(degrees)));
    }
    return f;
}

// The default gravity= as Python shows it; rounded to float it is the library's.
constexpr double standardGravity = 9.80665;
// Stops the build if the library's constant and the Python default ever drift apart.
static_assert(static_cast<float>(standardGravity) == quarvel::standardGravity);

} // namespace

void bindConvert(py::module_& mod) {
    mod.def(
        "to_euler",
        [](const py::object& q, bool inDegrees, const std::string& frame, double declination) {
            // With sensor left false, frameArg either returns a frame or throws, so the optional
            // is never empty when it is dereferenced.
            const quarvel::Frame f = *frameArg(frame);
            // Checked once, ahead of the row loop: declinationArg may raise a Python error, which
            // the loop could not do without the GIL.
            const float d = declinationArg(declination);
            return mapRows(
                q, "q", 4, {3},
                [=](const Rows& r, py::ssize_t i, float* o) {
                    // The Earth frame is turned first and the angles are taken from the result,
                    // because they are read relative to that frame. toEuler gives radians, so the
                    // change to degrees comes last.
                    quarvel::Euler e = quarvel::toEuler(quarvel::toFrame(quaternionAt(r, i), f, d));
                    if (inDegrees) {
                        e = quarvel::degrees(e);
                    }
                    o[0] = e.roll, o[1] = e.pitch, o[2] = e.yaw;
                },
                zeroQuaternion);
        },
        "q"_a, "degrees"_a = false, py::kw_only(), "frame"_a = "nwu", "declination"_a = 0.0,
        R"(Roll, pitch, yaw of q: (4,) -> (3,), (N, 4) -> (N, 3), radians (or degrees).

Aerospace Z-Y-X: the sensor frame is the Earth frame turned by yaw about z, then pitch about the
new y, then roll about the new x. Roll and yaw in [-pi, pi], pitch in [-pi/2, pi/2]; at pitch
+-90 degrees roll is reported 0 and yaw carries the turn. q need not be exactly unit; a zero q raises ValueError.

frame: the Earth frame the angles are read in, "nwu" (the filter's: positive yaw turns north
toward west), "enu" or "ned" (see to_frame); declination in degrees, east positive, for true
north.)");

    mod.def(
        "to_frame",
        [](const py::object& q, const std::string& frame, double declination) {
            const quarvel::Frame f = *frameArg(frame);
            const float d = declinationArg(declination);
            // No RowCheck is passed, so mapRows does not refuse a zero q here as it does for
            // to_euler.
            return mapRows(q, "q", 4, {4}, [=](const Rows& r, py::ssize_t i, float* o) {
                store(o, quarvel::toFrame(quaternionAt(r, i), f, d));
            });
        },
        "q"_a, "frame"_a, py::kw_only(), "declination"_a = 0.0,
        R"(q with its Earth frame turned from the filter's into frame: (4,) -> (4,), (N, 4) -> (N, 4).

frame: "nwu" (the filter's own: x north, y west, z up), "enu" (x east, y north, z up) or "ned"
(x north, y east, z down). Only the Earth frame turns: the sensor's axes stay the sensor's (a
mounting changes those). declination: degrees, east positive (magnetic north lies that far
east of true north), for true north. The norm of q is kept.)");

    mod.def(
        "heading",
        [](const py::object& q, double declination) -> py::object {
            const float d = declinationArg(declination);
            // The empty outShape asks for one float per row: shape () for a single q and (N,) for
            // a batch.
            py::array_t<float> out =
                mapRows(q, "q", 4, {}, [d](const Rows& r, py::ssize_t i, float* o) {
                    *o = quarvel::heading(quaternionAt(r, i), d);
                });
            // Indexing a zero-dimensional array with an empty tuple yields NumPy's float32 scalar,
            // so a single q gives a number instead of an array. A batch is returned as the array
            // itself.
            return out.ndim() == 0 ? out[py::tuple()] : py::object(out);
        },
        "q"_a, py::kw_only(), "declination"_a = 0.0,
        R"(Compass heading, degrees in [0, 360), clockwise from north: (4,) -> float32, (N, 4) -> (N,).

The direction of the sensor's x axis projected on the horizontal, the same in every frame.
declination: degrees, east positive, for true north. q need not be exactly unit.)");

    mod.def(
        "linear_acceleration",
        [](const py::object& q, const py::object& acc, const std::string& frame, double declination,
           double gravity) {
            // An empty optional stands for "sensor" and selects the sensor-axes branch in the row
            // function below.
            const std::optional<quarvel::Frame> f = frameArg(frame, true);
            const float d = declinationArg(declination);
            const float g = finiteFloat(gravity, "gravity", true);
            bool single = false;
            // mapRows handles one input, so q is read here as well, to learn its shape and row
            // count for matching acc.
            const Rows qs = vectorOrRows(q, "q", 4, single);
            bool accSingle = false;
            const Rows a = vectorOrRows(acc, "acc", 3, accSingle, single ? 1 : qs.count(), "q");
            // The row count cannot tell these shapes apart: q of shape (1, 4) and acc of shape
            // (3,) both have one row. Without this test that pair would pass and give a (1, 3)
            // result.
            if (accSingle != single) {
                throw py::value_error(
                    "acc must be (3,) with q of shape (4,), or (N, 3) with (N, 4)");
            }
            // Capturing by reference works because mapRows finishes the loop before it returns,
            // while a, f, d and g are still alive. Row i of a goes with row i of q.
            return mapRows(q, "q", 4, {3}, [&](const Rows& r, py::ssize_t i, float* o) {
                const quarvel::Quaternion qi = quaternionAt(r, i);
                // Declination matters only in the Earth-frame branch; in the sensor's axes there
                // is no north to correct, so d is left out.
                const quarvel::Vector3 v =
                    f ? quarvel::earthLinearAcceleration(qi, a(i, 0), a(i, 1), a(i, 2), *f, d, g)
                      : quarvel::linearAcceleration(qi, a(i, 0), a(i, 1), a(i, 2), g);
                o[0] = v.x, o[1] = v.y, o[2] = v.z;
            });
        },
        "q"_a, "acc"_a, "frame"_a = "sensor", py::kw_only(), "declination"_a = 0.0,
        "gravity"_a = standardGravity,
        R"(The accelerometer reading with gravity removed: (4,), (3,) -> (3,); (N, 4), (N, 3) -> (N, 3).

frame: "sensor" (the sensor's axes), or an Earth frame, "nwu", "enu" or "ned" (see to_frame;
declination in degrees, east positive, for true north). gravity: in acc's unit, 9.80665 (m/s^2)
unless given. q need not be exactly unit.)");

    mod.def(
        "from_euler",
        [](const py::object& angles, bool inDegrees) {
            return mapRows(angles, "angles", 3, {4},
                           [inDegrees](const Rows& r, py::ssize_t i, float* o) {
                               // Columns are roll, pitch, yaw, the order to_euler writes.
                               // fromEuler takes radians, so degrees are converted first.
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
            return mapRows(
                q, "q", 4, {3, 3},
                [](const Rows& r, py::ssize_t i, float* o) {
                    const quarvel::RotationMatrix m = quarvel::toRotationMatrix(quaternionAt(r, i));
                    // Copies the whole matrix at once. sizeof m.m has to equal the nine floats
                    // that {3, 3} sets aside per row; a larger matrix type would write into the
                    // next row's place.
                    std::memcpy(o, m.m, sizeof m.m);
                },
                zeroQuaternion);
        },
        "q"_a,
        "R with v_earth = R @ v_sensor: (4,) -> (3, 3), (N, 4) -> (N, 3, 3). q need not be unit.");

    mod.def(
        "gravity_direction",
        [](const py::object& q) {
            return mapRows(
                q, "q", 4, {3},
                [](const Rows& r, py::ssize_t i, float* o) {
                    // A zero q is refused beforehand, since it describes no orientation from which
                    // to take a direction.
                    const quarvel::Vector3 v = quarvel::gravityDirection(quaternionAt(r, i));
                    o[0] = v.x, o[1] = v.y, o[2] = v.z;
                },
                zeroQuaternion);
        },
        "q"_a,
        "The unit vector, sensor frame, that an accelerometer at rest reads (Earth up): "
        "(4,) -> (3,), (N, 4) -> (N, 3).");

    mod.def(
        "aligned_orientation",
        [](const py::object& acc, const py::object& mag) {
            // Without mag there is a single input, and mapRows does the shape handling and the
            // finite check by itself.
            if (mag.is_none()) {
                return mapRows(
                    acc, "acc", 3, {4},
                    [](const Rows& r, py::ssize_t i, float* o) {
                        // alignedStart also tells what the start was built from. That part is
                        // dropped here, so a reading that aligns nothing still fills its output
                        // row.
                        store(o, quarvel::alignedStart(r(i, 0), r(i, 1), r(i, 2)).q);
                    },
                    notFinite);
            }
            bool single = false;
            // Read here for the shape and row count that mag must match; mapRows converts acc
            // again for the loop.
            const Rows a = vectorOrRows(acc, "acc", 3, single);
            bool magSingle = false;
            const Rows m = vectorOrRows(mag, "mag", 3, magSingle, single ? 1 : a.count(), "acc");
            // As with q and acc above, a (3,) vector and a (1, 3) batch both have one row, so the
            // shapes are compared separately.
            if (magSingle != single) {
                throw py::value_error("mag must have the shape of acc");
            }
            // mapRows checks just its own input, acc, so mag is checked here. If both hold a value
            // that is not finite, the error therefore names mag.
            refuseRows(m, single, "mag", 3, notFinite);
            return mapRows(
                acc, "acc", 3, {4},
                [&m](const Rows& r, py::ssize_t i, float* o) {
                    store(o, quarvel::alignedStart(r(i, 0), r(i, 1), r(i, 2), m(i, 0), m(i, 1),
                                                   m(i, 2))
                                 .q);
                },
                notFinite);
        },
        "acc"_a, "mag"_a = py::none(),
        R"(The orientation that agrees with an accelerometer reading at rest (heading 0), or with
the field's horizontal part as heading when mag is given: (3,) -> (4,), (N, 3) -> (N, 4). An
all-zero accelerometer reading gives the identity, an all-zero or vertical field heading zero; a
reading that is not finite raises ValueError naming it.)");
}

} // namespace quarvel::bind
