"""The real recording with and without the robust layer: heading, six- and nine-axis, and the
bias estimate with the rests it was learned in (docs/recording-robust.png). Prints each run's
gravity error on calm samples and its heading change over the recording.

    PYTHONPATH=build/python python3 tools/plot_robust_recording.py [LOG.csv] [OUT.png]
"""

import sys

import matplotlib
import numpy as np

import quarvel

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

RATE = 285.714


def yaw_degrees(q):
    """Yaw of each quaternion, unwrapped across +-180 degrees."""
    return np.degrees(np.unwrap(quarvel.to_euler(q)[:, 2]))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "tests/data/imu-recording-285hz.csv"
    out = sys.argv[2] if len(sys.argv) > 2 else "docs/recording-robust.png"
    log = np.loadtxt(path, delimiter=",", skiprows=1)
    gyr, acc, mag = log[:, 0:3], log[:, 3:6], log[:, 6:9]
    t = np.arange(len(gyr)) / RATE

    runs = {
        "Filter, nine-axis": quarvel.process(gyr, acc, mag, rate=RATE, init="aligned"),
        "RobustFilter, nine-axis": quarvel.RobustFilter(rate=RATE).process(gyr, acc, mag),
        "Filter, six-axis": quarvel.process(gyr, acc, rate=RATE, init="aligned"),
    }
    robust6, flags, bias = quarvel.RobustFilter(rate=RATE).process(gyr, acc, details=True)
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
    ax[0].set(ylabel="yaw (degrees)",
              title="Real recording, 285.714 Hz: heading with and without the robust layer")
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
