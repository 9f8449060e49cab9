// The conversions: Euler angles, rotation matrices, gravity, the aligned start.
#include "common.h"

#include "QuarvelAHRSConvert.h"

namespace quarvel::bind {

namespace {

// Applies fn to each row of a (width,) or (N, width) input, giving (outShape...) or
// (N, outShape...) float32.
template <class Fn>
py::array_t<float> mapRows(py::handle in, const char* name, py::ssize_t width,
                           std::vector<py::ssize_t> outShape, Fn fn) {
    bool single = false;
    const Rows r = vectorOrRows(in, name, width, single);
    const py::ssize_t n = r.count();
    py::ssize_t outWidth = 1;
    for (py::ssize_t d : outShape) {
        outWidth *= d;
    }
    if (!single) {
        outShape.insert(outShape.begin(), n);
    }
    py::array_t<float> out = floats(outShape);
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i, o += outWidth) {
            fn(r, i, o);
        }
    }
    return out;
}

} // namespace

void bindConvert(py::module_& mod) {
    mod.def(
        "to_euler",
        [](const py::object& q, bool inDegrees) {
            return mapRows(q, "q", 4, {3}, [inDegrees](const Rows& r, py::ssize_t i, float* o) {
                quarvel::Euler e = quarvel::toEuler(quaternionAt(r, i));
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
            if (mag.is_none()) {
                return mapRows(acc, "acc", 3, {4}, [](const Rows& r, py::ssize_t i, float* o) {
                    store(o, quarvel::alignedOrientation(r(i, 0), r(i, 1), r(i, 2)));
                });
            }
            bool single = false;
            const Rows a = vectorOrRows(acc, "acc", 3, single);
            bool magSingle = false;
            const Rows m = vectorOrRows(mag, "mag", 3, magSingle, single ? 1 : a.count(), "acc");
            if (magSingle != single) {
                throw py::value_error("mag must have the shape of acc");
            }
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

} // namespace quarvel::bind
