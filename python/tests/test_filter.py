"""Filter and process: state, periods, starts, what each update reports, and the GIL."""

import copy
import math
import threading

import numpy as np
import pytest

import quarvel
from conftest import bits


def motion(n, seed=1):
    """n samples of turning motion with gravity and a field, float64."""
    rng = np.random.default_rng(seed)
    gyr = rng.normal(0.0, 1.0, (n, 3))
    acc = rng.normal([0.0, 0.0, 9.81], 0.5, (n, 3))
    mag = rng.normal([20.0, 0.0, -40.0], 2.0, (n, 3))
    return gyr, acc, mag


def test_defaults():
    f = quarvel.Filter()
    assert f.beta == np.float32(0.1) and f.period == 2.0**-9 == quarvel.UPDATE_PERIOD
    np.testing.assert_array_equal(f.q, [1, 0, 0, 0])
    assert f.q.dtype == np.float32 and f.q.shape == (4,)


@pytest.mark.parametrize(
    "kwargs, period",
    [({"rate": 200.0}, np.float32(1 / 200)), ({"period": 0.01}, np.float32(0.01)),
     ({"rate": 285.714}, np.float32(1.0 / 285.714))],
)
def test_rate_or_period(kwargs, period):
    assert quarvel.Filter(**kwargs).period == period


def test_q_is_a_read_only_copy_and_assignable():
    f = quarvel.Filter(q=[0.5, 0.5, 0.5, 0.5])
    q = f.q
    with pytest.raises(ValueError):
        q[0] = 2.0
    f.update([0.1, 0.2, 0.3], [0, 0, 9.81])
    np.testing.assert_array_equal(q, [0.5, 0.5, 0.5, 0.5])  # the copy did not move
    f.q = np.array([1.0, 0.0, 0.0, 0.0])
    np.testing.assert_array_equal(f.q, [1, 0, 0, 0])


def test_process_continues_where_it_stopped():
    gyr, acc, mag = motion(300)
    whole = quarvel.Filter().process(gyr, acc, mag)
    f = quarvel.Filter()
    parts = np.vstack([f.process(gyr[:100], acc[:100], mag[:100]), f.process(gyr[100:], acc[100:], mag[100:])])
    np.testing.assert_array_equal(bits(parts), bits(whole))
    np.testing.assert_array_equal(bits(f.q), bits(whole[-1]))


def test_process_equals_update_per_sample():
    gyr, acc, mag = motion(200)
    dt = np.random.default_rng(2).uniform(0.004, 0.006, 200)
    batch = quarvel.Filter().process(gyr, acc, mag, dt=dt)
    f = quarvel.Filter()
    one = []
    for i in range(200):
        assert f.update(gyr[i], acc[i], mag[i], dt=dt[i]) == quarvel.UpdateResult.NINE_AXIS
        one.append(f.q)
    np.testing.assert_array_equal(bits(one), bits(batch))


def test_dt_scalar_and_array_agree_and_leave_period_alone():
    gyr, acc, _ = motion(100)
    f = quarvel.Filter()
    a = f.process(gyr, acc, dt=0.01)
    assert f.period == quarvel.UPDATE_PERIOD
    b = quarvel.Filter().process(gyr, acc, dt=np.full(100, 0.01, dtype=np.float32))
    c = quarvel.Filter(period=0.01).process(gyr, acc)
    np.testing.assert_array_equal(bits(a), bits(b))
    np.testing.assert_array_equal(bits(a), bits(c))


def test_float64_is_rounded_to_float32_first():
    gyr, acc, mag = motion(100)
    a = quarvel.Filter().process(gyr, acc, mag)
    b = quarvel.Filter().process(gyr.astype(np.float32), acc.astype(np.float32), mag.astype(np.float32))
    np.testing.assert_array_equal(bits(a), bits(b))


def test_integers_are_readings_too():
    acc = np.array([[0, 0, 1]] * 5)
    got = quarvel.Filter().process(np.zeros((5, 3), dtype=np.int16), acc)
    want = quarvel.Filter().process(np.zeros((5, 3)), acc.astype(float))
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.mark.parametrize(
    "gyr, acc, mag, result",
    [
        ([0.1, 0, 0], [0, 0, 1], [1, 0, 0], quarvel.UpdateResult.NINE_AXIS),
        ([0.1, 0, 0], [0, 0, 1], None, quarvel.UpdateResult.SIX_AXIS),
        ([0.1, 0, 0], [0, 0, 1], [0, -0.0, 0], quarvel.UpdateResult.SIX_AXIS),
        ([0.1, 0, 0], [0, 0, 1], [math.nan, 0, 0], quarvel.UpdateResult.SIX_AXIS),
        ([0.1, 0, 0], [0, 0, 0], [1, 0, 0], quarvel.UpdateResult.GYROSCOPE_ONLY),
        ([0.1, 0, 0], [math.inf, 0, 1], None, quarvel.UpdateResult.GYROSCOPE_ONLY),
        ([math.nan, 0, 0], [0, 0, 1], [1, 0, 0], quarvel.UpdateResult.REJECTED),
    ],
)
def test_update_reports_what_ran(gyr, acc, mag, result):
    f = quarvel.Filter()
    assert f.update(gyr, acc, mag) == result
    assert np.all(np.isfinite(f.q))


def test_bad_samples_in_a_batch_leave_the_quaternion_finite():
    gyr, acc, mag = motion(50)
    gyr[10] = np.nan
    acc[20] = np.inf
    mag[30] = [1e30, 0, 0]
    q = quarvel.Filter().process(gyr, acc, mag)
    assert np.all(np.isfinite(q))
    np.testing.assert_array_equal(q[10], q[9])  # a NaN rate is rejected


@pytest.mark.parametrize("with_field", [False, True])
def test_aligned_start(with_field):
    # A sensor at rest, rolled 30 degrees and yawed 50: the aligned start is right from the first
    # sample, and the filter stays there.
    truth = quarvel.from_euler([30.0, 0.0, 50.0], degrees=True)
    r = quarvel.to_rotation_matrix(truth).astype(np.float64)
    acc = np.tile(r.T @ [0.0, 0.0, 9.81], (200, 1))
    mag = np.tile(r.T @ [20.0, 0.0, -40.0], (200, 1)) if with_field else None
    q = quarvel.process(np.zeros((200, 3)), acc, mag, rate=100.0, init="aligned")
    rpy = quarvel.to_euler(q, degrees=True)
    want = [30.0, 0.0, 50.0 if with_field else 0.0]
    np.testing.assert_allclose(rpy[0], want, atol=0.2)
    np.testing.assert_allclose(rpy[-1], want, atol=0.2)


@pytest.mark.parametrize(
    "acc0, mag0, start",
    [
        ([np.nan, 0, 1], [20, 0, -40], 1),  # no accelerometer: start at the next row
        ([0, 0, 0], [20, 0, -40], 1),
        ([0, np.inf, 1], [np.nan, 0, 0], 1),
        ([0, 0, 9.81], [np.nan, 0, -40], 0),  # tilt from row 0, heading zero
        ([0, 0, 9.81], [20, np.inf, -40], 0),
    ],
)
def test_aligned_start_uses_the_first_usable_rows(acc0, mag0, start):
    gyr, acc, mag = motion(30)
    acc[0], mag[0] = acc0, mag0
    q, result = quarvel.process(gyr, acc, mag, rate=100.0, init="aligned", details=True)
    assert np.all(np.isfinite(q))
    np.testing.assert_array_equal(q[:start], np.tile([1, 0, 0, 0], (start, 1)))
    assert np.all(result[:start] == int(quarvel.UpdateResult.REJECTED))
    a, m = acc[start].astype(np.float32), mag[start].astype(np.float32)
    usable_field = np.all(np.isfinite(m))
    first = quarvel.aligned_orientation(a, m) if usable_field else quarvel.aligned_orientation(a)
    want = quarvel.Filter(rate=100.0, q=first).process(gyr[start:], acc[start:], mag[start:])
    np.testing.assert_array_equal(bits(q[start:]), bits(want))


def test_aligned_start_without_a_usable_row_says_so():
    acc = np.zeros((5, 3))
    acc[2] = np.nan
    with pytest.warns(RuntimeWarning, match="no row has a usable accelerometer reading"):
        q = quarvel.process(np.ones((5, 3)), acc, init="aligned")
    np.testing.assert_array_equal(q, np.tile([1, 0, 0, 0], (5, 1)))


@pytest.mark.parametrize("with_field", [False, True])
def test_details_give_each_samples_update_result(with_field):
    gyr, acc, mag = motion(40)
    gyr[3] = np.nan
    acc[5] = 0.0
    mag[7] = np.inf
    m = mag if with_field else None
    f = quarvel.Filter(rate=100.0)
    q, result = f.process(gyr, acc, m, details=True)
    assert result.shape == (40,) and result.dtype == np.uint8
    g = quarvel.Filter(rate=100.0)
    want = [g.update(gyr[i], acc[i], None if m is None else m[i]) for i in range(40)]
    np.testing.assert_array_equal(result, [int(w) for w in want])
    np.testing.assert_array_equal(bits(q), bits(quarvel.Filter(rate=100.0).process(gyr, acc, m)))
    np.testing.assert_array_equal(f.q, g.q)
    counts = np.bincount(result, minlength=4)
    assert counts[int(quarvel.UpdateResult.REJECTED)] == 1
    assert counts[int(quarvel.UpdateResult.GYROSCOPE_ONLY)] == 1
    assert counts[int(quarvel.UpdateResult.SIX_AXIS)] == (38 if not with_field else 1)
    q2, result2 = quarvel.process(gyr, acc, m, rate=100.0, details=True)
    np.testing.assert_array_equal(bits(q2), bits(q))
    np.testing.assert_array_equal(result2, result)


def test_process_with_an_explicit_start():
    gyr, acc, mag = motion(20)
    start = quarvel.from_euler([0.1, 0.2, 0.3])
    got = quarvel.process(gyr, acc, mag, rate=100.0, beta=0.05, init=start)
    want = quarvel.Filter(beta=0.05, rate=100.0, q=start).process(gyr, acc, mag)
    np.testing.assert_array_equal(bits(got), bits(want))


def test_empty_input():
    f = quarvel.Filter()
    assert f.process(np.zeros((0, 3)), np.zeros((0, 3))).shape == (0, 4)
    assert quarvel.process(np.zeros((0, 3)), np.zeros((0, 3)), init="aligned").shape == (0, 4)


def test_copies_are_independent():
    f = quarvel.Filter(beta=0.3)
    g = copy.deepcopy(f)
    g.update([1, 0, 0], [0, 0, 1])
    np.testing.assert_array_equal(f.q, [1, 0, 0, 0])
    assert g.beta == f.beta and "Filter(beta=0.300000012" in repr(g)


def test_process_releases_the_gil():
    gyr, acc, mag = (x.astype(np.float32) for x in motion(2_000_000))
    worker = threading.Thread(target=quarvel.Filter().process, args=(gyr, acc, mag))
    spins = 0
    worker.start()
    while worker.is_alive():
        spins += 1
    worker.join()
    # Holding the GIL for the whole run would leave this thread a handful of turns.
    assert spins > 10_000


def test_filter_bank_lanes_are_filters():
    gyr, acc, mag = motion(500)
    betas = np.array([0.0, 0.02, 0.1, 0.3, 1.0, 2.5, 0.05])
    bank = quarvel.FilterBank(betas, rate=200.0)
    assert bank.size == 7 and quarvel.bank_isa() in ("avx512", "avx2", "sse2", "neon", "scalar")
    sweep = bank.process(gyr, acc, mag)  # one log shared by every gain
    assert sweep.shape == (500, 7, 4) and sweep.dtype == np.float32
    for i, b in enumerate(betas):
        want = quarvel.Filter(beta=b, rate=200.0).process(gyr, acc, mag)
        np.testing.assert_array_equal(bits(sweep[:, i]), bits(want))
    np.testing.assert_array_equal(bits(bank.q), bits(sweep[-1]))
    # Per-filter readings, six-axis, continuing from where the bank stands.
    per = np.stack([gyr, gyr[::-1], gyr * 0.5], axis=1), np.stack([acc] * 3, axis=1)
    bank3 = quarvel.FilterBank([0.1, 0.2, 0.3])
    out = bank3.process(*per)
    for i, b in enumerate([0.1, 0.2, 0.3]):
        want = quarvel.Filter(beta=b).process(per[0][:, i], per[1][:, i])
        np.testing.assert_array_equal(bits(out[:, i]), bits(want))
    with pytest.raises(ValueError, match=r"gyr must have shape \(T, 3, 3\) or \(T, 3\), got \(500, 4\)"):
        bank3.process(np.zeros((500, 4)), acc)
    with pytest.raises(ValueError, match=r"betas must have shape \(N,\) with N > 0"):
        quarvel.FilterBank([])
