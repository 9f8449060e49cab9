"""Shared fixtures: where the checkout's data and the replay tool are."""

import importlib.util
import os
import pathlib

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QUARVEL_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
DATA = SOURCE_DIR / "tests" / "data"
RECORDING = DATA / "imu-recording-285hz.csv"
RECORDING_RATE = 285.714


@pytest.fixture(scope="session")
def reference_model():
    """The independent Python model of the arithmetic (tests/reference/model.py)."""
    spec = importlib.util.spec_from_file_location("model", SOURCE_DIR / "tests" / "reference" / "model.py")
    model = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(model)
    return model


@pytest.fixture(scope="session")
def recording():
    """The real recording as (gyr, acc, mag), float64 arrays of shape (N, 3)."""
    columns = np.loadtxt(RECORDING, delimiter=",", skiprows=1)
    return columns[:, 0:3], columns[:, 3:6], columns[:, 6:9]


def bits(a):
    """The float32 bit patterns of a, for exact comparison."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
