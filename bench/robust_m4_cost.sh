#!/usr/bin/env bash
# Cycles per update of the plain filter and the robust layer on a Cortex-M4F, estimated from an
# instruction trace on QEMU's MPS2 AN386 (bench/robust_trace_driver.cpp, bench/m4_cost.py).
#   bench/robust_m4_cost.sh [--by-function] [WORK_DIR]   (default: a temporary directory, removed
#   after; --by-function: also where each entry's cycles go, by part, helper, instruction, line)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
by=()
if [ "${1:-}" = --by-function ]; then
  by=(--by-function)
  shift
fi
work=${1:-$(mktemp -d)}
[ $# -ge 1 ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
board=$root/cmake/bare-metal
m4=(-mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb)
# The filter's arithmetic flags (cmake/QuarvelOptions.cmake, quarvel_exact_float) at -O2; -g for
# the line tables of --by-function (it changes no instruction).
exact=(-fno-fast-math -ffp-contract=off -fno-math-errno)
arm-none-eabi-gcc "${m4[@]}" -O2 -c "$board/cortex-m-startup.c" -o "$work/startup.o"
arm-none-eabi-g++ "${m4[@]}" "${exact[@]}" -O2 -g -std=gnu++11 -fno-exceptions -fno-rtti \
  -ffunction-sections -fdata-sections -I"$root/src" -I"$root/tests" \
  "$root/bench/robust_trace_driver.cpp" "$root/src/QuarvelAHRS.cpp" "$root/src/QuarvelAHRSRobust.cpp" \
  --specs=rdimon.specs -nostartfiles -L"$board" -T"$board/mps2.ld" "$work/startup.o" \
  -Wl,--gc-sections -lm -o "$work/robust_trace.elf"
timeout 600 qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -singlestep -d exec,nochain -D "$work/exec.log" \
  -kernel "$work/robust_trace.elf" >/dev/null
python3 "$root/bench/m4_cost.py" "$work/robust_trace.elf" "$work/exec.log" \
  --entry plainSix,plainNine,robustSix,robustNine "${by[@]}"
