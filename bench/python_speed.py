#!/usr/bin/env python3
"""Speed of the Python package against the C++ loop, in one run, on the same data.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_speed.py [--samples N] [--baseline PATH]
    PYTHONPATH=build/python /usr/bin/python3 bench/python_speed.py --bank [--rounds R]

Prints a Markdown table (docs/performance.md has the figures):
  - the C++ loop (bench/process_loop.cpp) over N nine-axis float32 samples, best of R runs;
  - Filter.process over the same samples: float32 contiguous, float64, and a strided float64 view;
  - one Filter.update call from Python, with NumPy rows and with tuples;
  - a plain Python loop calling update once per sample, the way a filter without a batch path
    is used.

With --bank, FilterBank.process instead, at 16, 32 and 256 filters, six- and nine-axis, on
1.28 M samples (T = 1.28 M / N): its speedup over Filter.process on the same samples against
the C++ bank's speedup over one filter, measured in the same run by build/bench/
quarvel_bench_bank (channels), and its time against one NumPy pass that copies the inputs and
fills an output of the same shape. Inputs (T, N, 3) float32 C order, (T, 3) shared, and float64.
The bank runs on one thread (threads=1), and where its default takes more (one per 32 filters)
on those too.
Every case is timed once per round, the rounds interleaved, each call after reading an array
larger than the last-level cache (--scrub-mib); the figures are medians.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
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


def median(xs):
    return float(np.median(xs))


def cpp_bank(path, sizes):
    """The C++ bank's speedup over one filter (channels), {(axes, n): speedup}, medians."""
    pattern = "Bank_{isa}_(SixAxis|NineAxis)_Channels/({sizes})/".format(
        isa=quarvel.bank_isa(), sizes="|".join(map(str, sizes)))
    out = subprocess.run([path, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                          "--benchmark_min_time=0.1"], check=True, capture_output=True, text=True).stdout
    found = {}
    for b in json.loads(out[out.index("{"):])["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")
            found[("nine" if "Nine" in name[0] else "six", int(name[1]))] = (b["speedup"], b["cycles"])
    return found


def threads_for(n, t):
    """The threads FilterBank.process takes by default for n filters, t samples (its docstring's rule)."""
    return max(1, min(len(os.sched_getaffinity(0)), 8, n * t >> 17, -(-n // 32)))


def bank_main(a):
    sizes = tuple(a.sizes)
    kinds = tuple(a.kinds)
    rng = np.random.default_rng(5)
    total = a.bank_samples
    cpp = cpp_bank(a.bank_benchmark, sizes)
    rows = motion(total)
    g1, a1, m1 = rows[:, 0:3].copy(), rows[:, 3:6].copy(), rows[:, 6:9].copy()
    cases = {}  # name -> function, timed each round
    for nine in (False, True):
        axes = "nine" if nine else "six"
        cases[("single", axes)] = lambda nine=nine: quarvel.Filter().process(g1, a1, m1 if nine else None)
    data = {}
    for n in sizes:
        t = total // n
        # each lane its own stretch of the same motion: the samples of the single filter's run
        per = rows[: t * n].reshape(n, t, 9).transpose(1, 0, 2)
        g, acc, m = (np.ascontiguousarray(per[:, :, k:k + 3]) for k in (0, 3, 6))
        data[n] = {"float32": (g, acc, m), "float64": tuple(x.astype(np.float64) for x in (g, acc, m)),
                   "shared": (g1[:t], a1[:t], m1[:t])}
        data[n] = {k: data[n][k] for k in kinds}
        bank = quarvel.FilterBank(rng.uniform(0.02, 0.3, n))
        for nine in (False, True):
            axes = "nine" if nine else "six"
            for kind, (x, y, z) in data[n].items():
                cases[(kind, axes, n)] = (lambda b=bank, x=x, y=y, z=z, nine=nine:
                                          b.process(x, y, z if nine else None, threads=1))
                if threads_for(n, t) > 1:
                    cases[("threads", kind, axes, n)] = (lambda b=bank, x=x, y=y, z=z, nine=nine:
                                                         b.process(x, y, z if nine else None))

                def numpy_pass(x=x, y=y, z=z, nine=nine, t=t, n=n):
                    copies = [x.copy(), y.copy()] + ([z.copy()] if nine else [])
                    np.empty((t, n, 4), dtype=np.float32).fill(0.0)
                    return copies

                cases[("numpy", kind, axes, n)] = numpy_pass
    times = {k: [] for k in cases}
    # Read before every timed call, twice the last-level cache (32 MiB here): no call finds the
    # inputs or the dirty output lines that the one before it left there.
    scrub = np.ones(a.scrub_mib << 18, dtype=np.float32)
    for _ in range(a.rounds):
        for k, fn in cases.items():
            scrub.sum()
            start = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - start)
    ms = {k: median(v) * 1e3 for k, v in times.items()}

    def paired(num, den):  # the median of the rounds' ratios: a disturbance hits both sides of one
        return median([x / y for x, y in zip(times[num], times[den])])

    print(f"{total} samples per case, ISA {quarvel.bank_isa()}, medians of {a.rounds} interleaved rounds "
          "(ratios: medians of each round's ratio)\n")
    print("| filters | axes | input | ms, 1 thread | speedup over `Filter.process` | C++ bank's speedup "
          "| ratio (goal >= 0.7) | NumPy copy pass ms | vs NumPy pass, 1 thread | default threads | ms "
          "| vs NumPy pass (goal <= 1) |")
    print("| ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for n in sizes:
        for axes in ("six", "nine"):
            speedup_cpp = cpp[(axes, n)][0]
            for kind in kinds:
                t = ms[(kind, axes, n)]
                numpy_ms = ms[("numpy", kind, axes, n)]
                speedup = paired(("single", axes), (kind, axes, n))
                alone = paired((kind, axes, n), ("numpy", kind, axes, n))
                threaded = ("threads", kind, axes, n)
                default = (f"{ms[threaded]:.2f} | {paired(threaded, ('numpy', kind, axes, n)):.2f}"
                           if threaded in ms else f"{t:.2f} | {alone:.2f}")
                print(f"| {n} | {axes} | {kind} | {t:.2f} | {speedup:.1f} | {speedup_cpp:.1f} | "
                      f"{speedup / speedup_cpp:.2f} | {numpy_ms:.2f} | {alone:.2f} | {threads_for(n, total // n)} | "
                      f"{default} |")
    print(f"\n`Filter.process` on the {total} samples: six-axis {ms[('single', 'six')]:.1f} ms, "
          f"nine-axis {ms[('single', 'nine')]:.1f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bank", action="store_true", help="FilterBank.process against the C++ bank")
    ap.add_argument("--bank-samples", type=int, default=1_280_000)
    ap.add_argument("--rounds", type=int, default=15, help="interleaved rounds (--bank)")
    ap.add_argument("--sizes", type=int, nargs="+", default=[16, 32, 256], help="bank sizes (--bank)")
    ap.add_argument("--kinds", nargs="+", default=["float32", "shared", "float64"],
                    choices=["float32", "shared", "float64"], help="input layouts (--bank)")
    ap.add_argument("--scrub-mib", type=int, default=64, help="MiB read before each timed call (--bank)")
    ap.add_argument("--bank-benchmark", default=str(pathlib.Path(__file__).parents[1] / "build" / "bench" / "quarvel_bench_bank"))
    ap.add_argument("--samples", type=int, default=1_000_000)
    ap.add_argument("--loop-samples", type=int, default=100_000, help="for the plain Python loop")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--baseline", default=str(pathlib.Path(__file__).parents[1] / "build" / "bench" / "process_loop"))
    a = ap.parse_args()
    if a.bank:
        return bank_main(a)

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
