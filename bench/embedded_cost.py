#!/usr/bin/env python3
"""Instructions per update on a QEMU board, from an execution trace of the C trace program.

Every instruction executed from the entry of QuarvelAHRSupdate or QuarvelAHRSupdateIMU until
control is back in main is counted: the filter's own code and everything it calls (on a
soft-float core, the C library's float routines and sqrtf, whose length depends on the data).
Calls are grouped by the path they took: nine-axis, six-axis (including a nine-axis call that
went on to the six-axis update for an all-zero field) and gyroscope-only.

    qemu-system-riscv32 -M virt -nographic -monitor none -serial none -bios none \\
        -semihosting-config enable=on,target=native -singlestep -d exec,nochain \\
        -D exec.log -kernel build-rv32/tests/c_interface_trace > /dev/null
    bench/embedded_cost.py riscv64-unknown-elf-nm build-rv32/tests/c_interface_trace exec.log

The Cortex-M boards take the same qemu-system-arm options as in cmake/toolchains/.
"""
import collections
import re
import subprocess
import sys


def symbols(nm, elf):
    out = subprocess.run([nm, "-S", "-C", elf], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]+) ([0-9a-f]+) [tTW] (.*)", line)
        if m:
            syms[m.group(3)] = (int(m.group(1), 16) & ~1, int(m.group(2), 16))
    return syms


def main(nm, elf, log):
    syms = symbols(nm, elf)
    start, size = syms["main"]
    in_main = lambda pc: start <= pc < start + size
    six = syms["QuarvelAHRSupdateIMU"][0]
    nine = syms["QuarvelAHRSupdate"][0]
    gyro = [s for name, (s, _) in syms.items() if "integrateGyroscope" in name]
    pcs = []
    for line in open(log):
        m = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
        if m:
            pcs.append(int(m.group(1), 16))
    counts = collections.defaultdict(list)
    i = 0
    while i < len(pcs):
        if pcs[i] not in (six, nine):
            i += 1
            continue
        entry, visited, n = pcs[i], set(), 0
        while i < len(pcs) and not in_main(pcs[i]):
            visited.add(pcs[i])
            n += 1
            i += 1
        if any(g in visited for g in gyro):
            path = "gyroscope-only"
        elif entry == nine and six not in visited:
            path = "nine-axis"
        else:
            path = "six-axis"
        counts[path].append(n)
    print("%-16s %6s %8s %8s %8s" % ("path", "calls", "mean", "min", "max"))
    for path in ("six-axis", "nine-axis", "gyroscope-only"):
        c = counts[path]
        if c:
            print("%-16s %6d %8.0f %8d %8d" % (path, len(c), sum(c) / len(c), min(c), max(c)))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
