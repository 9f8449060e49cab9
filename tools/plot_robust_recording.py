"""The real recording with and without the robust layer: heading, six- and nine-axis, and the
bias estimate with the rests it was learned in (docs/recording-robust.png).

    PYTHONPATH=build/python python3 tools/plot_robust_recording.py
"""
import sys

import numpy as np, quarvel, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

log = np.loadtxt(sys.argv[1] if len(sys.argv) > 1 else "tests/data/imu-recording-285hz.csv", delimiter=",", skiprows=1)
gyr, acc, mag = log[:, 0:3], log[:, 3:6], log[:, 6:9]
rate = 285.714
t = np.arange(len(gyr)) / rate

plain6 = quarvel.process(gyr, acc, rate=rate, init="aligned")
plain9 = quarvel.process(gyr, acc, mag, rate=rate, init="aligned")
robust6, flags, bias = quarvel.RobustFilter(rate=rate).process(gyr, acc, details=True)
robust9 = quarvel.RobustFilter(rate=rate).process(gyr, acc, mag)
yaw = lambda q: np.unwrap(np.radians(quarvel.to_euler(q, degrees=True)[:, 2]), period=2*np.pi) * 180 / np.pi

calm = (np.linalg.norm(gyr, axis=1) < 0.1) & (abs(np.linalg.norm(acc, axis=1) - 9.81) < 0.3)
measured = acc[calm] / np.linalg.norm(acc[calm], axis=1, keepdims=True)
def gravity_error(q):
    up = quarvel.gravity_direction(q[calm])
    return np.degrees(np.arccos(np.clip(np.sum(up * measured, axis=1), -1, 1)))

fig, ax = plt.subplots(2, 1, figsize=(9, 6), sharex=True)
ax[0].plot(t, yaw(plain9), label="Filter, nine-axis", linewidth=1)
ax[0].plot(t, yaw(robust9), label="RobustFilter, nine-axis", linewidth=1)
ax[0].plot(t, yaw(plain6) - yaw(plain6)[0] + yaw(plain9)[0], "--", label="Filter, six-axis", linewidth=1)
ax[0].plot(t, yaw(robust6) - yaw(robust6)[0] + yaw(robust9)[0], "--", label="RobustFilter, six-axis", linewidth=1)
ax[0].set(ylabel="yaw (degrees)", title="Real recording, 285.714 Hz: heading with and without the robust layer")
ax[0].legend(fontsize=8); ax[0].grid(alpha=0.3)
rest = (flags & quarvel.RobustFlag.REST) != 0
rejected = (flags & quarvel.RobustFlag.ACCELEROMETER_REJECTED) != 0
ax[1].plot(t, np.degrees(bias), linewidth=1)
ax[1].fill_between(t, 0, 1, where=rest, transform=ax[1].get_xaxis_transform(), alpha=0.15, color="green", label="rest")
ax[1].set(xlabel="time (s)", ylabel="bias estimate (deg/s)")
ax[1].legend(["x", "y", "z", "rest"], fontsize=8); ax[1].grid(alpha=0.3)
fig.tight_layout(); fig.savefig("docs/recording-robust.png", dpi=100)
for name, q in [("Filter six", plain6), ("Robust six", robust6), ("Filter nine", plain9), ("Robust nine", robust9)]:
    e = gravity_error(q)
    print(f"{name}: calm gravity error median {np.median(e):.3f} p95 {np.percentile(e,95):.3f}; yaw end-start {yaw(q)[-1]-yaw(q)[0]:.2f}")
print("rest", rest.mean(), "acc rejected", rejected.mean(), "bias deg/s", np.degrees(bias[-1]))
