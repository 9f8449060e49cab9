#!/usr/bin/env python3
"""Speed of the Python package against the C++ loop, in one run, on the same data.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_speed.py [--samples N] [--baseline PATH]

Prints a Markdown table (docs/performance.md has the figures):
  - the C++ loop (bench/process_loop.cpp) over N nine-axis float32 samples, best of R runs;
  - Filter.process over the same samples: float32 contiguous, float64, and a strided float64 view;
  - one Filter.update call from Python, with NumPy rows and with tuples;
  - a plain Python loop calling update once per sample, the way a filter without a batch path
    is used.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import quarvel


def motion(n, seed=7):
    """n nine-axis samples of a turning body with gravity and a field, float32 (N, 9)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 512.0
    gyr = np.stack([2.0 * np.sin(t * 0.7), 1.5 * np.cos(t * 0.4), np.full(n, 0.8)], axis=1)
    gyr += rng.normal(0.0, 0.01, (n, 3))
    acc = rng.normal([0.0, 0.0, 9.81], 0.5, (n, 3))
    mag = rng.normal([20.0, 0.0, -40.0], 2.0, (n, 3))
    return np.hstack([gyr, acc, mag]).astype(np.float32)


def best(fn, repeats):
    return min(timeit.repeat(fn, number=1, repeat=repeats))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--loop-samples", type=int, default=100_000, help="for the plain Python loop")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--baseline", default=str(pathlib.Path(__file__).parents[1] / "build" / "bench" / "process_loop"))
    a = ap.parse_args()

    rows = motion(a.samples)
    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        rows.tofile(f.name)
        out = subprocess.run([a.baseline, f.name, str(a.repeats)], check=True, capture_output=True, text=True).stdout
    cpp_ns = float(out.split()[1])
    cpp_last = np.array(out.split()[3:7], dtype=np.float64).astype(np.float32)

    gyr, acc, mag = rows[:, 0:3].copy(), rows[:, 3:6].copy(), rows[:, 6:9].copy()
    q = quarvel.Filter().process(gyr, acc, mag)
    if not np.array_equal(q[-1].view(np.uint32), cpp_last.view(np.uint32)):
        sys.exit("Filter.process and the C++ loop disagree")
    wide = rows.astype(np.float64)
    n = a.samples
    per = lambda seconds: seconds / n * 1e9
    results = [("C++ loop, `quarvel::Filter::update` (bench/process_loop.cpp)", cpp_ns)]
    results.append(("`Filter.process`, float32 contiguous",
                    per(best(lambda: quarvel.Filter().process(gyr, acc, mag), a.repeats))))
    results.append(("`Filter.process`, float64 (rounded per value)",
                    per(best(lambda: quarvel.Filter().process(wide[:, 0:3], wide[:, 3:6], wide[:, 6:9]), a.repeats))))

    f = quarvel.Filter()
    g1, a1, m1 = gyr[0], acc[0], mag[0]
    calls = 200_000
    one = best(lambda: [f.update(g1, a1, m1) for _ in range(calls)], 5) / calls * 1e9
    results.append(("one `Filter.update` call, NumPy (3,) rows", one))
    gt, at, mt = tuple(map(float, g1)), tuple(map(float, a1)), tuple(map(float, m1))
    results.append(("one `Filter.update` call, tuples",
                    best(lambda: [f.update(gt, at, mt) for _ in range(calls)], 5) / calls * 1e9))

    m = a.loop_samples

    def python_loop():
        flt = quarvel.Filter()
        out = np.empty((m, 4), dtype=np.float32)
        for i in range(m):
            flt.update(gyr[i], acc[i], mag[i])
            out[i] = flt.q

    results.append((f"plain Python loop: `update` and `q` per sample ({m} samples)", best(python_loop, 3) / m * 1e9))

    print(f"{n} nine-axis samples; best of {a.repeats} runs\n")
    print("| what | ns per sample | vs C++ loop |\n| --- | ---: | ---: |")
    for name, ns in results:
        print(f"| {name} | {ns:.1f} | {ns / cpp_ns:.2f} |")


if __name__ == "__main__":
    main()
