#!/usr/bin/env python3
"""Instructions and estimated cycles per update on a Cortex-M4F, from an instruction trace.

Run a program that calls the C interface on QEMU's MPS2 AN386 with one instruction per
translation block and the execution log on, then give this script the ELF and the log:

    qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \\
        -semihosting-config enable=on,target=native -singlestep -d exec,nochain \\
        -D exec.log -kernel build-m4/tests/c_interface_trace > /dev/null
    bench/m4_cost.py build-m4/tests/c_interface_trace exec.log

With --by-function (after the entry points' option) the cycles of each entry are also attributed
to the source that executes them, from the ELF's line tables (build with -g, which changes no
code): to the update's parts (the function inlined into, or called from, the entry's own
function), to the innermost function (a helper inlined anywhere), to the kind of instruction,
and to the busiest source lines; per update, the mean over its calls.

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


def inlined_frames(elf, pcs):
    """pc -> [(function, file:line), ...], innermost first (the caller's line is the call's)."""
    pcs = sorted(pcs)
    out = subprocess.run(["arm-none-eabi-addr2line", "-a", "-f", "-i", "-C", "-e", elf]
                         + ["%x" % pc for pc in pcs], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    frames, pc, k = {}, None, 0
    while k < len(out):
        if re.match(r"0x[0-9a-f]+$", out[k]):
            pc = int(out[k], 16)
            frames[pc] = []
            k += 1
            continue
        name = re.sub(r"\(.*", "", out[k].replace("(anonymous namespace)::", ""))
        where = out[k + 1] if k + 1 < len(out) else "??:?"
        where = re.sub(r" \(discriminator \d+\)", "", where.split("/")[-1])
        frames[pc].append((name, where))
        k += 2
    return frames


MEMBER = "quarvel::RobustFilter::"


# Instruction kinds for the breakdown.
def kind(mnemonic):
    m = mnemonic.split(".")[0]
    if m in ("vdiv", "vsqrt"):
        return "division, square root"
    if m in ("vldr", "vstr", "vldmia", "vstmia", "vldmdb", "vstmdb", "vpush", "vpop") \
            or m.startswith("ldr") or m.startswith("str") or m in ("push", "pop", "ldmia",
                                                                  "stmia", "stmdb"):
        return "loads, stores"
    if m.startswith("v"):
        return "FPU arithmetic, compares, moves"
    if m.startswith("b") and m not in ("bic", "bics", "bfi", "bfc"):
        return "branches"
    return "integer, IT"


def breakdown(elf, insns, runs):
    """runs: entry -> list of (pc, cycles) lists, one per call."""
    frames = inlined_frames(elf, {pc for rs in runs.values() for r in rs for pc, _ in r})
    # The functions with an out-of-line copy; the others are only ever inlined.
    nm = subprocess.run(["arm-none-eabi-nm", "-C", elf], capture_output=True, text=True,
                        check=True).stdout.splitlines()
    outer = {re.sub(r"\(.*", "", l.split(" ", 2)[2].replace("(anonymous namespace)::", ""))
             for l in nm if l.count(" ") >= 2}
    for name in sorted(runs):
        calls = len(runs[name])
        parts, inner, kinds, lines = (collections.Counter() for _ in range(4))
        for r in runs[name]:
            for pc, c in r:
                f = frames.get(pc) or [("?", "?")]
                chain = [n for n, _ in f]
                # The part: the layer's own functions from step inward ("correctInclination >
                # learnDrift"), or a helper step calls itself ("step: multiply"), or an
                # out-of-line function; a helper whose inlining the line tables do not record is
                # step's own.
                part = chain[-1] if chain[-1] in outer else MEMBER + "step"
                if MEMBER + "step" in chain:
                    below = chain[:chain.index(MEMBER + "step")][::-1]
                    members = []
                    for n in below:
                        if not n.startswith(MEMBER) or n == MEMBER + "Lag::at":
                            break
                        members.append(n)
                    if members:
                        part = " > ".join(members)
                    else:
                        part = "step" + (": " + below[0] if below else "")
                parts[part.replace(MEMBER, "")] += c
                inner[chain[0].replace(MEMBER, "")] += c
                kinds[kind(insns[pc][0])] += c
                lines["%s (%s)" % (f[0][1], chain[0].replace(MEMBER, ""))] += c
        total = sum(parts.values())
        print("\n%s: %.0f cycles an update, over %d calls" % (name, total / calls, calls))
        for title, table, n in (("part", parts, 40), ("innermost function", inner, 40),
                                ("kind", kinds, 10), ("source line", lines, 25)):
            print("  by %s:" % title)
            for key, c in table.most_common(n):
                print("    %8.1f  %5.1f %%  %s" % (c / calls, 100.0 * c / total, key))


def main(elf, log, by_function=False):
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
    runs = collections.defaultdict(list)
    i = 0
    while i < len(pcs):
        if pcs[i] not in starts:
            i += 1
            continue
        name, run = starts[pcs[i]], []
        while i < len(pcs) and inside(pcs[i]):
            run.append(pcs[i])
            i += 1
        total, costs = 0, []
        for k, pc in enumerate(run):
            mnem, ops, size = insns[pc]
            nxt = run[k + 1] if k + 1 < len(run) else None
            costs.append((pc, cycles(mnem, ops, nxt != pc + size)))
            total += costs[-1][1]
        if by_function:
            runs[name].append(costs)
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
    if by_function:
        breakdown(elf, insns, runs)


if __name__ == "__main__":
    args = sys.argv[1:]
    by_function = "--by-function" in args
    args = [a for a in args if a != "--by-function"]
    if len(args) == 4 and args[2] == "--entry":
        ENTRY = tuple(args[3].split(","))
        FOLLOWED = OTHER_FOLLOWED
        args = args[:2]
    if len(args) != 2:
        sys.exit(__doc__)
    main(args[0], args[1], by_function)
