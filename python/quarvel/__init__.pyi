"""Type stubs for quarvel (the module quarvel._core)."""

import dataclasses
import os
from collections.abc import Sequence
from typing import Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
UPDATE_PERIOD: float
"""Default period, seconds: 1/512, exactly 2**-9."""
DEFAULT_BETA: float
"""Default gain: 0.1 (in single precision)."""

class UpdateResult:
    """Which update a sample made."""

    NINE_AXIS: UpdateResult
    """Gyroscope, gravity and magnetic-field correction."""
    SIX_AXIS: UpdateResult
    """Gyroscope and gravity correction; no usable magnetometer reading."""
    GYROSCOPE_ONLY: UpdateResult
    """Gyroscope integration alone; no usable accelerometer reading."""
    REJECTED: UpdateResult
    """Gyroscope not finite, or the step overflowed: quaternion unchanged."""
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...

Mounting = str | ArrayLike
"""A sensor-to-body rotation: an axis string ("x,-y,-z": the body's x, y, z are the sensor's
x, -y, -z), a quaternion (4,) turning sensor axes into body axes, or a rotation matrix (3, 3)."""

class Calibration:
    """Applied to the raw readings before the filter, in this order: magnetometer axes
    (mag_axes), calibration in the sensor's axes (gyro_bias; acc_matrix @ (acc - acc_offset);
    mag_matrix @ (mag - mag_offset)), mounting (rows: the body's axes). Flips and swaps are
    exact: the filter gives the bits it gives on flipped readings. Defaults change nothing."""

    def __init__(
        self,
        *,
        mounting: Mounting | None = None,
        mag_axes: str | None = None,
        gyro_bias: ArrayLike | None = None,
        acc_offset: ArrayLike | None = None,
        acc_matrix: ArrayLike | None = None,
        mag_offset: ArrayLike | None = None,
        mag_matrix: ArrayLike | None = None,
    ) -> None: ...
    @property
    def mag_axes(self) -> str:
        """"y,x,-z": the sensor's x, y, z are read by the magnetometer's y, x, -z."""
    @mag_axes.setter
    def mag_axes(self, value: str) -> None: ...
    @property
    def gyro_bias(self) -> NDArray[np.float32]:
        """rad/s, shape (3,)."""
    @gyro_bias.setter
    def gyro_bias(self, value: ArrayLike) -> None: ...
    @property
    def acc_offset(self) -> NDArray[np.float32]: ...
    @acc_offset.setter
    def acc_offset(self, value: ArrayLike) -> None: ...
    @property
    def acc_matrix(self) -> NDArray[np.float32]: ...
    @acc_matrix.setter
    def acc_matrix(self, value: ArrayLike) -> None: ...
    @property
    def mag_offset(self) -> NDArray[np.float32]: ...
    @mag_offset.setter
    def mag_offset(self, value: ArrayLike) -> None: ...
    @property
    def mag_matrix(self) -> NDArray[np.float32]: ...
    @mag_matrix.setter
    def mag_matrix(self, value: ArrayLike) -> None: ...
    @property
    def mounting(self) -> NDArray[np.float32]:
        """Sensor-to-body rotation, shape (3, 3), rows the body's axes."""
    @mounting.setter
    def mounting(self, value: Mounting) -> None: ...
    def apply(
        self, gyr: ArrayLike, acc: ArrayLike, mag: ArrayLike | None = None
    ) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32] | None]:
        """The calibrated readings, each (N, 3) or (3,) as given."""
    def __copy__(self) -> Calibration: ...
    def __deepcopy__(self, memo: object) -> Calibration: ...
    @staticmethod
    def load(path: str | os.PathLike[str]) -> Calibration:
        """The calibration in a calibration file (JSON, as quarvel-calibrate writes it)."""
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the numbers into a calibration file, keeping its other contents."""

class Filter:
    """One orientation filter: quaternion q, gain beta, period in seconds.

    Readings: gyroscope in rad/s, accelerometer and magnetometer in any unit (only directions
    are used), in the sensor frame. q turns sensor-frame vectors into the Earth frame (z up,
    x magnetic north, y west). float64 input is rounded to float32, as a C caller would.
    """

    def __init__(
        self,
        beta: float = 0.1,
        rate: float | None = None,
        q: ArrayLike | None = None,
        *,
        period: float | None = None,
        calibration: Calibration | None = None,
        mounting: Mounting | None = None,
        mag_axes: str | None = None,
    ) -> None:
        """rate in Hz (default 512) or period in seconds; q defaults to (1, 0, 0, 0).
        calibration, mounting, mag_axes: applied to every reading first (see Calibration)."""
    @property
    def calibration(self) -> Calibration | None: ...
    @calibration.setter
    def calibration(self, value: Calibration | None) -> None: ...
    @property
    def q(self) -> NDArray[np.float32]:
        """Quaternion, shape (4,), scalar first; a read-only copy."""
    @q.setter
    def q(self, value: ArrayLike) -> None: ...
    @property
    def beta(self) -> float:
        """Gain, per second."""
    @beta.setter
    def beta(self, value: float) -> None: ...
    @property
    def period(self) -> float:
        """Seconds per update, finite and > 0."""
    @period.setter
    def period(self, value: float) -> None: ...
    def update(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | None = None,
    ) -> UpdateResult:
        """One sample; each reading has shape (3,). dt overrides period for this sample."""
    @overload
    def process(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | ArrayLike | None = None,
        *,
        details: Literal[False] = False,
    ) -> NDArray[np.float32]: ...
    @overload
    def process(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | ArrayLike | None = None,
        *,
        details: Literal[True],
    ) -> tuple[NDArray[np.float32], NDArray[np.uint8]]:
        """N samples, readings of shape (N, 3), dt scalar or (N,), each > 0: returns (N, 4);
        with details also the (N,) UpdateResult values, uint8."""
    def __copy__(self) -> Filter: ...
    def __deepcopy__(self, memo: object) -> Filter: ...

class RobustFlag:
    """Bits of the flags a RobustFilter update returns."""

    REST: RobustFlag
    """The sensor is at rest; the gyroscope bias is being learned."""
    ACCELEROMETER_REJECTED: RobustFlag
    """Linear acceleration: the inclination correction paused or samples left out."""
    MAGNETOMETER_REJECTED: RobustFlag
    """The magnetometer was not used (magnetic disturbance)."""
    RECOVERING: RobustFlag
    """A rejection's time ran out: readings used again, or a new field reference taken."""
    STARTING: RobustFlag
    """The start-up ramp of the time constants is running."""
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __and__(self, other: object) -> int: ...
    def __rand__(self, other: object) -> int: ...
    def __or__(self, other: object) -> int: ...

class RobustFilter:
    """The robust estimator: a gyroscope-kept orientation corrected toward the accelerometer
    low-passed in its own frame and about the vertical from the field; gyroscope bias filter,
    acceleration and magnetic rejection on time budgets, start-up alignment.

    Settings by keyword (names as in default_settings()); thresholds on the accelerometer and
    magnetometer are fractions of their learned norms, angles in radians, times in seconds.
    """

    def __init__(
        self,
        rate: float | None = None,
        *,
        period: float | None = None,
        calibration: Calibration | None = None,
        mounting: Mounting | None = None,
        mag_axes: str | None = None,
        **settings: float | bool,
    ) -> None:
        """rate in Hz (default 512) or period in seconds; settings by name; calibration,
        mounting, mag_axes as for Filter."""
    @property
    def calibration(self) -> Calibration | None: ...
    @calibration.setter
    def calibration(self, value: Calibration | None) -> None: ...
    @staticmethod
    def default_settings() -> dict[str, float | bool]: ...
    @staticmethod
    def settings_off() -> dict[str, float | bool]:
        """Every feature off: a plain Filter's bits."""
    @property
    def settings(self) -> dict[str, float | bool]: ...
    @settings.setter
    def settings(self, value: dict[str, float | bool]) -> None: ...
    @property
    def q(self) -> NDArray[np.float32]:
        """Quaternion, shape (4,), scalar first; a read-only copy."""
    @q.setter
    def q(self, value: ArrayLike) -> None: ...
    @property
    def bias(self) -> NDArray[np.float32]:
        """Gyroscope bias estimate, rad/s, shape (3,); assign a saved one to restore it."""
    @bias.setter
    def bias(self, value: ArrayLike) -> None: ...
    @property
    def period(self) -> float: ...
    @period.setter
    def period(self, value: float) -> None: ...
    @property
    def filter(self) -> Filter:
        """A copy of the plain filter inside."""
    def update(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | None = None,
    ) -> tuple[UpdateResult, int]:
        """One sample: (UpdateResult, flags of RobustFlag bits)."""
    @overload
    def process(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | ArrayLike | None = None,
        *,
        details: Literal[False] = False,
    ) -> NDArray[np.float32]: ...
    @overload
    def process(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        dt: float | ArrayLike | None = None,
        *,
        details: Literal[True],
    ) -> tuple[NDArray[np.float32], NDArray[np.uint8], NDArray[np.float32]]:
        """(N, 4) quaternions; with details also (N,) flags and (N, 3) bias."""
    def reset(self) -> None: ...
    def __copy__(self) -> RobustFilter: ...
    def __deepcopy__(self, memo: object) -> RobustFilter: ...

class FilterBank:
    """N independent filters updated together in SIMD lanes, each bit for bit a Filter."""

    def __init__(
        self,
        betas: ArrayLike,
        rate: float | None = None,
        *,
        period: float | None = None,
        calibration: Calibration | None = None,
        mounting: Mounting | None = None,
        mag_axes: str | None = None,
    ) -> None:
        """betas: (N,) gains; rate in Hz (default 512) or period in seconds, shared; calibration,
        mounting, mag_axes as for Filter, shared."""
    @property
    def calibration(self) -> Calibration | None: ...
    @calibration.setter
    def calibration(self, value: Calibration | None) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def betas(self) -> NDArray[np.float32]:
        """The gains, shape (N,)."""
    @property
    def q(self) -> NDArray[np.float32]:
        """The quaternions, shape (N, 4)."""
    @q.setter
    def q(self, value: ArrayLike) -> None: ...
    def process(
        self,
        gyr: ArrayLike,
        acc: ArrayLike,
        mag: ArrayLike | None = None,
        *,
        threads: int | None = None,
    ) -> NDArray[np.float32]:
        """Readings (T, N, 3), or (T, 3) shared by all filters: returns (T, N, 4).

        threads: how many threads share the filters (blocks of 32); None takes one per
        block, at most the usable processors, 8, and one per 2**17 updates (T * N). The bits do not depend on it."""

def process_many(
    logs: Sequence[tuple[ArrayLike, ArrayLike] | tuple[ArrayLike, ArrayLike, ArrayLike]],
    *,
    betas: float | ArrayLike = 0.1,
    rate: float | None = None,
    period: float | None = None,
) -> list[NDArray[np.float32]]:
    """Each (gyr, acc[, mag]) log, (T_i, 3) arrays, through its own filter in one FilterBank;
    returns a (T_i, 4) array per log, the bits of a Filter run on it alone."""

@dataclasses.dataclass(frozen=True)
class FileResult:
    """One log of process_files: its output, rows run, seconds; error (quarvel-replay's
    message, with the line) and line when it failed; skipped when resume found its output."""

    path: str
    output: str
    rows: int | None
    seconds: float
    error: str | None = None
    line: int | None = None
    skipped: bool = False
    @property
    def ok(self) -> bool: ...

def process_files(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    output_dir: str | os.PathLike[str],
    *,
    client: object | None = None,
    rate: float | None = None,
    robust: bool = False,
    resume: bool = False,
    jobs: int | None = None,
    period: float | None = None,
    beta: float = ...,
    init: Literal["identity", "aligned"] = "identity",
    robust_settings: dict[str, float | bool] | None = None,
    **options: str | float | bool,
) -> list[FileResult]:
    """Each log run as quarvel-replay --output-dir runs it, to OUTPUT_DIR/NAME.csv, on local
    processes or a dask client (a Client, a cluster or a scheduler address)."""

def bank_isa() -> str:
    """The instruction set FilterBank uses: 'avx512', 'avx2', 'sse2', 'neon' or 'scalar'."""

@overload
def process(
    gyr: ArrayLike,
    acc: ArrayLike,
    mag: ArrayLike | None = None,
    *,
    rate: float | None = None,
    period: float | None = None,
    beta: float = 0.1,
    init: Literal["identity", "aligned"] | ArrayLike = "identity",
    dt: float | ArrayLike | None = None,
    details: Literal[False] = False,
    calibration: Calibration | None = None,
    mounting: Mounting | None = None,
    mag_axes: str | None = None,
) -> NDArray[np.float32]: ...
@overload
def process(
    gyr: ArrayLike,
    acc: ArrayLike,
    mag: ArrayLike | None = None,
    *,
    rate: float | None = None,
    period: float | None = None,
    beta: float = 0.1,
    init: Literal["identity", "aligned"] | ArrayLike = "identity",
    dt: float | ArrayLike | None = None,
    details: Literal[True],
    calibration: Calibration | None = None,
    mounting: Mounting | None = None,
    mag_axes: str | None = None,
) -> tuple[NDArray[np.float32], NDArray[np.uint8]]:
    """Run a new filter over N samples: returns the quaternion after each, (N, 4); with details
    also the (N,) UpdateResult values. init="aligned" starts at the first usable row."""

_Frame = Literal["nwu", "enu", "ned"]

def to_euler(
    q: ArrayLike, degrees: bool = False, *, frame: _Frame = "nwu", declination: float = 0.0
) -> NDArray[np.float32]:
    """Roll, pitch, yaw (aerospace Z-Y-X) read in frame: (4,) -> (3,), (N, 4) -> (N, 3).

    declination: degrees, east positive, for true north. A zero q raises ValueError."""

def to_frame(q: ArrayLike, frame: _Frame, *, declination: float = 0.0) -> NDArray[np.float32]:
    """q with its Earth frame turned from the filter's (x north, y west, z up) into frame:
    "nwu", "enu" (x east, y north, z up) or "ned" (x north, y east, z down). The sensor's axes
    stay the sensor's. (4,) -> (4,), (N, 4) -> (N, 4)."""

def heading(q: ArrayLike, *, declination: float = 0.0) -> np.float32 | NDArray[np.float32]:
    """Compass heading, degrees in [0, 360), clockwise from north, the same in every frame:
    (4,) -> float32, (N, 4) -> (N,). declination: degrees, east positive, for true north."""

def linear_acceleration(
    q: ArrayLike,
    acc: ArrayLike,
    frame: Literal["sensor", "nwu", "enu", "ned"] = "sensor",
    *,
    declination: float = 0.0,
    gravity: float = 9.80665,
) -> NDArray[np.float32]:
    """acc with gravity removed, in the sensor's axes or an Earth frame: (4,), (3,) -> (3,);
    (N, 4), (N, 3) -> (N, 3). gravity in acc's unit (m/s^2 by default)."""

def from_euler(angles: ArrayLike, degrees: bool = False) -> NDArray[np.float32]:
    """Unit quaternion of roll, pitch, yaw: (3,) -> (4,), (N, 3) -> (N, 4)."""

def to_rotation_matrix(q: ArrayLike) -> NDArray[np.float32]:
    """R with v_earth = R @ v_sensor: (4,) -> (3, 3), (N, 4) -> (N, 3, 3)."""

def gravity_direction(q: ArrayLike) -> NDArray[np.float32]:
    """Earth up in the sensor frame, what an accelerometer at rest reads: (N, 4) -> (N, 3)."""

def aligned_orientation(acc: ArrayLike, mag: ArrayLike | None = None) -> NDArray[np.float32]:
    """Orientation agreeing with a reading at rest (heading from mag, else 0): (N, 3) -> (N, 4).

    Raises ValueError for a reading that is not finite."""

class CalibrationError(ValueError):
    """Readings that cannot give the calibration asked for; the message says what to do."""

class EllipsoidCalibration:
    """An ellipsoid fit: calibrated = matrix @ (raw - offset), matrix symmetric positive definite."""

    @property
    def offset(self) -> NDArray[np.float64]:
        """(3,) subtracted from raw readings."""
    @property
    def matrix(self) -> NDArray[np.float64]:
        """(3, 3) symmetric positive definite."""
    @property
    def field_strength(self) -> float:
        """The norm of calibrated readings (fitted, or as given)."""
    @property
    def kind(self) -> str:
        """'offset', 'diagonal' or 'full'."""
    @property
    def coverage(self) -> float:
        """Fraction of the sphere's equal-area cells holding readings, 0-1."""
    @property
    def spread_before(self) -> float:
        """Norm spread (std / mean, %) of the raw readings used."""
    @property
    def spread_after(self) -> float:
        """Norm spread (std / mean, %) of the calibrated readings used."""
    @property
    def used(self) -> int: ...
    @property
    def left_out(self) -> int: ...
    @property
    def residuals(self) -> NDArray[np.float64]:
        """(N,) calibrated norm minus field strength, every reading."""
    @property
    def inliers(self) -> NDArray[np.bool_]:
        """(N,) True for the readings used."""
    @property
    def rms_residual(self) -> float: ...
    @property
    def notes(self) -> list[str]:
        """Why a larger kind was not taken; low coverage."""
    def apply(self, readings: ArrayLike) -> NDArray[np.float64]:
        """matrix @ (readings - offset): (N, 3) -> (N, 3)."""

class MagnetometerCalibration(EllipsoidCalibration):
    """Hard- and soft-iron calibration: calibrated = matrix @ (raw - offset)."""

    @staticmethod
    def fit(
        mag: ArrayLike,
        kind: Literal["offset", "diagonal", "full", "auto"] = "auto",
        field_strength: float | None = None,
    ) -> MagnetometerCalibration:
        """Robust ellipsoid fit of (N, 3) readings; CalibrationError when they cannot determine it."""

class AccelerometerCalibration(EllipsoidCalibration):
    """Offset, scale and misalignment from the still poses of a log, gravity as the norm."""

    @staticmethod
    def fit(
        gyr: ArrayLike,
        acc: ArrayLike,
        *,
        rate: float,
        kind: Literal["offset", "diagonal", "full", "auto"] = "auto",
        gravity: float = 9.80665,
    ) -> AccelerometerCalibration: ...
    @property
    def poses(self) -> NDArray[np.float64]:
        """(K, 3) the mean reading of each still pose."""

def gyro_bias(gyr: ArrayLike, acc: ArrayLike, *, rate: float) -> NDArray[np.float64]:
    """Mean rate over the stretches at rest, (3,) rad/s; CalibrationError when too short."""

def allan_deviation(
    x: ArrayLike, *, rate: float
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Overlapping Allan deviation, octave-spaced: (tau (K,), adev (K, C) or (K,) for (N,))."""

def noise_figures(gyr: ArrayLike, acc: ArrayLike, *, rate: float) -> dict[str, float | NDArray[np.float64]]:
    """gyroscope_/accelerometer_ noise_density, random_walk, bias_instability (largest axis;
    *_axes per axis), from a stationary log."""
