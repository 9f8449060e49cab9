#!/usr/bin/env python3
"""Longest chain of dependent operations through one update, from the quaternion at its start
to the quaternion it stores: the lower bound on cycles per update of one filter.

It runs the independent arithmetic model (tests/reference/model.py) on values that carry the
cycle at which they are ready instead of a number. The quaternion is ready at cycle 0; sensor
readings, the gain and the period come from outside the chain (ready long before). Every
operation is ready at the latest of its inputs plus its latency:

    add, sub, mul (single)         3   vaddss, vsubss, vmulss
    sqrt (single)                 15   vsqrtss
    invSqrt's integer step         2   vpsrld + vpsubd on the same register, 1 each
    negation                       0   folded into the next add or sub (-a + b is b - a)

Latencies are those of this machine's core (AMD Zen 4, family 25) as LLVM's znver3
scheduling model gives them (`llvm-mca -mcpu=znver3 -instruction-info`), unchanged on Zen 4.
The store of the result and the load at the next update are not counted.

    chain_bound.py [--latency add=3,mul=3,sqrt=15,int=2]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "reference"))
import model  # noqa: E402

LAT = {"add": 3, "mul": 3, "sqrt": 15, "int": 2}
EARLY = -10**9  # inputs that do not depend on the quaternion


class T:
    """A value known only by the cycle it is ready."""

    def __init__(self, t):
        self.t = t

    def __neg__(self):
        return T(self.t)

    def __eq__(self, other):  # readings are never all zero on the paths timed here
        return False

    __hash__ = object.__hash__


def ready(x):
    return x.t if isinstance(x, T) else EARLY


def op(kind):
    return lambda a, b: T(max(ready(a), ready(b)) + LAT[kind])


def inv_sqrt(x):
    half = op("mul")(0.5, x)
    y = T(ready(x) + LAT["int"])
    return op("mul")(y, op("add")(1.5, op("mul")(op("mul")(half, y), y)))


class TimedMath:
    @staticmethod
    def sqrt(x):
        return T(ready(x) + LAT["sqrt"])


model.add, model.sub, model.mul = op("add"), op("add"), op("mul")
model.inv_sqrt = inv_sqrt
model.f32 = lambda x: x
model.math = TimedMath


def bound(path):
    q = [T(0), T(0), T(0), T(0)]
    g = [T(EARLY)] * 3
    a = [T(EARLY)] * 3
    m = [T(EARLY)] * 3
    if path == "six-axis":
        out = model.update_imu(q, T(EARLY), g, a)
    elif path == "nine-axis":
        out = model.update(q, T(EARLY), g, a, m)
    else:  # all-zero accelerometer: gyroscope integration only
        model.all_zero = lambda *v: True
        out = model.update_imu(q, T(EARLY), g, [0.0, 0.0, 0.0])
    return max(x.t for x in out)


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        if arg.startswith("--latency="):
            arg = arg.split("=", 1)[1]
        for kv in arg.split(","):
            if "=" in kv:
                k, v = kv.split("=")
                LAT[k] = int(v)
    zero = model.all_zero
    for path in ("six-axis", "nine-axis", "zero-accelerometer"):
        model.all_zero = zero
        print("%-20s %4d cycles" % (path, bound(path)))
