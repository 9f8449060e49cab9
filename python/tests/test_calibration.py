"""Mounting, magnetometer axes and calibration from Python: the keywords of Filter, RobustFilter,
FilterBank and process give the bits of the same filter run on readings flipped beforehand."""

import copy

import numpy as np
import pytest

import quarvel


def flip(axes, v):
    """Readings remapped by hand: target axis k is the source's axis named by axes[k]."""
    out = np.empty_like(v)
    for k, name in enumerate(axes.split(",")):
        sign = -1.0 if name.startswith("-") else 1.0
        out[..., k] = sign * v[..., "xyz".index(name[-1])]
    return out


@pytest.fixture(scope="module")
def readings(recording):
    gyr, acc, mag = recording
    n = 1500
    return (gyr[:n].astype(np.float32), acc[:n].astype(np.float32), mag[:n].astype(np.float32))


MOUNTINGS = ["x,y,z", "x,-y,-z", "-y,x,z", "z,x,y", "-z,y,x", "y,-z,-x"]
MAG_AXES = ["x,y,z", "y,x,-z", "x,y,-z", "-z,x,-y"]


def runners():
    """Every way of running a filter, as (name, run(gyr, acc, mag, **keywords) -> quaternions)."""
    def bank(g, a, m, **kw):
        b = quarvel.FilterBank([0.1, 0.4], rate=285.714, **kw)
        return b.process(g, a, m)[:, 1, :]

    def update(g, a, m, **kw):
        f = quarvel.Filter(0.1, rate=285.714, **kw)
        out = []
        for i in range(len(g)):
            f.update(g[i], a[i], None if m is None else m[i])
            out.append(f.q)
        return np.array(out)

    return [
        ("Filter.process", lambda g, a, m, **kw: quarvel.Filter(0.1, 285.714, **kw).process(g, a, m)),
        ("Filter.update", update),
        ("RobustFilter", lambda g, a, m, **kw: quarvel.RobustFilter(285.714, **kw).process(g, a, m)),
        ("FilterBank", bank),
        ("process", lambda g, a, m, **kw: quarvel.process(g, a, m, rate=285.714, init="aligned", **kw)),
    ]


@pytest.mark.parametrize("name, run", runners(), ids=[r[0] for r in runners()])
@pytest.mark.parametrize("mounting", MOUNTINGS)
def test_mounting_gives_the_bits_of_flipped_readings(readings, name, run, mounting):
    gyr, acc, mag = readings
    gyr, acc, mag = gyr[:300], acc[:300], mag[:300]
    for m in (mag, None):  # nine- and six-axis
        by_keyword = run(gyr, acc, m, mounting=mounting)
        by_hand = run(flip(mounting, gyr), flip(mounting, acc), None if m is None else flip(mounting, m))
        np.testing.assert_array_equal(by_keyword.view(np.uint32), by_hand.view(np.uint32))
        if mounting != "x,y,z":
            assert not np.array_equal(by_keyword, run(gyr, acc, m))


@pytest.mark.parametrize("name, run", runners(), ids=[r[0] for r in runners()])
@pytest.mark.parametrize("mag_axes", MAG_AXES)
def test_mag_axes_give_the_bits_of_remapped_readings(readings, name, run, mag_axes):
    gyr, acc, mag = (r[:300] for r in readings)
    by_keyword = run(gyr, acc, mag, mag_axes=mag_axes, mounting="x,-y,-z")
    by_hand = run(flip("x,-y,-z", gyr), flip("x,-y,-z", acc), flip("x,-y,-z", flip(mag_axes, mag)))
    np.testing.assert_array_equal(by_keyword.view(np.uint32), by_hand.view(np.uint32))


def test_calibration_object_is_applied_before_the_filter(readings):
    gyr, acc, mag = readings
    cal = quarvel.Calibration(mag_axes="y,x,-z", mounting=[0.9, 0.1, -0.3, 0.2],
                              gyro_bias=[0.01, -0.02, 0.005], mag_offset=[5.0, -3.0, 12.0],
                              mag_matrix=np.diag([1.05, 0.97, 1.0]), acc_offset=[0.1, 0.0, -0.1])
    g, a, m = cal.apply(gyr, acc, mag)
    assert g.dtype == np.float32 and g.shape == gyr.shape
    expected = quarvel.Filter(0.1, 285.714).process(g, a, m)
    for run in (lambda **kw: quarvel.Filter(0.1, 285.714, **kw).process(gyr, acc, mag),
                lambda **kw: quarvel.process(gyr, acc, mag, rate=285.714, beta=0.1, **kw)):
        np.testing.assert_array_equal(run(calibration=cal).view(np.uint32), expected.view(np.uint32))
    # Keywords override the calibration's own mounting and axes.
    f = quarvel.Filter(calibration=cal, mounting="x,y,z", mag_axes="x,y,z")
    assert f.calibration.mag_axes == "x,y,z"
    np.testing.assert_array_equal(f.calibration.mounting, np.eye(3))
    np.testing.assert_array_equal(f.calibration.mag_offset, cal.mag_offset)
    # The filter keeps a copy: changing the object afterwards changes nothing.
    f = quarvel.Filter(calibration=cal)
    cal.mag_axes = "x,y,z"
    assert f.calibration.mag_axes == "y,x,-z"
    f.calibration = None
    assert f.calibration is None


def test_apply_single_sample_and_six_axis():
    cal = quarvel.Calibration(mounting="z,x,y", mag_axes="y,x,-z", mag_offset=[1, 2, 3],
                              mag_matrix=np.diag([2.0, 3.0, 4.0]), gyro_bias=[0.125, -0.25, 0.5])
    g, a, m = cal.apply([1.0, 2.0, 3.0], [0.0, 0.0, 9.5], [10.0, 20.0, 30.0])
    np.testing.assert_array_equal(m, [-132.0, 38.0, 24.0])
    np.testing.assert_array_equal(g, [2.5, 0.875, 2.25])
    np.testing.assert_array_equal(a, [9.5, 0.0, 0.0])
    g, a, m = cal.apply(np.zeros((4, 3)), np.zeros((4, 3)))
    assert m is None and g.shape == (4, 3)
    np.testing.assert_array_equal(a, 0.0)  # absent stays absent


def test_aligned_start_uses_the_calibrated_first_reading(readings):
    gyr, acc, mag = readings
    q = quarvel.process(gyr[:1], acc[:1], mag[:1], init="aligned", beta=0.0, mounting="-y,x,z")
    r = quarvel.process(flip("-y,x,z", gyr[:1]), flip("-y,x,z", acc[:1]), flip("-y,x,z", mag[:1]),
                        init="aligned", beta=0.0)
    np.testing.assert_array_equal(q, r)


def test_quarter_turn_quaternions_and_matrices_are_exact_axes():
    h = np.sqrt(0.5)
    for quaternion, axes in [((h, 0, 0, h), "-y,x,z"), ((0.5, 0.5, 0.5, 0.5), "z,x,y"),
                             ((0, 1, 0, 0), "x,-y,-z")]:
        by_axes = quarvel.Calibration(mounting=axes).mounting
        np.testing.assert_array_equal(quarvel.Calibration(mounting=quaternion).mounting, by_axes)
        np.testing.assert_array_equal(quarvel.Calibration(mounting=by_axes).mounting, by_axes)


def test_defaults_change_nothing(readings):
    gyr, acc, mag = readings
    cal = quarvel.Calibration()
    assert cal.mag_axes == "x,y,z"
    np.testing.assert_array_equal(cal.mounting, np.eye(3))
    np.testing.assert_array_equal(cal.gyro_bias, np.zeros(3))
    a = quarvel.Filter(calibration=cal).process(gyr, acc, mag)
    b = quarvel.Filter().process(gyr, acc, mag)
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
    assert copy.deepcopy(cal) == cal
    assert cal != quarvel.Calibration(mag_axes="y,x,z")


@pytest.mark.parametrize("keywords, error, words", [
    ({"mounting": "x,y,-z"}, ValueError, "rotation"),
    ({"mounting": "x,x,z"}, ValueError, "twice"),
    ({"mounting": "x,y"}, ValueError, "three axes"),
    ({"mounting": "x,y,w"}, ValueError, "x, y or z"),
    ({"mounting": np.diag([1.0, 1.0, 2.0])}, ValueError, "rotation matrix"),
    ({"mounting": np.diag([1.0, 1.0, -1.0])}, ValueError, "rotation matrix"),
    ({"mounting": np.zeros(4)}, ValueError, "not zero"),
    ({"mounting": np.zeros(5)}, ValueError, "shape (5,)"),
    ({"mag_axes": "y,x"}, ValueError, "three axes"),
    ({"mag_axes": 3}, TypeError, "axis string"),
    ({"calibration": 3}, TypeError, "quarvel.Calibration"),
])
def test_bad_keywords_say_what_is_wrong(keywords, error, words):
    for make in (lambda: quarvel.Filter(**keywords), lambda: quarvel.RobustFilter(**keywords),
                 lambda: quarvel.FilterBank([0.1], **keywords),
                 lambda: quarvel.process(np.zeros((1, 3)), np.zeros((1, 3)), **keywords)):
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            make()


def test_bad_fields():
    cal = quarvel.Calibration()
    with pytest.raises(ValueError, match="shape"):
        cal.mag_matrix = np.eye(2)
    with pytest.raises(ValueError, match="finite"):
        cal.gyro_bias = [0.0, np.nan, 0.0]
    with pytest.raises(ValueError, match="twice"):
        cal.mag_axes = "x,x,y"
    assert cal.mag_axes == "x,y,z"
    with pytest.raises(ValueError, match="read-only"):
        cal.mounting[0, 0] = 2.0


def test_bank_with_one_log_per_filter(readings):
    """Readings per filter, (T, N, 3), float64 and a strided view: calibrated lane by lane."""
    gyr, acc, mag = (np.stack([r[:200], r[200:400]], axis=1).astype(np.float64) for r in readings)
    cal = quarvel.Calibration(mounting="-y,x,z", mag_axes="y,x,-z", mag_offset=[3.0, -1.0, 2.0])
    bank = quarvel.FilterBank([0.1, 0.3], rate=285.714, calibration=cal)
    q = bank.process(gyr, acc[:, :, :], mag[:, ::1, :])
    for i in range(2):
        g, a, m = cal.apply(gyr[:, i], acc[:, i], mag[:, i])
        expected = quarvel.Filter([0.1, 0.3][i], rate=285.714).process(g, a, m)
        np.testing.assert_array_equal(q[:, i].view(np.uint32), expected.view(np.uint32))
