#!/usr/bin/env bash
# The filter's two files (and the calibration step and board-side fit beside them) as a user
# drops them into another build: no project flags, each compiler's plain command line. The
# self-test and the C traces must print the checked-in bytes, and the objects must hold no fused
# multiply-add (bytes alone could miss a fusion on a path the traces never take).
#   .ci/bare.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
mkdir -p "$work"
src=$root/src tests=$root/tests board=$root/cmake/bare-metal
fused='vfmadd|vfmsub|vfnmadd|vfnmsub|vfmaddsub|vfmsubadd|vfma|vfms|vfnma|vfnms|fmadd\.s|fmsub\.s|fnmadd\.s|fnmsub\.s'
failed=0

# NAME CXX CC OBJDUMP RUN FLAGS... -- LINK_FLAGS...: builds both programs, runs them with RUN.
check() {
  local name=$1 cxx=$2 cc=$3 objdump=$4 run=$5; shift 5
  local flags=() cflags=() link=() d="$work/$name"
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    flags+=("$1"); case $1 in -std=*) ;; *) cflags+=("$1") ;; esac; shift
  done
  [ $# -gt 0 ] && shift && link=("$@")
  mkdir -p "$d"
  if ! { "$cxx" "${flags[@]}" -I"$src" -c "$src/QuarvelAHRS.cpp" -o "$d/filter.o" &&
         "$cxx" "${flags[@]}" -I"$src" -c "$src/QuarvelAHRSCalibration.cpp" -o "$d/calibration.o" &&
         "$cxx" "${flags[@]}" -I"$src" -c "$src/QuarvelAHRSMagFit.cpp" -o "$d/magfit.o" &&
         "$cxx" "${flags[@]}" -I"$src" -c "$src/QuarvelAHRS_test.cpp" -o "$d/selftest.o" &&
         "$cc" "${cflags[@]}" -I"$src" -I"$tests" -c "$tests/c_interface_trace.c" -o "$d/trace.o" &&
         "$cc" "${cflags[@]}" -I"$src" -I"$tests" -c "$tests/c_calibration_trace.c" -o "$d/ctrace.o" &&
         "$cc" "${cflags[@]}" -I"$src" -I"$tests" -c "$tests/c_magfit_trace.c" -o "$d/ftrace.o" &&
         "$cxx" "${flags[@]}" "$d/selftest.o" "$d/filter.o" "${link[@]}" -o "$d/selftest" &&
         "$cxx" "${flags[@]}" "$d/trace.o" "$d/filter.o" "${link[@]}" -o "$d/trace" &&
         "$cxx" "${flags[@]}" "$d/ctrace.o" "$d/calibration.o" "$d/filter.o" "${link[@]}" \
           -o "$d/calibration-trace" &&
         "$cxx" "${flags[@]}" "$d/ftrace.o" "$d/magfit.o" "$d/calibration.o" "${link[@]}" \
           -o "$d/magfit-trace"; } >"$d.log" 2>&1; then
    echo "FAIL  $name: build failed (see $d.log)"; failed=1; return
  fi
  local n o
  for o in filter calibration magfit; do
    n=$("$objdump" -d "$d/$o.o" | grep -cE "\s($fused)" || true)
    if [ "$n" -ne 0 ]; then
      echo "FAIL  $name: $n fused multiply-adds in $o.o"; failed=1; return
    fi
  done
  if ! $run "$d/selftest" | cmp -s - "$root/tests/data/selftest.expected"; then
    echo "FAIL  $name: self-test bytes differ"; failed=1; return
  fi
  if ! $run "$d/trace" | cmp -s - "$root/tests/data/c_interface_trace.expected"; then
    echo "FAIL  $name: C trace bytes differ"; failed=1; return
  fi
  if ! $run "$d/calibration-trace" | cmp -s - "$root/tests/data/c_calibration_trace.expected"; then
    echo "FAIL  $name: calibration trace bytes differ"; failed=1; return
  fi
  if ! $run "$d/magfit-trace" | cmp -s - "$root/tests/data/c_magfit_trace.expected"; then
    echo "FAIL  $name: board fit trace bytes differ"; failed=1; return
  fi
  echo "ok    $name"
}

native() { "$@"; }
m4f() {
  qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \
    -semihosting-config enable=on,target=native -kernel "$1"
}
avr() { "$board/simavr-run.sh" "$1"; }

# Every language standard the filter's files promise, warning-free, with a C++11-style caller.
for cfg in "g++ c++11 c++14 c++17 c++20 c++23" "clang++ c++11 c++14 c++17 c++20 c++2b"; do
  set -- $cfg
  cxx=$1; shift
  for std in "$@"; do
    if "$cxx" -std="$std" -Wall -Wextra -Wpedantic -Wconversion -Wdouble-promotion -Werror -O2 \
         -I"$src" "$src/QuarvelAHRS.cpp" "$src/QuarvelAHRSRobust.cpp" "$src/QuarvelAHRSCalibration.cpp" \
         "$src/QuarvelAHRSMagFit.cpp" "$tests/consumer/cxx11.cpp" -o "$work/cxx-$std" \
         >"$work/cxx-$cxx-$std.log" 2>&1 && "$work/cxx-$std" >/dev/null; then
      echo "ok    $cxx -std=$std"
    else
      echo "FAIL  $cxx -std=$std (see $work/cxx-$cxx-$std.log)"; failed=1
    fi
  done
done

for cfg in "g++ gcc" "clang++ clang"; do
  set -- $cfg
  check "$1-O3-native" "$1" "$2" objdump native -std=c++11 -O3 -march=native -- -lm
  check "$1-O2" "$1" "$2" objdump native -O2 -- -lm
done
m4=(-mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb)
arm-none-eabi-gcc "${m4[@]}" -O2 -c "$board/cortex-m-startup.c" -o "$work/m4-startup.o"
m4link=(--specs=rdimon.specs -nostartfiles -L"$board" -T"$board/mps2.ld" "$work/m4-startup.o")
for opt in -Os -O2; do
  check "arm-none-eabi$opt" arm-none-eabi-g++ arm-none-eabi-gcc arm-none-eabi-objdump m4f \
    -std=c++20 "$opt" "${m4[@]}" -- "${m4link[@]}"
done
# The Arduino AVR core's flags for a library (platform.txt), on an Uno.
arduino=(-std=gnu++11 -Os -flto -g -fno-exceptions -ffunction-sections -fdata-sections
         -fno-threadsafe-statics -mmcu=atmega328p -DF_CPU=16000000L)
avr-gcc -mmcu=atmega328p -DF_CPU=16000000L -Os -isystem /usr/include/simavr/avr \
  -c "$board/avr-simavr.c" -o "$work/avr-startup.o"
check arduino-avr avr-g++ avr-gcc avr-objdump avr "${arduino[@]}" -- -Wl,--gc-sections \
  -Wl,--undefined=_mmcu,--section-start=.mmcu=0x910000 -Wl,-u,vfprintf -lprintf_flt -lm \
  "$work/avr-startup.o"
exit $failed
