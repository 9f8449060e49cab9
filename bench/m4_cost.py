#!/usr/bin/env python3
"""Instructions and estimated cycles per update on a Cortex-M4F, from an instruction trace.

Run a program that calls the C interface on QEMU's MPS2 AN386 with one instruction per
translation block and the execution log on, then give this script the ELF and the log:

    qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \\
        -semihosting-config enable=on,target=native -singlestep -d exec,nochain \\
        -D exec.log -kernel build-m4/tests/c_interface_trace > /dev/null
    bench/m4_cost.py build-m4/tests/c_interface_trace exec.log

Every call of QuarvelAHRSupdate or QuarvelAHRSupdateIMU is followed from its entry until it
returns (the nine-axis update jumps to the six-axis one for an all-zero field, and both to the
gyroscope-only step for an all-zero accelerometer: counted with them). Calls that execute the
same instructions are one path. Cycles use the Cortex-M4 FPU and core timings of the
Cortex-M4 Technical Reference Manual, without wait states:

    VADD/VSUB/VMUL/VNEG/VABS/VMOV/VCMP/VMRS .F32   1     VSQRT.F32, VDIV.F32   14
    VLDR, VSTR                                       2     VPUSH/VPOP/VLDM/VSTM  1 + registers
    ALU, IT, not-taken branch                        1     LDR 2, STR 1, PUSH/POP 1 + registers
    taken branch, BX, BL                             3 (1 + pipeline refill of 2)
"""
import collections
import re
import subprocess
import sys

ENTRY = ("QuarvelAHRSupdate", "QuarvelAHRSupdateIMU")
FOLLOWED = ("integrateGyroscope",)  # out-of-line steps the entry points call or jump to
# --entry A,B,...: other entry points (bench/robust_trace_driver.cpp), followed into the C++
# filters, the helpers of their source files that the compiler left out of line (the anonymous
# namespace) and the C library's sqrtf.
OTHER_FOLLOWED = ("Filter", "_GLOBAL__N_", "sqrtf")


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True,
                         check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and (parts[3] in ENTRY or any(f in parts[3] for f in FOLLOWED)):
            syms[parts[3]] = (int(parts[0], 16) & ~1, int(parts[1], 16))
    return syms


def disassembly(elf):
    out = subprocess.run(["arm-none-eabi-objdump", "-d", elf], capture_output=True, text=True,
                         check=True).stdout
    insns = {}
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+((?:[0-9a-f]{4}\s?)+)\s+(\S+)\s*(.*)", line)
        if m:
            size = 2 * len(m.group(2).split())
            insns[int(m.group(1), 16)] = (m.group(3), m.group(4), size)
    return insns


def registers(operands):
    m = re.search(r"\{([^}]*)\}", operands)
    if not m:
        return 1
    n = 0
    for part in m.group(1).split(","):
        part = part.strip()
        r = re.match(r"[rsd](\d+)-[rsd](\d+)", part)
        n += int(r.group(2)) - int(r.group(1)) + 1 if r else 1
    return n


def cycles(mnemonic, operands, taken):
    m = mnemonic.split(".")[0]
    if m in ("vsqrt", "vdiv"):
        return 14
    if m in ("vldr", "vstr"):
        return 2
    if m in ("vpush", "vpop", "vldmia", "vstmia", "vldmdb", "vstmdb", "push", "pop", "ldmia",
             "stmia", "stmdb"):
        return 1 + registers(operands) + (2 if m == "pop" and "pc" in operands else 0)
    if m.startswith("ldr"):
        return 2
    if m.startswith("b") and m not in ("bic", "bics", "bfi", "bfc"):
        return 3 if taken else 1
    return 1


def main(elf, log):
    syms = symbols(elf)
    insns = disassembly(elf)
    inside = lambda pc: any(s <= pc < s + n for s, n in syms.values())
    starts = {s: name for name, (s, _) in syms.items() if name in ENTRY}
    pcs = []
    for line in open(log):
        m = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
        if m:
            pcs.append(int(m.group(1), 16))
    paths = collections.Counter()
    detail = {}
    i = 0
    while i < len(pcs):
        if pcs[i] not in starts:
            i += 1
            continue
        name, run = starts[pcs[i]], []
        while i < len(pcs) and inside(pcs[i]):
            run.append(pcs[i])
            i += 1
        total = 0
        for k, pc in enumerate(run):
            mnem, ops, size = insns[pc]
            nxt = run[k + 1] if k + 1 < len(run) else None
            total += cycles(mnem, ops, nxt != pc + size)
        key = (name, len(run), total)
        paths[key] += 1
        if key not in detail:
            fp = sum(1 for pc in run if insns[pc][0].startswith("v"))
            detail[key] = fp
    print("%-22s %6s %6s %6s %6s" % ("entry", "calls", "insns", "fpu", "cycles"))
    for (name, n, c), calls in sorted(paths.items()):
        print("%-22s %6d %6d %6d %6d" % (name, calls, n, detail[(name, n, c)], c))
    # Each entry's mean over its calls, the figure the documentation quotes.
    for name in sorted({k[0] for k in paths}):
        calls = sum(v for k, v in paths.items() if k[0] == name)
        total = sum(v * k[2] for k, v in paths.items() if k[0] == name)
        print("%-22s %6d mean cycles %.0f" % (name, calls, total / calls))


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 4 and args[2] == "--entry":
        ENTRY = tuple(args[3].split(","))
        FOLLOWED = OTHER_FOLLOWED
        args = args[:2]
    if len(args) != 2:
        sys.exit(__doc__)
    main(args[0], args[1])
