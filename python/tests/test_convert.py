"""Conversions: known values, round trips, and batches equal to rows one at a time."""

import numpy as np
import pytest

import quarvel
from conftest import bits

S = np.float32(np.sqrt(0.5))


@pytest.mark.parametrize(
    "rpy_degrees, q",
    [
        ([0, 0, 0], [1, 0, 0, 0]),
        ([90, 0, 0], [S, S, 0, 0]),
        ([0, 90, 0], [S, 0, S, 0]),
        ([0, 0, 90], [S, 0, 0, S]),
        ([0, 0, 180], [0, 0, 0, 1]),
    ],
)
def test_known_orientations(rpy_degrees, q):
    np.testing.assert_allclose(quarvel.from_euler(rpy_degrees, degrees=True), q, atol=1e-6)
    if abs(rpy_degrees[1]) < 90:
        np.testing.assert_allclose(quarvel.to_euler(q, degrees=True), rpy_degrees, atol=1e-4)


def test_round_trip_and_frames():
    rng = np.random.default_rng(3)
    rpy = rng.uniform([-3.1, -1.5, -3.1], [3.1, 1.5, 3.1], (1000, 3))
    q = quarvel.from_euler(rpy)
    assert q.shape == (1000, 4) and q.dtype == np.float32
    np.testing.assert_allclose(quarvel.to_euler(q), rpy, atol=2e-5)
    r = quarvel.to_rotation_matrix(q).astype(np.float64)
    assert r.shape == (1000, 3, 3)
    np.testing.assert_allclose(r @ r.transpose(0, 2, 1), np.broadcast_to(np.eye(3), r.shape), atol=2e-6)
    # Gravity direction: Earth up in sensor axes, R^T z.
    np.testing.assert_allclose(quarvel.gravity_direction(q), r[:, 2, :], atol=1e-6)
    # Aligning with that reading recovers roll and pitch, heading zero.
    aligned = quarvel.to_euler(quarvel.aligned_orientation(quarvel.gravity_direction(q) * 9.81))
    np.testing.assert_allclose(aligned[:, :2], rpy[:, :2], atol=1e-3)
    np.testing.assert_allclose(aligned[:, 2], 0.0, atol=1e-6)


def test_aligned_orientation_with_a_field_recovers_heading():
    truth = quarvel.from_euler(np.radians([[10.0, -20.0, 120.0], [-5.0, 15.0, -60.0]]))
    r = quarvel.to_rotation_matrix(truth).astype(np.float64)
    acc = np.einsum("nji,j->ni", r, [0.0, 0.0, 9.81])
    mag = np.einsum("nji,j->ni", r, [20.0, 0.0, -40.0])
    got = quarvel.to_euler(quarvel.aligned_orientation(acc, mag), degrees=True)
    np.testing.assert_allclose(got, [[10.0, -20.0, 120.0], [-5.0, 15.0, -60.0]], atol=1e-3)
    np.testing.assert_array_equal(quarvel.aligned_orientation(np.zeros(3)), [1, 0, 0, 0])


@pytest.mark.parametrize(
    "fn, width",
    [
        (quarvel.to_euler, 4),
        (lambda q: quarvel.to_euler(q, degrees=True), 4),
        (quarvel.to_rotation_matrix, 4),
        (quarvel.gravity_direction, 4),
        (quarvel.from_euler, 3),
        (lambda e: quarvel.from_euler(e, degrees=True), 3),
        (quarvel.aligned_orientation, 3),
        (lambda a: quarvel.aligned_orientation(a, a[..., ::-1]), 3),
        (lambda q: quarvel.to_frame(q, "enu", declination=7.5), 4),
        (lambda q: quarvel.to_euler(q, frame="ned", declination=-3.0), 4),
        (lambda q: quarvel.heading(q, declination=12.0), 4),
        (lambda q: quarvel.linear_acceleration(q, q[..., 1:]), 4),
        (lambda q: quarvel.linear_acceleration(q, q[..., :3], "ned", declination=4.0, gravity=1.0), 4),
    ],
)
def test_batches_equal_single_rows(fn, width):
    rows = np.random.default_rng(4).normal(size=(50, width))
    batch = fn(rows)
    np.testing.assert_array_equal(bits(batch), bits([fn(row) for row in rows]))
    # Non-contiguous float64 input gives the bits of contiguous float32 input.
    np.testing.assert_array_equal(bits(fn(np.asfortranarray(rows))), bits(fn(rows.astype(np.float32))))


def test_to_euler_accepts_the_filters_short_quaternions():
    q = quarvel.from_euler([0.3, -0.2, 1.0]) * np.float32(0.9983)
    np.testing.assert_allclose(quarvel.to_euler(q), [0.3, -0.2, 1.0], atol=1e-5)


@pytest.mark.parametrize(
    "acc, mag, message",
    [
        ([np.nan, 0, 1], None, r"acc is not finite: \[nan, 0\.0, 1\.0\]"),
        ([0, 0, 1], [np.inf, 0, 0], r"mag is not finite: \[inf, 0\.0, 0\.0\]"),
        ([[0, 0, 1], [0, np.inf, 1]], None, r"acc\[1\] is not finite: \[0\.0, inf, 1\.0\]"),
        ([[0, 0, 1], [0, 0, 1]], [[1, 0, 0], [1, np.nan, 0]], r"mag\[1\] is not finite"),
    ],
)
def test_aligned_orientation_refuses_unusable_readings(acc, mag, message):
    with pytest.raises(ValueError, match=message):
        quarvel.aligned_orientation(acc, mag)


@pytest.mark.parametrize("fn", [quarvel.to_euler, quarvel.to_rotation_matrix, quarvel.gravity_direction])
def test_conversions_refuse_a_zero_quaternion(fn):
    with pytest.raises(ValueError, match=r"q is zero"):
        fn([0, 0, 0, 0])
    with pytest.raises(ValueError, match=r"q\[2\] is zero"):
        fn([[1, 0, 0, 0], [0, 1, 0, 0], [0, -0.0, 0, 0]])


# Known orientations of a sensor (x forward, y left, z up) carried as the body: magnetic heading,
# nose up, rolled right, declination; roll, pitch, yaw in NWU, ENU and NED (the sensor's axes,
# true north), then in NED for a front-right-down body; compass heading. The table of
# docs/frames.md and tests/convert_test.cpp.
KNOWN = [
    ("level, north", (0, 0, 0, 0), (0, 0, 0), (0, 0, 90), (180, 0, 0), (0, 0, 0), 0),
    ("level, east", (90, 0, 0, 0), (0, 0, -90), (0, 0, 0), (180, 0, 90), (0, 0, 90), 90),
    ("nose up 30", (0, 30, 0, 0), (0, -30, 0), (0, -30, 90), (180, 30, 0), (0, 30, 0), 0),
    ("rolled right 45", (0, 0, 45, 0), (45, 0, 0), (45, 0, 90), (-135, 0, 0), (45, 0, 0), 0),
    ("upside down", (0, 0, 180, 0), (180, 0, 0), (180, 0, 90), (0, 0, 0), (180, 0, 0), 0),
    ("heading 90", (80, 0, 0, 10), (0, 0, -90), (0, 0, 0), (180, 0, 90), (0, 0, 90), 90),
    ("heading 180", (190, 0, 0, -10), (0, 0, 180), (0, 0, -90), (180, 0, 180), (0, 0, 180), 180),
    ("heading 270", (255, 0, 0, 15), (0, 0, 90), (0, 0, 180), (180, 0, -90), (0, 0, -90), 270),
    ("tilted, heading 90", (80, 20, 10, 10), (10, -20, -90), (10, -20, 0), (-170, 20, 90), (10, 20, 90), 90),
]


def wrapped(a):
    """Angles in degrees wrapped into [-180, 180)."""
    return (np.asarray(a, dtype=np.float64) + 180.0) % 360.0 - 180.0


def readings_at(q, field=(20.0, 0.0, -40.0)):
    """What a sensor at rest at orientation q (the filter's frame) reads: gravity, field."""
    r = quarvel.to_rotation_matrix(q).astype(np.float64)
    return r.T @ [0.0, 0.0, 9.80665], r.T @ np.asarray(field)


@pytest.mark.parametrize("name, pose, nwu, enu, ned, ned_body, compass", KNOWN, ids=[k[0] for k in KNOWN])
def test_known_orientations_in_every_frame(name, pose, nwu, enu, ned, ned_body, compass):
    heading_, nose_up, roll_right, declination = pose
    q = quarvel.from_euler([roll_right, -nose_up, -heading_], degrees=True)
    for frame, want in [("nwu", nwu), ("enu", enu), ("ned", ned)]:
        got = quarvel.to_euler(q, degrees=True, frame=frame, declination=declination)
        np.testing.assert_allclose(wrapped(got - np.asarray(want)), 0.0, atol=1e-3, err_msg=frame)
        # The same as reading the angles of the converted quaternion.
        np.testing.assert_array_equal(
            bits(got), bits(quarvel.to_euler(quarvel.to_frame(q, frame, declination=declination), degrees=True)))
    # The front-right-down body: the filter started on the readings with y and z negated.
    acc, mag = readings_at(q)
    flip = np.array([1.0, -1.0, -1.0])
    body = quarvel.aligned_orientation(acc * flip, mag * flip)
    got = quarvel.to_euler(body, degrees=True, frame="ned", declination=declination)
    np.testing.assert_allclose(wrapped(got - np.asarray(ned_body)), 0.0, atol=0.01)
    for which in (q, body):
        assert wrapped(quarvel.heading(which, declination=declination) - compass) == pytest.approx(0.0, abs=0.01)


def test_worked_example_front_right_down_body():
    """A sensor with x forward, y left, z up in a front-right-down body: the body's axes are the
    sensor's x, -y, -z. Readings flipped, the filter run, NED angles as an aircraft's."""
    truth = np.array([10.0, 20.0, 120.0])  # NED roll, pitch, yaw of the body, degrees
    body_nwu = quarvel.to_frame(quarvel.from_euler(truth, degrees=True), "ned")  # NED -> NWU too
    flip = np.array([1.0, -1.0, -1.0])
    sensor = quarvel.to_rotation_matrix(body_nwu).astype(np.float64) * flip  # columns: sensor axes
    acc, mag = sensor.T @ [0.0, 0.0, 9.80665], sensor.T @ [20.0, 0.0, -40.0]
    n = 512
    q = quarvel.process(np.zeros((n, 3)), np.tile(acc * flip, (n, 1)), np.tile(mag * flip, (n, 1)), init="aligned")
    got = quarvel.to_euler(q[-1], degrees=True, frame="ned")
    np.testing.assert_allclose(wrapped(got - truth), 0.0, atol=0.2)
    assert quarvel.heading(q[-1]) == pytest.approx(120.0, abs=0.2)


def test_to_frame_bits_and_errors():
    q = np.random.default_rng(5).normal(size=(100, 4)).astype(np.float32)
    np.testing.assert_array_equal(bits(quarvel.to_frame(q, "nwu")), bits(q))
    np.testing.assert_array_equal(bits(quarvel.to_frame(q, "ned")), bits(np.stack([-q[:, 1], q[:, 0], -q[:, 3], q[:, 2]], 1)))
    assert quarvel.heading(q).shape == (100,) and isinstance(quarvel.heading(q[0]), np.float32)
    assert np.all((quarvel.heading(q) >= 0) & (quarvel.heading(q) < 360))
    with pytest.raises(ValueError, match="frame must be 'nwu', 'enu' or 'ned', got 'NED'"):
        quarvel.to_frame(q, "NED")
    with pytest.raises(ValueError, match="frame must be 'sensor', 'nwu', 'enu' or 'ned'"):
        quarvel.linear_acceleration(q, q[:, :3], "body")
    with pytest.raises(ValueError, match="declination must be finite"):
        quarvel.heading(q, declination=float("nan"))
    with pytest.raises(ValueError, match="gravity must be finite and positive"):
        quarvel.linear_acceleration(q, q[:, :3], gravity=0.0)
    with pytest.raises(ValueError, match=r"acc must have the shape of q, got \(99, 3\)"):
        quarvel.linear_acceleration(q, q[1:, :3])
    with pytest.raises(ValueError, match=r"acc must have the shape of q, got \(100, 3\)"):
        quarvel.linear_acceleration(q[0], q[:, :3])
    with pytest.raises(ValueError, match=r"acc must be \(3,\) with q of shape \(4,\), or \(N, 3\)"):
        quarvel.linear_acceleration(q[:1], q[0, :3])


def test_linear_acceleration_at_rest_and_in_motion():
    rng = np.random.default_rng(8)
    q = quarvel.from_euler(rng.uniform([-3.1, -1.5, -3.1], [3.1, 1.5, 3.1], (500, 3)))
    r = quarvel.to_rotation_matrix(q).astype(np.float64)
    # Applied acceleration in the filter's frame; the accelerometer reads it plus gravity's reaction.
    applied = rng.normal(scale=3.0, size=(500, 3))
    acc = np.einsum("nji,nj->ni", r, applied + [0.0, 0.0, 9.80665])
    short = q * np.float32(0.9983)  # the filter's quaternions are a little short of unit
    for quat in (q, short):
        np.testing.assert_allclose(quarvel.linear_acceleration(quat, acc), np.einsum("nji,nj->ni", r, applied), atol=1e-4)
        np.testing.assert_allclose(quarvel.linear_acceleration(quat, acc, "nwu"), applied, atol=1e-4)
        enu = np.stack([-applied[:, 1], applied[:, 0], applied[:, 2]], 1)
        np.testing.assert_allclose(quarvel.linear_acceleration(quat, acc, "enu"), enu, atol=1e-4)
        ned = applied * [1.0, -1.0, -1.0]
        np.testing.assert_allclose(quarvel.linear_acceleration(quat, acc, "ned"), ned, atol=1e-4)
    # At rest, in g: nothing left. True north 90 degrees east of magnetic: north becomes west.
    rest = np.einsum("nji,j->ni", r, [0.0, 0.0, 1.0])
    np.testing.assert_allclose(quarvel.linear_acceleration(q, rest, "enu", gravity=1.0), 0.0, atol=2e-6)
    turned = quarvel.linear_acceleration(q, acc, "nwu", declination=90.0)
    np.testing.assert_allclose(turned, np.stack([applied[:, 1], -applied[:, 0], applied[:, 2]], 1), atol=1e-4)
