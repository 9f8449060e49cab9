"""Wrong shapes, lengths, dtypes and values: the exception type and a message naming the argument."""

import math

import numpy as np
import pytest

import quarvel

N3 = np.zeros((100, 3))
F = quarvel.Filter

CASES = [
    (lambda: F().process(np.zeros((100, 4)), N3), ValueError, r"gyr must have shape \(N, 3\), got \(100, 4\)"),
    (lambda: F().process(N3, np.zeros((99, 3))), ValueError, r"acc must have shape \(100, 3\) like gyr, got \(99, 3\)"),
    (lambda: F().process(N3, N3, np.zeros(3)), ValueError, r"mag must have shape \(N, 3\), got \(3,\)"),
    (lambda: F().process(np.zeros((2, 100, 3)), N3), ValueError, r"gyr must have shape \(N, 3\), got \(2, 100, 3\)"),
    (lambda: F().process(N3, N3, dt=np.ones(7)), ValueError, r"dt must be a scalar or have shape \(100,\) like gyr, got \(7,\)"),
    (lambda: F().process(N3, N3, dt=np.r_[np.ones(99), -1.0]), ValueError, r"dt must be finite and positive.*index 99"),
    (lambda: F().process(N3, N3, dt=np.r_[np.ones(5), 0.0, np.ones(94)]), ValueError, r"dt must be finite and positive.*index 5"),
    (lambda: F().process(N3, N3, dt=0.0), ValueError, r"dt must be finite and positive"),
    (lambda: F().process("abc", N3), TypeError, r"gyr must hold real numbers, got dtype <U3"),
    (lambda: F().process(N3.astype(complex), N3), TypeError, r"gyr must hold real numbers, got dtype complex128"),
    (lambda: F().process(N3, None), TypeError, r"acc must be an array of real numbers, got None"),
    (lambda: F().process(N3, N3.astype(bool)), TypeError, r"acc must hold real numbers, got dtype bool"),
    (lambda: F().update([1, 2], [0, 0, 1]), ValueError, r"gyr must have shape \(3,\), got \(2,\)"),
    (lambda: F().update([0, 0, 0], [[0, 0, 1]]), ValueError, r"acc must have shape \(3,\), got \(1, 3\)"),
    (lambda: F().update([0, 0, 0], [0, 0, 1], ["x", "y", "z"]), TypeError, r"mag must hold real numbers"),
    (lambda: F().update([0, 0, 0], [0, 0, 1], dt=math.inf), ValueError, r"dt must be finite and positive"),
    (lambda: F().update([0, 0, 0], [0, 0, 1], dt=0), ValueError, r"dt must be finite and positive"),
    (lambda: F(period=0.0), ValueError, r"period must be finite and positive"),
    (lambda: quarvel.process(N3, N3, period=0.0), ValueError, r"period must be finite and positive"),
    (lambda: quarvel.RobustFilter().update([0, 0, 0], [0, 0, 1], dt=0.0), ValueError, r"dt must be finite and positive"),
    (lambda: F(rate=0.0), ValueError, r"rate must be finite and positive"),
    (lambda: F(rate=1e-300), ValueError, r"rate must be finite and positive"),
    (lambda: F(rate=100.0, period=0.01), ValueError, r"give rate or period, not both"),
    (lambda: F(beta=-0.1), ValueError, r"beta must be finite and non-negative"),
    (lambda: F(beta=math.nan), ValueError, r"beta must be finite and non-negative"),
    (lambda: F(q=[1, 0, 0]), ValueError, r"q must have shape \(4,\), got \(3,\)"),
    (lambda: F(q=[0, 0, 0, 0]), ValueError, r"q must be finite and not zero"),
    (lambda: setattr(F(), "q", [math.nan, 0, 0, 1]), ValueError, r"q must be finite and not zero"),
    (lambda: setattr(F(), "period", -1.0), ValueError, r"period must be finite and positive"),
    (lambda: setattr(F(), "period", 0.0), ValueError, r"period must be finite and positive"),
    (lambda: setattr(quarvel.RobustFilter(), "period", 0.0), ValueError, r"period must be finite and positive"),
    (lambda: quarvel.process(N3, N3, init="level"), ValueError, r"init must be 'identity', 'aligned' or a quaternion, got 'level'"),
    (lambda: quarvel.process(N3, N3, init=[1, 0]), ValueError, r"init must have shape \(4,\), got \(2,\)"),
    (lambda: quarvel.to_euler(np.zeros((5, 3))), ValueError, r"q must have shape \(4,\) or \(N, 4\), got \(5, 3\)"),
    (lambda: quarvel.from_euler(np.zeros((5, 4))), ValueError, r"angles must have shape \(3,\) or \(N, 3\), got \(5, 4\)"),
    (lambda: quarvel.to_rotation_matrix(np.zeros((2, 2, 4))), ValueError, r"q must have shape \(4,\) or \(N, 4\), got \(2, 2, 4\)"),
    (lambda: quarvel.gravity_direction(object()), TypeError, r"q must hold real numbers, got dtype object"),
    (lambda: quarvel.aligned_orientation(N3, np.zeros((99, 3))), ValueError, r"mag must have the shape of acc, got \(99, 3\)"),
    (lambda: quarvel.aligned_orientation(np.zeros(3), N3), ValueError, r"mag must have the shape of acc, got \(100, 3\)"),
    (lambda: quarvel.FilterBank([0.1]).process(N3, N3, threads=0), ValueError, r"threads must be at least 1, got 0"),
    (lambda: quarvel.FilterBank([0.1]).process(N3, N3, threads=-3), ValueError, r"threads must be at least 1, got -3"),
    (lambda: quarvel.FilterBank([0.1]).process(N3, N3, threads=2.0), TypeError, r"threads must be an int or None"),
    (lambda: quarvel.FilterBank([0.1]).process(N3, N3, threads=True), TypeError, r"threads must be an int or None"),
]


# A number given as anything else: one short TypeError naming the argument, not the list of
# signatures pybind11 prints.
NOT_NUMBERS = [
    lambda: F(rate="200"),
    lambda: F(period="0.01"),
    lambda: F(beta="0.1"),
    lambda: setattr(F(), "beta", "0.1"),
    lambda: setattr(F(), "period", "0.01"),
    lambda: F().update([0, 0, 0], [0, 0, 1], dt="0.01"),
    lambda: quarvel.process(N3, N3, rate="200"),
    lambda: quarvel.process(N3, N3, period="0.01"),
    lambda: quarvel.process(N3, N3, beta="0.1"),
    lambda: quarvel.RobustFilter(rate="200"),
    lambda: quarvel.RobustFilter(period="0.01"),
    lambda: setattr(quarvel.RobustFilter(), "period", "0.01"),
    lambda: quarvel.RobustFilter().update([0, 0, 0], [0, 0, 1], dt="0.01"),
    lambda: quarvel.FilterBank([0.1], rate="200"),
    lambda: quarvel.FilterBank([0.1], period="0.01"),
]


@pytest.mark.parametrize("call", NOT_NUMBERS)
def test_numbers_that_are_text_get_a_short_type_error(call):
    with pytest.raises(TypeError) as e:
        call()
    text = str(e.value)
    assert "must be a number, got '" in text and "\n" not in text and len(text) < 80, text


@pytest.mark.parametrize("call, error, message", CASES, ids=[c[2][:40] for c in CASES])
def test_error(call, error, message):
    with pytest.raises(error, match=message):
        call()
