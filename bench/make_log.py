#!/usr/bin/env python3
"""Writes a synthetic nine-axis sensor log for the replay benchmark (standard library only).

    bench/make_log.py ROWS OUT.csv [--timestamps] [--binary OUT.f32]

Rows of gx,gy,gz,ax,ay,az,mx,my,mz (rad/s, m/s^2, uT) of a turning body, %.9g per value, with
a header. --timestamps adds a leading time column in seconds (200 Hz with jitter) and a trailing
temperature column, named as a logger would: t,gyro_x,...,mag_z,temp. --binary also writes the
readings as float32 rows, for bench/process_loop.
"""

import argparse
import math
import random
import struct


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("rows", type=int)
    ap.add_argument("out")
    ap.add_argument("--timestamps", action="store_true")
    ap.add_argument("--binary")
    a = ap.parse_args()
    rng = random.Random(11)
    binary = open(a.binary, "wb") if a.binary else None
    with open(a.out, "w") as out:
        if a.timestamps:
            out.write("t,gyro_x,gyro_y,gyro_z,acc_x,acc_y,acc_z,mag_x,mag_y,mag_z,temp\n")
        else:
            out.write("gx,gy,gz,ax,ay,az,mx,my,mz\n")
        t = 0.0
        lines = []
        for i in range(a.rows):
            s = i / 512.0
            v = [2.0 * math.sin(s * 0.7) + rng.gauss(0, 0.01), 1.5 * math.cos(s * 0.4) + rng.gauss(0, 0.01),
                 0.8 + rng.gauss(0, 0.01), rng.gauss(0, 0.5), rng.gauss(0, 0.5), 9.81 + rng.gauss(0, 0.5),
                 20 + rng.gauss(0, 2), rng.gauss(0, 2), -40 + rng.gauss(0, 2)]
            v = [struct.unpack("f", struct.pack("f", x))[0] for x in v]
            row = ",".join("%.9g" % x for x in v)
            if a.timestamps:
                t += 0.005 + rng.uniform(-0.0005, 0.0005)
                row = "%.6f,%s,%.2f" % (t, row, 25.0 + rng.gauss(0, 0.1))
            lines.append(row)
            if binary:
                binary.write(struct.pack("9f", *v))
            if len(lines) == 10000:
                out.write("\n".join(lines) + "\n")
                lines = []
        if lines:
            out.write("\n".join(lines) + "\n")
    if binary:
        binary.close()


if __name__ == "__main__":
    main()
