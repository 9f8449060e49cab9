"""The plotting script beside the package: help without a traceback, and pictures written where
asked (the current directory by default), never into docs/ unless named."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import SOURCE_DIR

SCRIPT = SOURCE_DIR / "tools" / "plot_robust_recording.py"


def run(args, cwd):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=cwd, env=env,
                          capture_output=True, text=True)


def test_help_needs_nothing(tmp_path):
    # Without the package importable too: --help comes first.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([sys.executable, str(SCRIPT), "--help"], cwd=tmp_path, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "usage:" in r.stdout and "--output" in r.stdout
    assert "Traceback" not in r.stdout + r.stderr


def test_pictures_go_where_asked(tmp_path):
    pytest.importorskip("matplotlib")
    rng = np.random.default_rng(5)
    n = 400
    log = np.hstack([rng.normal(0, 0.05, (n, 3)), rng.normal([0, 0, 9.81], 0.05, (n, 3)),
                     rng.normal([20, 0, -40], 0.5, (n, 3))])
    path = tmp_path / "log.csv"
    np.savetxt(path, log, delimiter=",", header="gx,gy,gz,ax,ay,az,mx,my,mz", comments="")
    docs = sorted((SOURCE_DIR / "docs").iterdir())
    stamps = [p.stat().st_mtime_ns for p in docs]

    r = run([str(path), "--rate", "100"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "recording-robust.png").stat().st_size > 10_000
    r = run([str(path), "--rate", "100", "--output", str(tmp_path / "elsewhere.png")], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "elsewhere.png").stat().st_size > 10_000
    assert sorted((SOURCE_DIR / "docs").iterdir()) == docs
    assert [p.stat().st_mtime_ns for p in docs] == stamps

    r = run([str(tmp_path / "missing.csv")], tmp_path)
    assert r.returncode != 0 and "missing.csv" in r.stderr and "Traceback" not in r.stderr
