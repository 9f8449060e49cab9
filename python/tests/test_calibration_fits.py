"""The calibration fits from Python: simulated distortions recovered, refusals, shapes, errors."""

import numpy as np
import pytest

import quarvel

from conftest import RECORDING_RATE


def distorted_field(n=3000, noise=0.4, outliers=0.0, hemisphere=False, seed=3):
    """Readings of a 48 uT field from directions over the sphere, distorted by a known W and
    offset: raw = W field + offset (+ noise, + wild readings)."""
    rng = np.random.default_rng(seed)
    u = rng.normal(size=(n, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    if hemisphere:
        u[:, 2] = np.abs(u[:, 2])
    angle = 0.7
    axis = np.array([0.48, 0.6, 0.64])
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    r = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k
    w = r @ np.diag([1.18, 0.91, 1.04]) @ r.T
    offset = np.array([24.0, -13.5, 38.0])
    raw = (48 * u) @ w.T + offset + noise * rng.normal(size=(n, 3))
    wild = int(outliers * n)
    raw[:wild] += rng.uniform(-150, 150, size=(wild, 3))
    return raw, w, offset


@pytest.mark.parametrize("outliers", [0.0, 0.01])
def test_magnetometer_fit_recovers_offset_and_matrix(outliers):
    raw, w, offset = distorted_field(outliers=outliers)
    cal = quarvel.MagnetometerCalibration.fit(raw)
    assert cal.kind == "full"
    assert np.linalg.norm(cal.offset - offset) < 0.5
    s_true = np.linalg.inv(w)
    error = np.linalg.norm(cal.matrix / np.linalg.norm(cal.matrix) - s_true / np.linalg.norm(s_true))
    assert error < 0.01
    np.testing.assert_array_equal(cal.matrix, cal.matrix.T)
    assert cal.coverage > 0.95
    assert cal.left_out >= int(outliers * 3000) * 0.9 and cal.left_out <= int(outliers * 3000) + 30
    assert cal.used + cal.left_out == 3000
    assert cal.residuals.shape == (3000,) and cal.inliers.shape == (3000,)
    assert cal.spread_after < 1.0 < cal.spread_before
    calibrated = cal.apply(raw[cal.inliers])
    assert calibrated.shape == (cal.used, 3)
    np.testing.assert_allclose(np.linalg.norm(calibrated, axis=1).mean(), cal.field_strength, rtol=1e-3)
    assert np.allclose(np.linalg.norm(calibrated, axis=1) - cal.field_strength, cal.residuals[cal.inliers])


def test_known_field_strength_and_kinds():
    raw, _, _ = distorted_field()
    cal = quarvel.MagnetometerCalibration.fit(raw, kind="diagonal", field_strength=50.0)
    assert cal.kind == "diagonal" and cal.field_strength == 50.0
    assert np.count_nonzero(cal.matrix - np.diag(np.diag(cal.matrix))) == 0
    sphere = quarvel.MagnetometerCalibration.fit(raw, kind="offset")
    np.testing.assert_array_equal(sphere.matrix, np.eye(3))


def test_half_sphere_fits_a_smaller_kind_and_reports_it():
    raw, _, _ = distorted_field(hemisphere=True)
    cal = quarvel.MagnetometerCalibration.fit(raw)
    assert cal.kind in ("offset", "diagonal")
    assert cal.coverage < 0.6
    assert any("coverage" in note for note in cal.notes)
    with pytest.raises(quarvel.CalibrationError):
        quarvel.MagnetometerCalibration.fit(raw, kind="full")


def test_one_axis_is_refused_with_advice():
    t = np.linspace(0, 2 * np.pi, 500)
    flat = np.c_[20 * np.cos(t) + 5, 20 * np.sin(t) - 3, np.full_like(t, 40.0)]
    with pytest.raises(quarvel.CalibrationError, match="cannot determine even an offset") as e:
        quarvel.MagnetometerCalibration.fit(flat)
    assert "+z, -z" in str(e.value) and "turn the sensor" in str(e.value)
    assert issubclass(quarvel.CalibrationError, ValueError)


def test_real_recording_narrows_the_spread(recording):
    _, _, mag = recording
    cal = quarvel.MagnetometerCalibration.fit(mag)
    assert cal.spread_before == pytest.approx(1.87, abs=0.01)
    assert cal.spread_after < 1.70
    assert 0.3 < cal.coverage < 0.5


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: quarvel.MagnetometerCalibration.fit(np.zeros((10, 2))), ValueError),
        (lambda: quarvel.MagnetometerCalibration.fit("readings"), TypeError),
        (lambda: quarvel.MagnetometerCalibration.fit(np.ones((10, 3)), kind="round"), ValueError),
        (lambda: quarvel.MagnetometerCalibration.fit(np.ones((10, 3)), field_strength=-1.0), ValueError),
        (lambda: quarvel.gyro_bias(np.zeros((10, 3)), np.zeros((9, 3)), rate=100.0), ValueError),
        (lambda: quarvel.gyro_bias(np.zeros((10, 3)), np.zeros((10, 3)), rate=0.0), ValueError),
        (lambda: quarvel.allan_deviation(np.zeros((2, 3)), rate=100.0), ValueError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def rest_log(seconds, rate, bias, gravity, rng):
    n = int(seconds * rate)
    return bias + 0.003 * rng.normal(size=(n, 3)), gravity + 0.02 * rng.normal(size=(n, 3))


def moving_log(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    gyr = np.c_[2 * np.sin(3 * t), 1.5 * np.cos(2.1 * t), np.sin(1.3 * t)]
    acc = np.c_[3 * np.sin(2 * t), 9.81 * np.cos(0.5 * t), 4 * np.sin(0.5 * t)]
    return gyr, acc


def test_gyro_bias_uses_only_rest():
    rng = np.random.default_rng(5)
    bias = np.array([0.012, -0.021, 0.0045])
    g1, a1 = rest_log(3, 100, bias, [0, 0, 9.81], rng)
    g2, a2 = moving_log(10, 100)
    g = np.r_[g1, g2 + bias]
    a = np.r_[a1, a2]
    np.testing.assert_allclose(quarvel.gyro_bias(g, a, rate=100.0), bias, atol=6e-4)
    with pytest.raises(quarvel.CalibrationError, match="at rest"):
        quarvel.gyro_bias(g2, a2, rate=100.0)


def test_allan_deviation_of_white_noise():
    rng = np.random.default_rng(6)
    rate, density = 100.0, 0.002
    x = density * np.sqrt(rate) * rng.normal(size=(100000, 3))
    tau, adev = quarvel.allan_deviation(x, rate=rate)
    assert adev.shape == (len(tau), 3)
    np.testing.assert_allclose(tau[1:] / tau[:-1], 2.0)
    assert tau[0] == 1 / rate
    np.testing.assert_allclose(adev[:8] * np.sqrt(tau[:8, None]), density, rtol=0.06)
    tau1, adev1 = quarvel.allan_deviation(x[:, 0], rate=rate)
    assert adev1.shape == tau1.shape
    np.testing.assert_array_equal(adev1, adev[:, 0])


def test_noise_figures_names_and_values():
    rng = np.random.default_rng(7)
    rate, density = 100.0, 0.002
    n = 200000
    gyr = density * np.sqrt(rate) * rng.normal(size=(n, 3))
    acc = np.array([0, 0, 9.81]) + 0.02 * np.sqrt(rate) * rng.normal(size=(n, 3))
    f = quarvel.noise_figures(gyr, acc, rate=rate)
    for name in ("gyroscope_noise_density", "gyroscope_random_walk", "accelerometer_noise_density",
                 "accelerometer_random_walk", "gyroscope_bias_instability"):
        assert name in f
    assert f["gyroscope_noise_density"] == pytest.approx(density, rel=0.05)
    assert f["accelerometer_noise_density"] == pytest.approx(0.02, rel=0.05)
    assert f["gyroscope_noise_density_axes"].shape == (3,)
    gyr_moving, acc_moving = moving_log(60, rate)
    with pytest.raises(quarvel.CalibrationError, match="moves"):
        quarvel.noise_figures(gyr_moving, acc_moving, rate=rate)


def test_accelerometer_from_still_poses():
    rng = np.random.default_rng(8)
    w = np.array([[1.02, 0.008, -0.005], [0.008, 0.985, 0.004], [-0.005, 0.004, 1.01]])
    offset = np.array([0.12, -0.25, 0.18])
    directions = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1], [1, 1, 0],
                  [-1, 0, 1], [0, 1, -1], [1, -1, 1], [-1, -1, -1], [1, 0, -1], [0, -1, 1], [-1, 1, 1]]
    gyr, acc = [], []
    for d in directions:
        u = np.array(d, float) / np.linalg.norm(d)
        g, a = rest_log(2, 100, np.zeros(3), w @ (9.80665 * u) + offset, rng)
        mg, ma = moving_log(1, 100)
        gyr += [g, mg]
        acc += [a, ma]
    cal = quarvel.AccelerometerCalibration.fit(np.concatenate(gyr), np.concatenate(acc), rate=100.0)
    assert cal.kind == "full"
    assert cal.poses.shape == (len(directions), 3)
    np.testing.assert_allclose(cal.offset, offset, atol=0.01)
    np.testing.assert_allclose(cal.matrix @ w, np.eye(3), atol=0.002)
    assert cal.field_strength == 9.80665


def test_recording_gyro_bias_from_its_still_stretches(recording):
    gyr, acc, _ = recording
    bias = quarvel.gyro_bias(gyr, acc, rate=RECORDING_RATE)
    assert bias.shape == (3,)
    assert np.all(np.abs(bias) < 0.01)
