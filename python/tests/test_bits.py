"""The package gives the C++ library's bits: the checked-in C trace and the replay tool's output."""

import os
import subprocess

import numpy as np
import pytest

import quarvel
from conftest import DATA, RECORDING, RECORDING_RATE, bits

GAINS = [0.1, 0.5, 0.033, 2.0]


@pytest.fixture(scope="module")
def table(reference_model):
    """The mixed sample table: axes (6 or 9), gyr, acc, mag as float64 arrays."""
    rows = reference_model.read_samples(str(DATA / "mixed_samples.h"))
    axes = np.array([r[0] for r in rows])
    gyr, acc, mag = (np.array([r[k] for r in rows]) for k in (1, 2, 3))
    return axes, gyr, acc, mag


@pytest.fixture(scope="module")
def expected():
    """Per pass, the quaternion bits after each sample of the table, from the C trace."""
    passes = {}
    for line in (DATA / "c_interface_trace.expected").read_text().splitlines():
        fields = line.split()
        if "." in fields[0] and fields[0][0].isdigit():
            passes.setdefault(int(fields[0].split(".")[0]), []).append([int(x, 16) for x in fields[2:6]])
    return [np.array(passes[p], dtype=np.uint32) for p in sorted(passes)]


def test_batch_gives_the_c_trace(table, expected):
    axes, gyr, acc, mag = table
    # An all-zero field makes the nine-axis update the six-axis one, so one batch covers both.
    field = np.where((axes == 9)[:, None], mag, 0.0)
    f = quarvel.Filter()
    for gain, want in zip(GAINS, expected):
        f.beta = gain
        np.testing.assert_array_equal(bits(f.process(gyr, acc, field)), want)


def test_one_update_at_a_time_gives_the_c_trace(table, expected):
    axes, gyr, acc, mag = table
    f = quarvel.Filter()
    for gain, want in zip(GAINS, expected):
        f.beta = gain
        got = []
        for i in range(len(axes)):
            f.update(gyr[i], acc[i], mag[i] if axes[i] == 9 else None)
            got.append(f.q)
        np.testing.assert_array_equal(bits(got), want)


@pytest.mark.parametrize(
    "layout",
    [
        lambda x: x.astype(np.float32),
        lambda x: np.asfortranarray(x),
        lambda x: np.repeat(x, 2, axis=0)[::2],  # strided rows
        lambda x: np.ascontiguousarray(x[::-1])[::-1],  # negative strides
        lambda x: np.hstack([x, x]).reshape(len(x), 2, 3)[:, 1, :],  # a view into a wider array
        lambda x: x.astype(">f8"),  # foreign byte order
        lambda x: x.tolist(),  # plain lists
    ],
    ids=["float32", "fortran", "strided", "reversed", "view", "big-endian", "list"],
)
def test_every_layout_gives_the_same_bits(table, expected, layout):
    axes, gyr, acc, mag = table
    field = np.where((axes == 9)[:, None], mag, 0.0)
    f = quarvel.Filter()
    np.testing.assert_array_equal(bits(f.process(layout(gyr), layout(acc), layout(field))), expected[0])


def test_recording_equals_quarvel_replay(recording):
    replay = os.environ.get("QUARVEL_REPLAY")
    if not replay:
        pytest.skip("QUARVEL_REPLAY (the path of quarvel-replay) not set")
    out = subprocess.run(
        [replay, "--rate", str(RECORDING_RATE), "--init", str(RECORDING)],
        check=True, capture_output=True, text=True,
    ).stdout
    # %.9g reads back to the same float32.
    want = np.loadtxt(out.splitlines(), delimiter=",", skiprows=1, dtype=np.float64).astype(np.float32)
    gyr, acc, mag = recording
    got = quarvel.process(gyr, acc, mag, rate=RECORDING_RATE, init="aligned")
    assert got.shape == (13500, 4)
    np.testing.assert_array_equal(bits(got), bits(want))


def test_frames_heading_and_linear_acceleration_equal_quarvel_replay(recording):
    replay = os.environ.get("QUARVEL_REPLAY")
    if not replay:
        pytest.skip("QUARVEL_REPLAY (the path of quarvel-replay) not set")
    out = subprocess.run(
        [replay, "--rate", str(RECORDING_RATE), "--init", "--frame", "enu", "--declination", "4.5",
         "--output-columns", "q,euler,heading,linear,linear_earth", str(RECORDING)],
        check=True, capture_output=True, text=True,
    ).stdout
    want = np.loadtxt(out.splitlines(), delimiter=",", skiprows=1, dtype=np.float64).astype(np.float32)
    gyr, acc, mag = recording
    q = quarvel.process(gyr, acc, mag, rate=RECORDING_RATE, init="aligned")
    got = np.hstack([
        quarvel.to_frame(q, "enu", declination=4.5),
        quarvel.to_euler(q, degrees=True, frame="enu", declination=4.5),
        quarvel.heading(q, declination=4.5)[:, None],
        quarvel.linear_acceleration(q, acc),
        quarvel.linear_acceleration(q, acc, "enu", declination=4.5),
    ])
    np.testing.assert_array_equal(bits(got), bits(want))
