"""The package's surface: the stub covers what the module exports, docs tell units and frames,
and the worked example of docs/frames.md prints what the page says. (test_docs.py runs every
example block of the docs.)"""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import quarvel
from conftest import SOURCE_DIR

STUB = pathlib.Path(quarvel.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
    return names


def test_stub_declares_every_public_name():
    assert set(stub_names()) == set(quarvel.__all__)
    assert all(hasattr(quarvel, name) for name in quarvel.__all__)


def parameters(doc):
    """Parameter names from a pybind11 signature line."""
    inside = re.match(r"\w+\((.*)\) ->", doc.splitlines()[0]).group(1)
    return [p.split(":")[0].strip() for p in inside.split(",") if p.strip() not in ("*", "")]


def stub_parameters(fn):
    a = fn.args
    return [x.arg for x in a.args + a.kwonlyargs]


@pytest.mark.parametrize("name", ["process", "to_euler", "from_euler", "to_rotation_matrix",
                                  "gravity_direction", "aligned_orientation", "to_frame",
                                  "heading", "linear_acceleration"])
def test_stub_signatures_match_functions(name):
    assert parameters(getattr(quarvel, name).__doc__) == stub_parameters(stub_names()[name])


@pytest.mark.parametrize("cls, method", [("Filter", "__init__"), ("Filter", "update"),
                                         ("Filter", "process"), ("RobustFilter", "update"),
                                         ("RobustFilter", "process")])
def test_stub_signatures_match_methods(cls, method):
    stub = next(n for n in stub_names()[cls].body if isinstance(n, ast.FunctionDef) and n.name == method)
    assert parameters(getattr(getattr(quarvel, cls), method).__doc__) == stub_parameters(stub)


def test_help_tells_units_and_frames():
    doc = quarvel.Filter.__doc__
    for words in ["rad/s", "seconds", "Earth frame", "scalar first", "float32"]:
        assert words in doc
    assert "(N, 4)" in quarvel.Filter.process.__doc__ and "GIL" in quarvel.Filter.process.__doc__


def test_frames_doc_example_runs():
    """The worked aerospace example of docs/frames.md runs and meets its own check."""
    text = (SOURCE_DIR / "docs" / "frames.md").read_text()
    code = "\n".join(re.findall(r"```python\n(.*?)```", text, re.S))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.startswith("NED roll 9.99, pitch 19.98, yaw 120.00, heading 120.00")
