"""The calibration file from Python: Calibration.load / save, and calibration="path.json"."""

import json

import numpy as np
import pytest

import quarvel
from conftest import bits

FILE = {
    "format": "quarvel-calibration",
    "version": 1,
    "gyroscope": {"bias": [0.01, -0.02, 0.005], "noise_density": 0.0012},
    "accelerometer": {"offset": [0.1, -0.2, 0.05], "matrix": [[1.01, 0, 0], [0, 0.99, 0], [0, 0, 1.0]]},
    "magnetometer": {"offset": [12.25, -3.5, 40.125], "matrix": [[1.02, 0.01, 0], [0.01, 0.97, 0], [0, 0, 1.0]],
                     "field_strength": 48.0, "kind": "full", "coverage": 0.9, "axes": "y,x,-z"},
    "mounting": "x,-y,-z",
}


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "cal.json"
    p.write_text(json.dumps(FILE))
    return p


def test_load_fills_every_field(path):
    c = quarvel.Calibration.load(path)
    np.testing.assert_array_equal(c.gyro_bias, np.float32([0.01, -0.02, 0.005]))
    np.testing.assert_array_equal(c.mag_offset, np.float32([12.25, -3.5, 40.125]))
    np.testing.assert_array_equal(c.mag_matrix, np.float32(FILE["magnetometer"]["matrix"]))
    np.testing.assert_array_equal(c.acc_offset, np.float32([0.1, -0.2, 0.05]))
    assert c.mag_axes == "y,x,-z"
    np.testing.assert_array_equal(c.mounting, np.diag(np.float32([1, -1, -1])))
    assert isinstance(quarvel.Calibration.load(str(path)), quarvel.Calibration)


def test_save_keeps_what_it_does_not_hold(path):
    c = quarvel.Calibration.load(path)
    c.gyro_bias = [0.5, 0.25, 0.125]
    c.save(path)
    saved = json.loads(path.read_text())
    assert saved["gyroscope"]["bias"] == [0.5, 0.25, 0.125]
    assert saved["gyroscope"]["noise_density"] == 0.0012
    assert saved["magnetometer"]["coverage"] == 0.9
    assert saved["mounting"] == "x,-y,-z"
    again = quarvel.Calibration.load(path)
    for name in ("gyro_bias", "acc_offset", "acc_matrix", "mag_offset", "mag_matrix", "mounting"):
        np.testing.assert_array_equal(bits(getattr(again, name)), bits(getattr(c, name)))
    assert again.mag_axes == c.mag_axes


def test_a_path_works_as_the_calibration(path, recording):
    gyr, acc, mag = recording
    by_path = quarvel.process(gyr[:500], acc[:500], mag[:500], rate=285.714, calibration=str(path))
    by_object = quarvel.process(gyr[:500], acc[:500], mag[:500], rate=285.714,
                                calibration=quarvel.Calibration.load(path))
    np.testing.assert_array_equal(bits(by_path), bits(by_object))
    plain = quarvel.process(gyr[:500], acc[:500], mag[:500], rate=285.714)
    assert not np.array_equal(by_path, plain)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"version": 7}, "version"),
        ({"mounting": "x,y,-z"}, "mounting"),
        ({"gyroscope": {"bias": [0, 0]}}, "gyroscope.bias"),
        ({"magnetometr": {}}, "unknown key"),
    ],
)
def test_invalid_files_are_refused(tmp_path, change, message):
    p = tmp_path / "bad.json"
    p.write_text(json.dumps({**FILE, **change}))
    with pytest.raises(ValueError, match=message):
        quarvel.Calibration.load(p)
    with pytest.raises(ValueError, match=message):
        quarvel.Filter(calibration=str(p))


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        quarvel.Calibration.load(tmp_path / "none.json")
    # Saving into a directory that does not exist fails and leaves nothing behind.
    with pytest.raises(ValueError):
        quarvel.Calibration().save(tmp_path / "missing" / "cal.json")
    assert list(tmp_path.iterdir()) == []
