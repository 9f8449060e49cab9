"""FilterBank.process over whole series from each layout, and process_many over logs of
different lengths: every lane the bits of a Filter run on its readings alone."""

import numpy as np
import pytest

import quarvel
from conftest import bits


def readings(rng, steps, lanes):
    """Turning motion per lane, with gravity and a field, float64 (steps, lanes, 3) each."""
    t = np.arange(steps)[:, None, None] / 200.0
    phase = rng.uniform(0.0, 6.0, (1, lanes, 1))
    gyr = np.concatenate([np.sin(t + phase), 0.5 * np.cos(0.3 * t + phase), 0.2 + 0 * t + 0 * phase], axis=2)
    gyr = gyr + rng.normal(0.0, 0.05, gyr.shape)
    acc = rng.normal([0.0, 0.0, 9.81], 0.4, (steps, lanes, 3))
    mag = rng.normal([20.0, 0.0, -40.0], 2.0, (steps, lanes, 3))
    return gyr, acc, mag


def lane(x, i):
    return x if x.ndim == 2 else x[:, i]


LAYOUTS = {
    "float32": lambda x: np.ascontiguousarray(x, dtype=np.float32),
    "float64": lambda x: np.ascontiguousarray(x),
    # every other sample, lanes reversed and back: a view read a value at a time
    "strided": lambda x: np.repeat(x.astype(np.float32), 2, axis=0)[::2, ::-1][:, ::-1],
    "fortran": lambda x: np.asfortranarray(x.astype(np.float32)),
}


@pytest.mark.parametrize("n", [1, 7, 8, 9, 16, 32, 33])
@pytest.mark.parametrize("layout", sorted(LAYOUTS) + ["shared"])
@pytest.mark.parametrize("nine", [False, True], ids=["six", "nine"])
def test_bank_lanes_are_filters_in_every_layout(n, layout, nine):
    rng = np.random.default_rng(n * 10 + len(layout))
    gyr, acc, mag = readings(rng, 120, n)
    if layout == "shared":  # one log for every gain (float64: converted in the bank)
        gyr, acc, mag = gyr[:, 0], acc[:, 0], mag[:, 0]
    else:
        gyr, acc, mag = (LAYOUTS[layout](x) for x in (gyr, acc, mag))
    betas = np.linspace(0.01, 0.6, n)
    bank = quarvel.FilterBank(betas, rate=200.0)
    out = bank.process(gyr, acc, mag if nine else None)
    assert out.shape == (120, n, 4) and out.dtype == np.float32
    for i, b in enumerate(betas):
        f = quarvel.Filter(beta=b, rate=200.0)
        want = f.process(lane(gyr, i), lane(acc, i), lane(mag, i) if nine else None)
        np.testing.assert_array_equal(bits(out[:, i]), bits(want), err_msg=f"lane {i}")
    np.testing.assert_array_equal(bits(bank.q), bits(out[-1]))


def test_bank_large_output_streamed_keeps_the_bits():
    # 64 filters x 20,000 samples: an output larger than the caches, written past them.
    rng = np.random.default_rng(3)
    gyr, acc, _ = (x.astype(np.float32) for x in readings(rng, 20_000, 64))
    betas = np.linspace(0.02, 0.5, 64)
    out = quarvel.FilterBank(betas).process(gyr, acc)
    for i in (0, 17, 63):
        want = quarvel.Filter(beta=betas[i]).process(gyr[:, i], acc[:, i])
        np.testing.assert_array_equal(bits(out[:, i]), bits(want))


@pytest.mark.parametrize("layout", ["float32", "float64", "shared"])
@pytest.mark.parametrize("nine", [False, True], ids=["six", "nine"])
def test_bank_threads_split_the_lanes_and_keep_the_bits(layout, nine):
    # 100 filters: three whole blocks of 32 and one of 4 (the bank's idle lanes in the last).
    rng = np.random.default_rng(21)
    gyr, acc, mag = readings(rng, 150, 100)
    if layout == "shared":
        gyr, acc, mag = gyr[:, 0], acc[:, 0], mag[:, 0]
    else:
        gyr, acc, mag = (LAYOUTS[layout](x) for x in (gyr, acc, mag))
    betas = np.linspace(0.01, 0.6, 100)
    runs = {}
    for threads in (1, 2, 3, 4, 64, None):
        bank = quarvel.FilterBank(betas, rate=200.0)
        runs[threads] = bank.process(gyr, acc, mag if nine else None, threads=threads)
        np.testing.assert_array_equal(bits(bank.q), bits(runs[threads][-1]))
    for threads, out in runs.items():
        np.testing.assert_array_equal(bits(out), bits(runs[1]), err_msg=f"threads={threads}")
    for i in (0, 31, 32, 95, 96, 99):
        f = quarvel.Filter(beta=betas[i], rate=200.0)
        want = f.process(lane(gyr, i), lane(acc, i), lane(mag, i) if nine else None)
        np.testing.assert_array_equal(bits(runs[3][:, i]), bits(want), err_msg=f"lane {i}")


def test_bank_threads_on_a_streamed_output_keep_the_bits():
    # 96 filters x 12,000 samples on three threads: each range's rows streamed past the caches.
    rng = np.random.default_rng(4)
    gyr, acc, mag = (x.astype(np.float32) for x in readings(rng, 12_000, 96))
    betas = np.linspace(0.02, 0.5, 96)
    out = quarvel.FilterBank(betas).process(gyr, acc, mag, threads=3)
    for i in (0, 40, 95):
        want = quarvel.Filter(beta=betas[i]).process(gyr[:, i], acc[:, i], mag[:, i])
        np.testing.assert_array_equal(bits(out[:, i]), bits(want))


@pytest.mark.parametrize("nine", [False, True], ids=["six", "nine"])
def test_process_many_logs_of_different_lengths(nine):
    rng = np.random.default_rng(11)
    lengths = [300, 0, 1, 77, 300, 12, 150, 299, 33]
    logs = []
    for k, t in enumerate(lengths):
        g, a, m = readings(rng, t, 1)
        log = (g[:, 0], a[:, 0].astype(np.float32), m[:, 0]) if nine else (g[:, 0], a[:, 0])
        logs.append(log)
    betas = rng.uniform(0.01, 0.5, len(logs))
    out = quarvel.process_many(logs, betas=betas, rate=100.0)
    assert [q.shape for q in out] == [(t, 4) for t in lengths]
    for log, b, q in zip(logs, betas, out):
        want = quarvel.Filter(beta=b, rate=100.0).process(*log)
        np.testing.assert_array_equal(bits(q), bits(want))
    # One gain for every log.
    one = quarvel.process_many(logs[:3], betas=0.2)
    np.testing.assert_array_equal(bits(one[0]), bits(quarvel.Filter(beta=0.2).process(*logs[0])))
    assert quarvel.process_many([], betas=0.1) == []


def test_process_many_errors():
    g = np.zeros((5, 3))
    with pytest.raises(ValueError, match=r"logs\[1\] has 3 arrays: give every log a mag or none"):
        quarvel.process_many([(g, g), (g, g, g)])
    with pytest.raises(ValueError, match=r"betas must be one gain or one per log \(2,\)"):
        quarvel.process_many([(g, g), (g, g)], betas=[0.1, 0.2, 0.3])
    with pytest.raises(ValueError, match=r"logs\[0\] acc must have shape \(5, 3\)"):
        quarvel.process_many([(g, np.zeros((4, 3)))])
    with pytest.raises(TypeError, match=r"logs\[0\] must be a tuple"):
        quarvel.process_many([g])
