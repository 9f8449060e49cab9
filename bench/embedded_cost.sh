#!/usr/bin/env bash
# Code size and cost per update of the filter on a bare-metal target, from a build made with
# that target's toolchain file (.ci/bare-metal.sh makes one): instructions per update on the QEMU
# boards (bench/embedded_cost.py on an execution trace), instructions and exact cycles on AVR
# (bench/avr_cost.c on simavr's library).
#   bench/embedded_cost.sh TARGET BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=$1 dir=$2
trace=$dir/tests/c_interface_trace
nm=$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "$dir/CMakeCache.txt")
obj=$(find "$dir/CMakeFiles/QuarvelAHRS.dir" \( -name QuarvelAHRS.cpp.o -o -name QuarvelAHRS.cpp.obj \) | head -n 1)
"${nm%nm}size" "$obj"
log=$(mktemp)
trap 'rm -f "$log" "$log.bin"' EXIT
arm() {
  qemu-system-arm "$@" -nographic -monitor none -serial none \
    -semihosting-config enable=on,target=native -singlestep -d exec,nochain -D "$log" \
    -kernel "$trace" >/dev/null
}
riscv() {
  qemu-system-riscv32 -M virt -nographic -monitor none -serial none -bios none \
    -semihosting-config enable=on,target=native -singlestep -d exec,nochain -D "$log" \
    -kernel "$trace" >/dev/null 2>&1
}
case $target in
  cortex-m0) arm -M microbit ;;
  cortex-m3) arm -M mps2-an385 -cpu cortex-m3 ;;
  cortex-m4f) arm -M mps2-an386 -cpu cortex-m4 ;;
  rv32imac|rv32imafc) riscv ;;
  atmega328p)
    cc -O2 "$here/avr_cost.c" -o "$log.bin" -lsimavr
    addr() { "$nm" "$trace" | awk -v s="$1" '$3 ~ s { print $1; exit }'; }
    "$log.bin" "$trace" "$(addr '^QuarvelAHRSupdate$')" "$(addr '^QuarvelAHRSupdateIMU$')" \
      "$(addr 'integrateGyroscopeGlobals')" 2>/dev/null
    exit 0 ;;
  *) echo "unknown target $target"; exit 2 ;;
esac
python3 "$here/embedded_cost.py" "$nm" "$trace" "$log"
