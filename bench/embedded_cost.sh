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
if [ "$target" = atmega328p ]; then
  cc -O2 "$here/avr_cost.c" -o "$log.bin" -lsimavr
  addr() { "$nm" "$trace" | awk -v s="$1" '$3 ~ s { print $1; exit }'; }
  "$log.bin" "$trace" "$(addr '^QuarvelAHRSupdate$')" "$(addr '^QuarvelAHRSupdateIMU$')" \
    "$(addr 'integrateGyroscopeGlobals')" 2>/dev/null
  exit 0
fi
# The build's own QEMU command (it ends in -kernel), with one instruction per block logged.
IFS=';' read -ra qemu <<<"$(sed -n 's/^QUARVEL_BOARD_EMULATOR:STRING=//p' "$dir/CMakeCache.txt")"
unset 'qemu[${#qemu[@]}-1]'
"${qemu[@]}" -singlestep -d exec,nochain -D "$log" -kernel "$trace" >/dev/null 2>&1
python3 "$here/embedded_cost.py" "$nm" "$trace" "$log"
