#!/usr/bin/env python3
"""Independent model of the filter's arithmetic, for checking its bits.

Every addition, subtraction and multiplication is done in double precision on two
single-precision values and rounded to single precision, which gives exactly the IEEE 754
single-precision result (53 >= 2*24 + 2, so the double rounding is harmless). Expressions are
written out left to right, one operation per call, so nothing is fused or kept wider.

    model.py selftest             prints the self-test's output
    model.py trace SAMPLES_HEADER prints the C interface trace of the mixed sample table
"""
import math
import re
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def add(a, b): return f32(a + b)
def sub(a, b): return f32(a - b)
def mul(a, b): return f32(a * b)


def chain(first, *rest):
    """Left-to-right sum: chain(a, '+', b, '-', c) is (a + b) - c."""
    acc = first
    for op, v in zip(rest[0::2], rest[1::2]):
        acc = add(acc, v) if op == "+" else sub(acc, v)
    return acc


def inv_sqrt(x):
    x = f32(x)
    half = mul(0.5, x)
    i = struct.unpack("<I", struct.pack("<f", x))[0]
    i = (0x5F3759DF - (i >> 1)) & 0xFFFFFFFF
    y = struct.unpack("<f", struct.pack("<I", i))[0]
    return mul(y, sub(1.5, mul(mul(half, y), y)))


def all_zero(x, y, z):
    return x == 0.0 and y == 0.0 and z == 0.0


def normalise(v):
    n = inv_sqrt(chain(mul(v[0], v[0]), "+", mul(v[1], v[1]), "+", mul(v[2], v[2])))
    return [mul(c, n) for c in v]


def gyro_rate(q, g):
    q0, q1, q2, q3 = q
    gx, gy, gz = g
    return [mul(0.5, chain(mul(-q1, gx), "-", mul(q2, gy), "-", mul(q3, gz))),
            mul(0.5, chain(mul(q0, gx), "+", mul(q2, gz), "-", mul(q3, gy))),
            mul(0.5, chain(mul(q0, gy), "-", mul(q1, gz), "+", mul(q3, gx))),
            mul(0.5, chain(mul(q0, gz), "+", mul(q1, gy), "-", mul(q2, gx)))]


def gravity_gradient(q, a):
    q0, q1, q2, q3 = q
    ax, ay, az = a
    t2q0, t2q1, t2q2, t2q3 = add(q0, q0), add(q1, q1), add(q2, q2), add(q3, q3)
    t4q0, t4q1, t4q2 = mul(4.0, q0), mul(4.0, q1), mul(4.0, q2)
    t8q1, t8q2 = mul(8.0, q1), mul(8.0, q2)
    q0q0, q1q1, q2q2, q3q3 = mul(q0, q0), mul(q1, q1), mul(q2, q2), mul(q3, q3)
    return [
        chain(mul(t4q0, q2q2), "+", mul(t2q2, ax), "+", mul(t4q0, q1q1), "-", mul(t2q1, ay)),
        chain(mul(t4q1, q3q3), "-", mul(t2q3, ax), "+", mul(mul(4.0, q0q0), q1), "-",
              mul(t2q0, ay), "-", t4q1, "+", mul(t8q1, q1q1), "+", mul(t8q1, q2q2), "+",
              mul(t4q1, az)),
        chain(mul(mul(4.0, q0q0), q2), "+", mul(t2q0, ax), "+", mul(t4q2, q3q3), "-",
              mul(t2q3, ay), "-", t4q2, "+", mul(t8q2, q1q1), "+", mul(t8q2, q2q2), "+",
              mul(t4q2, az)),
        chain(mul(mul(4.0, q1q1), q3), "-", mul(t2q1, ax), "+", mul(mul(4.0, q2q2), q3), "-",
              mul(t2q2, ay)),
    ]


def field_gradient(q, a, m):
    q0, q1, q2, q3 = q
    ax, ay, az = a
    mx, my, mz = m
    t2q0mx, t2q0my, t2q0mz = mul(add(q0, q0), mx), mul(add(q0, q0), my), mul(add(q0, q0), mz)
    t2q1mx = mul(add(q1, q1), mx)
    t2q0, t2q1, t2q2, t2q3 = add(q0, q0), add(q1, q1), add(q2, q2), add(q3, q3)
    t2q0q2, t2q2q3 = mul(add(q0, q0), q2), mul(add(q2, q2), q3)
    q0q0, q0q1, q0q2, q0q3 = mul(q0, q0), mul(q0, q1), mul(q0, q2), mul(q0, q3)
    q1q1, q1q2, q1q3 = mul(q1, q1), mul(q1, q2), mul(q1, q3)
    q2q2, q2q3, q3q3 = mul(q2, q2), mul(q2, q3), mul(q3, q3)
    hx = chain(mul(mx, q0q0), "-", mul(t2q0my, q3), "+", mul(t2q0mz, q2), "+", mul(mx, q1q1),
               "+", mul(mul(t2q1, my), q2), "+", mul(mul(t2q1, mz), q3), "-", mul(mx, q2q2),
               "-", mul(mx, q3q3))
    hy = chain(mul(t2q0mx, q3), "+", mul(my, q0q0), "-", mul(t2q0mz, q1), "+", mul(t2q1mx, q2),
               "-", mul(my, q1q1), "+", mul(my, q2q2), "+", mul(mul(t2q2, mz), q3), "-",
               mul(my, q3q3))
    # As first defined: the single-precision sum, its double square root, rounded to float.
    bx = f32(math.sqrt(add(mul(hx, hx), mul(hy, hy))))
    bz = chain(mul(-t2q0mx, q2), "+", mul(t2q0my, q1), "+", mul(mz, q0q0), "+", mul(t2q1mx, q3),
               "-", mul(mz, q1q1), "+", mul(mul(t2q2, my), q3), "-", mul(mz, q2q2), "+",
               mul(mz, q3q3))
    t2bx, t2bz = add(bx, bx), add(bz, bz)
    f1 = chain(add(q1q3, q1q3), "-", t2q0q2, "-", ax)
    f2 = chain(add(q0q1, q0q1), "+", t2q2q3, "-", ay)
    f3 = chain(1.0, "-", add(q1q1, q1q1), "-", add(q2q2, q2q2), "-", az)
    f4 = chain(mul(bx, chain(0.5, "-", q2q2, "-", q3q3)), "+", mul(bz, sub(q1q3, q0q2)), "-", mx)
    f5 = chain(mul(bx, sub(q1q2, q0q3)), "+", mul(bz, add(q0q1, q2q3)), "-", my)
    f6 = chain(mul(bx, add(q0q2, q1q3)), "+", mul(bz, chain(0.5, "-", q1q1, "-", q2q2)), "-", mz)
    return [
        chain(mul(-t2q2, f1), "+", mul(t2q1, f2), "-", mul(mul(bz, q2), f4), "+",
              mul(add(mul(-bx, q3), mul(bz, q1)), f5), "+", mul(mul(bx, q2), f6)),
        chain(mul(t2q3, f1), "+", mul(t2q0, f2), "-", mul(mul(4.0, q1), f3), "+",
              mul(mul(bz, q3), f4), "+", mul(add(mul(bx, q2), mul(bz, q0)), f5), "+",
              mul(sub(mul(bx, q3), mul(t2bz, q1)), f6)),
        chain(mul(-t2q0, f1), "+", mul(t2q3, f2), "-", mul(mul(4.0, q2), f3), "+",
              mul(sub(mul(-t2bx, q2), mul(bz, q0)), f4), "+",
              mul(add(mul(bx, q1), mul(bz, q3)), f5), "+",
              mul(sub(mul(bx, q0), mul(t2bz, q2)), f6)),
        chain(mul(t2q1, f1), "+", mul(t2q2, f2), "+", mul(add(mul(-t2bx, q3), mul(bz, q1)), f4),
              "+", mul(add(mul(-bx, q0), mul(bz, q2)), f5), "+", mul(mul(bx, q1), f6)),
    ]


def feedback(d, e, beta):
    n = inv_sqrt(chain(mul(e[0], e[0]), "+", mul(e[1], e[1]), "+", mul(e[2], e[2]), "+",
                       mul(e[3], e[3])))
    return [sub(di, mul(beta, mul(ei, n))) for di, ei in zip(d, e)]


def integrate(q, d, dt):
    q = [add(qi, mul(dt, di)) for qi, di in zip(q, d)]
    n = inv_sqrt(chain(mul(q[0], q[0]), "+", mul(q[1], q[1]), "+", mul(q[2], q[2]), "+",
                       mul(q[3], q[3])))
    return [mul(qi, n) for qi in q]


DT = 2.0 ** -9


def update_imu(q, beta, g, a):
    d = gyro_rate(q, g)
    if not all_zero(*a):
        d = feedback(d, gravity_gradient(q, normalise(a)), beta)
    return integrate(q, d, DT)


def update(q, beta, g, a, m):
    if all_zero(*m):
        return update_imu(q, beta, g, a)
    d = gyro_rate(q, g)
    if not all_zero(*a):
        a = normalise(a)
        m = normalise(m)
        d = feedback(d, field_gradient(q, a, m), beta)
    return integrate(q, d, DT)


def selftest():
    q, beta = [1.0, 0.0, 0.0, 0.0], f32(0.1)
    out = ["Size of float is 4"]
    fmt = lambda q: "%f, %f, %f, %f" % tuple(q)
    out.append(fmt(q))
    for _ in range(100):
        q = update(q, beta, [0.0] * 3, [1.0] * 3, [0.0] * 3)
        out.append(fmt(q))
    return out


def read_samples(path):
    rows = []
    num = r"(-?[0-9.e+-]+)f"
    vec = r"\{\s*" + r",\s*".join([num] * 3) + r"\s*\}"
    for m in re.finditer(r"\{\s*([69]),\s*" + r",\s*".join([vec] * 3) + r"\s*\}", open(path).read()):
        vals = [f32(float(v)) for v in m.groups()[1:]]
        rows.append((int(m.group(1)), vals[0:3], vals[3:6], vals[6:9]))
    return rows


def trace(path):
    out = []
    for x in [0.0, 1.0, 2.0, 0.25, 3.0, 1e-30, 1e30, 96.2361]:
        out.append("invSqrt %08x %08x" % (bits(f32(x)), bits(inv_sqrt(f32(x)))))
    q, beta = [1.0, 0.0, 0.0, 0.0], f32(0.1)
    out.append("start %08x %08x %08x %08x beta %08x" % (*map(bits, q), bits(beta)))
    for p, gain in enumerate([0.1, 0.5, 0.033, 2.0]):
        beta = f32(gain)
        for i, (axes, g, a, m) in enumerate(read_samples(path)):
            q = update(q, beta, g, a, m) if axes == 9 else update_imu(q, beta, g, a)
            out.append("%d.%02d %d %08x %08x %08x %08x" % (p, i, axes, *map(bits, q)))
    return out


if __name__ == "__main__":
    if sys.argv[1:2] == ["selftest"]:
        print("\n".join(selftest()))
    elif sys.argv[1:2] == ["trace"] and len(sys.argv) == 3:
        print("\n".join(trace(sys.argv[2])))
    else:
        sys.exit(__doc__)
