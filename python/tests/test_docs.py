"""Every ```python block of README.md and of the pages in docs/ runs as written, alone: each in a
fresh interpreter, in an empty directory of its own, with the package importable. Pictures a
block saves must come out."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import quarvel
from conftest import SOURCE_DIR

BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```", re.S | re.M)
# Where the docs' blocks find the checkout's recording: beside the package the C++ build makes.
CHECKOUT = pathlib.Path(quarvel.__file__).resolve().parents[3]


def blocks():
    pages = [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md"))]
    for page in pages:
        text = page.read_text()
        for m in BLOCK.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield pytest.param(m.group(1), id=f"{page.name}:{line}")


def test_there_are_blocks():
    assert len(list(blocks())) >= 4


@pytest.mark.parametrize("code", blocks())
def test_block_runs_alone(code, tmp_path):
    if "matplotlib" in code:
        pytest.importorskip("matplotlib")
    if "imu-recording" in code and not (CHECKOUT / "tests" / "data").is_dir():
        pytest.skip("the package is not the one the C++ build puts beside the checkout's data")
    env = dict(os.environ, MPLBACKEND="Agg")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    for picture in re.findall(r"savefig\(\s*[\"']([^\"']+)[\"']", code):
        assert (tmp_path / picture).stat().st_size > 10_000, picture


def test_every_replay_option_has_its_row_in_docs_replay():
    replay = os.environ.get("QUARVEL_REPLAY")
    if not replay:
        pytest.skip("QUARVEL_REPLAY is not set (the C++ build's tests set it)")
    usage = subprocess.run([replay, "--help"], capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"^  (--[a-z-]+)", usage, re.M))
    assert "--init" in options and "--help" in options
    rows = set(re.findall(r"^\| `(--[a-z-]+)", (SOURCE_DIR / "docs" / "replay.md").read_text(), re.M))
    assert options <= rows, f"options without a row in docs/replay.md: {sorted(options - rows)}"
