"""Every ```python block of README.md and of the pages in docs/ runs as written, alone: each in a
fresh interpreter, in an empty directory of its own, with the package importable. Pictures a
block saves must come out."""

import os
import pathlib
import re
import shutil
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


@pytest.fixture(scope="session")
def package_path(tmp_path_factory):
    """PYTHONPATH for the blocks. A package installed elsewhere (pip) is copied into the layout
    of the C++ build, beside the checkout's data, where the blocks look for the recording."""
    if (CHECKOUT / "tests" / "data").is_dir():
        return os.environ.get("PYTHONPATH", "")
    root = tmp_path_factory.mktemp("checkout")
    (root / "tests").mkdir()
    (root / "tests" / "data").symlink_to(SOURCE_DIR / "tests" / "data")
    shutil.copytree(pathlib.Path(quarvel.__file__).parent, root / "build" / "python" / "quarvel")
    return str(root / "build" / "python")


@pytest.mark.parametrize("code", blocks())
def test_block_runs_alone(code, tmp_path, package_path):
    if "matplotlib" in code:
        pytest.importorskip("matplotlib")
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=package_path)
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
