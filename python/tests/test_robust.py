"""RobustFilter: the C++ layer's bits, its settings by name, flags and bias per sample."""

import copy

import numpy as np
import pytest

import quarvel
from conftest import RECORDING_RATE, bits


def test_every_feature_off_is_the_plain_filter(recording):
    gyr, acc, mag = recording
    off = quarvel.RobustFilter(rate=RECORDING_RATE, **quarvel.RobustFilter.settings_off())
    plain = quarvel.Filter(rate=RECORDING_RATE)
    np.testing.assert_array_equal(bits(off.process(gyr, acc, mag)), bits(plain.process(gyr, acc, mag)))
    np.testing.assert_array_equal(bits(off.process(gyr, acc)), bits(plain.process(gyr, acc)))


def test_process_equals_update_one_sample_at_a_time(recording):
    gyr, acc, mag = (x[:3000] for x in recording)
    batch = quarvel.RobustFilter(rate=RECORDING_RATE)
    q, flags, bias = batch.process(gyr, acc, mag, details=True)
    single = quarvel.RobustFilter(rate=RECORDING_RATE)
    for i in range(len(gyr)):
        result, f = single.update(gyr[i], acc[i], mag[i])
        assert f == flags[i]
        assert isinstance(result, quarvel.UpdateResult)
        np.testing.assert_array_equal(bits(single.q), bits(q[i]))
    np.testing.assert_array_equal(bits(single.bias), bits(bias[-1]))
    np.testing.assert_array_equal(bits(batch.bias), bits(bias[-1]))
    assert q.shape == (3000, 4) and flags.dtype == np.uint8 and bias.shape == (3000, 3)


def test_the_recording_starts_at_rest_and_learns_a_bias(recording):
    gyr, acc, mag = recording
    f = quarvel.RobustFilter(rate=RECORDING_RATE)
    q, flags, bias = f.process(gyr, acc, mag, details=True)
    rest = (flags & quarvel.RobustFlag.REST) != 0
    assert rest[: int(3 * RECORDING_RATE)].any()
    assert (flags[:10] & quarvel.RobustFlag.STARTING).all()
    # The bias is small but not zero, and the gyroscope at rest reads about it.
    assert 0 < np.abs(bias[-1]).max() < 0.02
    np.testing.assert_allclose(gyr[rest].mean(axis=0), bias[-1], atol=2e-3)
    assert np.allclose(np.linalg.norm(q, axis=1), 1, atol=1e-6)


def test_settings_by_name():
    f = quarvel.RobustFilter(rate=200, beta=0.05, mag_rejection=False, rest_seconds=2)
    s = f.settings
    assert s["beta"] == np.float32(0.05) and s["mag_rejection"] is False and s["rest_seconds"] == 2
    assert f.period == np.float32(1 / 200)
    defaults = quarvel.RobustFilter.default_settings()
    assert set(defaults) == set(s) and defaults["mag_rejection"] is True
    f.settings = {"beta": 0.2}
    assert f.settings["beta"] == np.float32(0.2) and f.settings["rest_seconds"] == 2


@pytest.mark.parametrize(
    "kwargs, error, words",
    [({"betta": 0.1}, TypeError, "unknown setting 'betta'"),
     ({"beta": -1.0}, ValueError, "beta must be finite and non-negative"),
     ({"beta": float("nan")}, ValueError, "beta must be finite"),
     ({"normalise": 1}, TypeError, "normalise must be True or False"),
     ({"beta": "fast"}, TypeError, "beta must be a number"),
     ({"rate": 0.0}, ValueError, "rate must be finite and positive")],
)
def test_bad_settings(kwargs, error, words):
    with pytest.raises(error, match=words):
        quarvel.RobustFilter(**kwargs)


def test_bias_can_be_restored_and_copies_are_independent():
    f = quarvel.RobustFilter(rate=100)
    f.bias = [0.01, -0.02, 0.005]
    np.testing.assert_array_equal(f.bias, np.float32([0.01, -0.02, 0.005]))
    with pytest.raises(ValueError):
        f.bias = [0, float("inf"), 0]
    with pytest.raises(ValueError):
        f.bias[0] = 1.0
    g = copy.deepcopy(f)
    g.update([0, 0, 0], [0, 3.0, 9.3])
    np.testing.assert_array_equal(bits(f.q), bits(np.float32([1, 0, 0, 0])))
    assert not np.array_equal(bits(g.q), bits(f.q))


def test_shapes_are_checked():
    f = quarvel.RobustFilter()
    with pytest.raises(ValueError, match=r"acc must have shape \(5, 3\) like gyr"):
        f.process(np.zeros((5, 3)), np.zeros((4, 3)))
    with pytest.raises(ValueError, match=r"gyr must have shape \(N, 3\)"):
        f.process(np.zeros((5, 2)), np.zeros((5, 3)))
