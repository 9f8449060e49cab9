"""quarvel.process_files: each log's output the bytes quarvel-replay writes, on local processes
and on a dask LocalCluster; broken logs reported, bad options refused, resuming."""

import os
import subprocess
import sys

import pytest

import quarvel
from conftest import RECORDING, RECORDING_RATE

pytestmark = pytest.mark.skipif(not hasattr(quarvel._core, "_replay_file"),
                                reason="built without quarvel-replay")

REPLAY = os.environ.get("QUARVEL_REPLAY")


def write_logs(root):
    """Four logs: two slices of the real recording (one with a time column), a short synthetic
    one, and one broken at its 41st line; returns their paths and the broken log's line."""
    lines = RECORDING.read_text().splitlines()
    root.mkdir(exist_ok=True)
    a = root / "subject01.csv"
    a.write_text("\n".join(lines[:3000]) + "\n")
    timed = root / "subject02.txt"
    timed.write_text("t," + lines[0] + "\n"
                     + "".join(f"{i * 0.0035:.4f},{line}\n" for i, line in enumerate(lines[3000:5000])))
    short = root / "short.csv"
    short.write_text("gx,gy,gz,ax,ay,az\n" + "0.1,0.2,0.3,0,0,9.81\n" * 50)
    broken = root / "broken.csv"
    rows = lines[:60]
    rows[40] = rows[40].replace(",", ",nan?,", 1)
    broken.write_text("\n".join(rows) + "\n")
    return [a, timed, short, broken], 41


def replay_bytes(args, path):
    if not REPLAY:
        pytest.skip("QUARVEL_REPLAY (the path of quarvel-replay) not set")
    return subprocess.run([REPLAY, *args, str(path)], capture_output=True).stdout


def check(results, paths, out, args, broken_line):
    assert [r.path for r in results] == [str(p) for p in paths]
    for r, p in zip(results[:3], paths[:3]):
        assert r.ok and not r.skipped, r.error
        assert r.output == str(out / (p.stem + ".csv")) and r.seconds >= 0.0
        data = (out / (p.stem + ".csv")).read_bytes()
        assert r.rows == data.count(b"\n") - 1
        assert data == replay_bytes(args, p)
    bad = results[3]
    assert not bad.ok and bad.rows == 39 and bad.line == broken_line
    assert f"{paths[3]}:{broken_line}: column 2" in bad.error
    assert sorted(os.listdir(out)) == sorted(p.stem + ".csv" for p in paths[:3])  # nothing else


def test_local_processes_write_the_replays_bytes(tmp_path):
    paths, line = write_logs(tmp_path / "logs")
    out = tmp_path / "results" / "run1"
    results = quarvel.process_files(paths, out, rate=RECORDING_RATE, beta=0.05, init="aligned", jobs=3)
    check(results, paths, out, ["--rate", repr(RECORDING_RATE), "--beta", "0.05", "--init"], line)


def test_robust_settings_and_file_options(tmp_path):
    paths, line = write_logs(tmp_path / "logs")
    out = tmp_path / "robust"
    results = quarvel.process_files(paths, out, rate=RECORDING_RATE, robust=True,
                                    robust_settings={"rest_bias": False, "acc_seconds": 2.0}, euler=True)
    args = ["--rate", repr(RECORDING_RATE), "--robust", "--robust-setting", "rest_bias=false",
            "--robust-setting", "acc_seconds=2", "--euler"]
    check(results, paths, out, args, line)


def test_resume_runs_only_what_is_missing(tmp_path):
    paths, _ = write_logs(tmp_path / "logs")
    out = tmp_path / "out"
    first = quarvel.process_files(paths, out)
    os.remove(first[1].output)
    before = os.stat(first[0].output).st_mtime_ns
    again = quarvel.process_files(paths, out, resume=True)
    assert [r.skipped for r in again] == [True, False, True, False]
    assert again[1].ok and again[3].line == first[3].line
    assert os.stat(first[0].output).st_mtime_ns == before
    assert (out / "subject02.csv").read_bytes() == open(first[1].output, "rb").read()


@pytest.mark.parametrize("options, message", [
    ({"rate": -5.0}, "--rate takes a positive number"),
    ({"init": [1, 0, 0, 0]}, "init for files must be 'identity' or 'aligned'"),
    ({"robust": True, "robust_settings": {"no_such_setting": 1}}, "unknown robust setting 'no_such_setting'"),
    ({"robust_settings": {"acc_seconds": 2.0}}, "robust_settings needs robust=True"),
    ({"dt": 0.01}, "dt does not apply to files"),
    ({"colour": "red"}, "unknown option '--colour'"),
    ({"help": True}, "help is not an option"),
])
def test_bad_options_raise_before_anything_runs(tmp_path, options, message):
    paths, _ = write_logs(tmp_path / "logs")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace("?", r"\?")):
        quarvel.process_files(paths, tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def test_clashing_names_raise(tmp_path):
    paths, _ = write_logs(tmp_path / "logs")
    (tmp_path / "other").mkdir()
    twin = tmp_path / "other" / "subject01.txt"
    twin.write_text("gx,gy,gz,ax,ay,az\n0,0,0,0,0,1\n")
    with pytest.raises(ValueError, match="would both be written to"):
        quarvel.process_files([paths[0], twin], tmp_path / "out")
    with pytest.raises(ValueError, match="would overwrite the input"):
        quarvel.process_files(paths[:1], tmp_path / "logs")


def test_importing_quarvel_needs_no_dask():
    code = "import sys, quarvel; print(any(m.split('.')[0] in ('dask', 'distributed') for m in sys.modules))"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip() == "False"


def test_dask_local_cluster_of_four_workers(tmp_path):
    distributed = pytest.importorskip("distributed")
    paths, line = write_logs(tmp_path / "logs")
    out = tmp_path / "cluster"
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            results = quarvel.process_files(paths, out, client=client, rate=RECORDING_RATE)
            assert len(client.scheduler_info()["workers"]) == 4
        # The cluster itself, the client made and closed inside.
        again = quarvel.process_files(paths, tmp_path / "cluster2", client=cluster, rate=RECORDING_RATE)
    check(results, paths, out, ["--rate", repr(RECORDING_RATE)], line)
    check(again, paths, tmp_path / "cluster2", ["--rate", repr(RECORDING_RATE)], line)


def test_a_calibration_file_is_applied_as_the_tool_applies_it(tmp_path):
    paths, line = write_logs(tmp_path / "logs")
    cal = os.path.join(os.environ.get("QUARVEL_SOURCE_DIR", ""), "tests", "data",
                       "calibration-example.json")
    if not os.path.exists(cal):
        pytest.skip("the checkout's tests/data is not beside the package")
    out = tmp_path / "calibrated"
    results = quarvel.process_files(paths, out, rate=RECORDING_RATE, calibration=cal)
    check(results, paths, out, ["--rate", repr(RECORDING_RATE), "--calibration", cal], line)
    with pytest.raises(ValueError, match="--calibration"):
        quarvel.process_files(paths, tmp_path / "none", calibration=str(tmp_path / "missing.json"))
