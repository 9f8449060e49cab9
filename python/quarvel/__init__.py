"""QuarvelAHRS: an orientation filter for a gyroscope, an accelerometer and an optional
magnetometer, with NumPy batch processing. Every number is computed by the C++ library, so the
results are its bits, the same as on firmware.

Frames: a quaternion (q0, q1, q2, q3), scalar first, describes the sensor frame relative to the
Earth frame (it turns sensor-frame vectors into Earth-frame vectors). Earth frame: z up, x along
the horizontal part of the magnetic field (magnetic north), y west; quarvel.to_frame turns it into ENU or NED (and true north with a declination).

Units: gyroscope in rad/s; accelerometer and magnetometer in any unit (only directions are
used); periods in seconds, rates in Hz; angles in radians unless degrees=True.

    import numpy as np, quarvel
    q = quarvel.process(gyr, acc, mag, rate=200.0, init="aligned")   # (N, 4) float32
    rpy = quarvel.to_euler(q, degrees=True)                          # (N, 3)
    ned = quarvel.to_euler(q, degrees=True, frame="ned")             # the same, NED
"""

from ._core import (
    DEFAULT_BETA,
    UPDATE_PERIOD,
    AccelerometerCalibration,
    Calibration,
    CalibrationError,
    EllipsoidCalibration,
    MagnetometerCalibration,
    Filter,
    FilterBank,
    RobustFilter,
    RobustFlag,
    UpdateResult,
    __version__,
    aligned_orientation,
    allan_deviation,
    bank_isa,
    from_euler,
    gravity_direction,
    gyro_bias,
    noise_figures,
    heading,
    linear_acceleration,
    process,
    process_many,
    to_euler,
    to_frame,
    to_rotation_matrix,
)
from .files import FileResult, process_files

__all__ = [
    "DEFAULT_BETA",
    "UPDATE_PERIOD",
    "AccelerometerCalibration",
    "Calibration",
    "CalibrationError",
    "EllipsoidCalibration",
    "MagnetometerCalibration",
    "Filter",
    "FileResult",
    "FilterBank",
    "RobustFilter",
    "RobustFlag",
    "UpdateResult",
    "__version__",
    "aligned_orientation",
    "allan_deviation",
    "bank_isa",
    "from_euler",
    "gravity_direction",
    "gyro_bias",
    "noise_figures",
    "heading",
    "linear_acceleration",
    "process",
    "process_files",
    "process_many",
    "to_euler",
    "to_frame",
    "to_rotation_matrix",
]
