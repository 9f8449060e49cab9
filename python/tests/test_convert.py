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
