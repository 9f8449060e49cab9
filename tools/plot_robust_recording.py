"""The real recording with and without the robust layer: heading, six- and nine-axis, and the
bias estimate with the rests it was learned in. Prints each run's gravity error on calm samples
and its heading change over the recording.

    PYTHONPATH=build/python python3 tools/plot_robust_recording.py [LOG.csv] [--output OUT.png]

The picture goes to recording-robust.png in the current directory unless --output names another
file; docs/recording-robust.png is redrawn with --output docs/recording-robust.png.
"""

import argparse
import pathlib
import sys

RATE = 285.714
RECORDING = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "imu-recording-285hz.csv"


def arguments():
    parser = argparse.ArgumentParser(
        description="Draw a recording's heading and gyroscope bias with and without the robust layer.")
    parser.add_argument("log", nargs="?", default=str(RECORDING),
                        help="CSV with a header line and the columns gx,gy,gz,ax,ay,az,mx,my,mz "
                             "(default: the checkout's real recording)")
    parser.add_argument("--output", default="recording-robust.png",
                        help="PNG to write (default: recording-robust.png in the current directory)")
    parser.add_argument("--rate", type=float, default=RATE, help=f"sample rate, Hz (default {RATE})")
    return parser.parse_args()


def main():
    args = arguments()  # before the imports below: --help needs none of them
    try:
        import matplotlib
        import numpy as np

        import quarvel
    except ImportError as e:
        sys.exit(f"{e}; build the package and run with PYTHONPATH=build/python (docs/python.md)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def yaw_degrees(q):
        """Yaw of each quaternion, unwrapped across +-180 degrees."""
        return np.degrees(np.unwrap(quarvel.to_euler(q)[:, 2]))

    out, rate = args.output, args.rate
    try:
        log = np.loadtxt(args.log, delimiter=",", skiprows=1, ndmin=2)
    except (OSError, ValueError) as e:
        sys.exit(f"{args.log}: {e}")
    if log.shape[1] < 9:
        sys.exit(f"{args.log}: needs nine columns gx,gy,gz,ax,ay,az,mx,my,mz, has {log.shape[1]}")
    gyr, acc, mag = log[:, 0:3], log[:, 3:6], log[:, 6:9]
    t = np.arange(len(gyr)) / rate

    runs = {
        "Filter, nine-axis": quarvel.process(gyr, acc, mag, rate=rate, init="aligned"),
        "RobustFilter, nine-axis": quarvel.RobustFilter(rate=rate).process(gyr, acc, mag),
        "Filter, six-axis": quarvel.process(gyr, acc, rate=rate, init="aligned"),
    }
    robust6, flags, bias = quarvel.RobustFilter(rate=rate).process(gyr, acc, details=True)
    runs["RobustFilter, six-axis"] = robust6

    # Calm samples: slow rotation, gravity alone on the accelerometer.
    calm = (np.linalg.norm(gyr, axis=1) < 0.1) & (abs(np.linalg.norm(acc, axis=1) - 9.81) < 0.3)
    measured = acc[calm] / np.linalg.norm(acc[calm], axis=1, keepdims=True)

    fig, ax = plt.subplots(2, 1, figsize=(9, 6), sharex=True)
    start = yaw_degrees(runs["Filter, nine-axis"])[0]
    for name, q in runs.items():
        yaw = yaw_degrees(q)
        six = "six" in name
        # Six-axis heading has no reference: drawn from the nine-axis start.
        ax[0].plot(t, yaw - yaw[0] + start if six else yaw, "--" if six else "-", label=name,
                   linewidth=1)
        up = quarvel.gravity_direction(q[calm])
        error = np.degrees(np.arccos(np.clip(np.sum(up * measured, axis=1), -1, 1)))
        print(f"{name}: calm gravity error median {np.median(error):.3f}, 95th percentile "
              f"{np.percentile(error, 95):.3f} degrees; heading change {yaw[-1] - yaw[0]:.2f}")
    title = f"{pathlib.Path(args.log).name}, {rate:g} Hz: heading with and without the robust layer"
    ax[0].set(ylabel="yaw (degrees)", title=title)
    ax[0].legend(fontsize=8)
    ax[0].grid(alpha=0.3)

    rest = (flags & quarvel.RobustFlag.REST) != 0
    ax[1].plot(t, np.degrees(bias), linewidth=1)
    ax[1].fill_between(t, 0, 1, where=rest, transform=ax[1].get_xaxis_transform(), alpha=0.15,
                       color="green")
    ax[1].set(xlabel="time (s)", ylabel="bias estimate (deg/s)")
    ax[1].legend(["x", "y", "z", "rest"], fontsize=8)
    ax[1].grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    rejected = (flags & quarvel.RobustFlag.ACCELEROMETER_REJECTED) != 0
    print(f"at rest {rest.mean():.0%}, accelerometer rejected {rejected.mean():.0%}, "
          f"final bias {np.degrees(bias[-1]).round(3)} deg/s")


if __name__ == "__main__":
    main()
