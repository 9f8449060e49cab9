#!/usr/bin/env bash
# The Arduino library as a user gets it: build the .zip, install it into a sketchbook's
# libraries, compile the SelfTest example for an Uno with arduino-builder and Debian's AVR core,
# exactly as the IDE would, run the ELF under simavr and compare the bits it prints with the
# self-test's; compile the other examples for the Uno too, and for a Cortex-M4F against a
# stand-in Arduino.h (Debian has no ARM core), run there under qemu. Also: the PlatformIO
# manifest parses and its source filter names real files.
#   .ci/arduino.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
rm -rf "$work" && mkdir -p "$work/libraries" "$work/build"
cmake -S "$root" -B "$work/cmake" -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_TOOLS=OFF \
      -DQUARVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$work/cmake" --target arduino-library
version=$(sed -n 's/^project(QuarvelAHRS VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
(cd "$work/libraries" && unzip -q "$work/cmake/QuarvelAHRS-$version.zip")
unzip -l "$work/cmake/QuarvelAHRS-$version.zip"
if [ -e "$work/libraries/QuarvelAHRS/src/QuarvelAHRS_test.cpp" ]; then
  echo "the self-test driver must not be in the Arduino library"; exit 1
fi
for f in QuarvelAHRS.h QuarvelAHRS.cpp QuarvelAHRSRobust.h QuarvelAHRSRobust.cpp; do
  [ -e "$work/libraries/QuarvelAHRS/src/$f" ] || { echo "the Arduino library lacks src/$f"; exit 1; }
done

sketch=$work/libraries/QuarvelAHRS/examples/SelfTest/SelfTest.ino
# Debian's AVR core needs DECIMAL_DIG for its own WString.cpp; the second -hardware directory
# holds the platform file that sets up ctags.
arduino-builder -compile -hardware /usr/share/arduino/hardware -hardware /usr/share/arduino-builder \
  -tools /usr/share/arduino-builder -libraries "$work/libraries" -fqbn arduino:avr:uno \
  -build-path "$work/build" -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=9" "$sketch"
timeout 300 simavr -m atmega328p -f 16000000 "$work/build/SelfTest.ino.elf" 2>&1 >/dev/null |
  sed -e 's/\x1b\[[0-9;]*m//g' -e 's/\.$//' >"$work/selftest.serial"
# The bits in brackets, printed as the desktop self-test prints them.
python3 - "$work/selftest.serial" >"$work/selftest.out" <<'PY'
import struct, sys
lines = open(sys.argv[1]).read().splitlines()
print(lines[0])
for line in lines[1:]:
    words = line[line.index("[") + 1:line.index("]")].split()
    values = [struct.unpack(">f", bytes.fromhex(w))[0] for w in words]
    print(", ".join("%f" % v for v in values))
PY
cmp "$work/selftest.out" "$root/tests/data/selftest.expected"
echo "SelfTest on arduino:avr:uno under simavr: the self-test's bits"

# The sensor-loop, sensor-stream, robust-loop and magnetometer-calibration examples compile
# for the same board.
for example in SensorLoop SensorStream RobustLoop MagCalibration; do
  mkdir -p "$work/build-$example"
  arduino-builder -compile -hardware /usr/share/arduino/hardware -hardware /usr/share/arduino-builder \
    -tools /usr/share/arduino-builder -libraries "$work/libraries" -fqbn arduino:avr:uno \
    -build-path "$work/build-$example" -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=9" \
    "$work/libraries/QuarvelAHRS/examples/$example/$example.ino"
  echo "$example compiles for arduino:avr:uno"
done

# ARM: the same examples with arm-none-eabi-g++ for a Cortex-M4F, as an Arduino core for it
# would build them (the library's sources beside the sketch), against a stand-in Arduino.h;
# RobustLoop then runs under qemu and must have learned its placeholder's gyroscope bias, and
# MagCalibration its placeholder's magnetometer distortion.
lib=$work/libraries/QuarvelAHRS board=$root/cmake/bare-metal stand=$root/cmake/arduino/stand-in
m4=(-mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb)
mkdir -p "$work/arm"
arm-none-eabi-gcc "${m4[@]}" -O2 -c "$board/cortex-m-startup.c" -o "$work/arm/startup.o"
for example in SensorLoop SensorStream RobustLoop MagCalibration; do
  # MagCalibration collects for 60 s of its clock (50 Hz, 40 calls of loop() a sample) first.
  loops=20000
  [ "$example" = MagCalibration ] && loops=160000
  arm-none-eabi-g++ -std=gnu++11 -Os -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections \
    "${m4[@]}" -Wall -Wextra -Werror -I"$stand" -I"$lib/src" -DSTAND_IN_LOOPS=$loops \
    -x c++ -include Arduino.h "$lib/examples/$example/$example.ino" -x none \
    "$stand/sketch_main.cpp" "$lib"/src/*.cpp \
    --specs=rdimon.specs -nostartfiles -L"$board" -T"$board/mps2.ld" "$work/arm/startup.o" \
    -Wl,--gc-sections -lm -o "$work/arm/$example.elf"
  echo "$example compiles for a Cortex-M4F"
done
timeout 300 qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -kernel "$work/arm/RobustLoop.elf" >"$work/arm/RobustLoop.out"
tail -n 1 "$work/arm/RobustLoop.out"
tail -n 1 "$work/arm/RobustLoop.out" | grep -q ' 100 -200 50 1$' ||
  { echo "RobustLoop on the Cortex-M4F did not learn the bias (0.01, -0.02, 0.005)"; exit 1; }
# MagCalibration must have fitted its placeholder's offset and semi-axes (scales 49 / axis).
timeout 300 qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -kernel "$work/arm/MagCalibration.elf" \
  >"$work/arm/MagCalibration.out"
grep -m 2 -E '^(fit|offset) ' "$work/arm/MagCalibration.out"
grep -q '^offset 12.00 -30.00 41.00 scale 1.1395 0.8909 1.0000$' "$work/arm/MagCalibration.out" ||
  { echo "MagCalibration on the Cortex-M4F did not fit its placeholder's distortion"; exit 1; }

python3 - "$root" <<'PY'
import json, os, re, sys
root = sys.argv[1]
manifest = json.load(open(os.path.join(root, "library.json")))
build = manifest["build"]
src = os.path.join(root, build["srcDir"])
for rule in build["srcFilter"]:
    name = re.fullmatch(r"[+-]<(.+)>", rule).group(1)
    if not os.path.exists(os.path.join(src, name)):
        sys.exit("library.json: srcFilter names a missing file: " + name)
assert "-ffp-contract=off" in build["flags"], "library.json: -ffp-contract=off missing"
print("library.json: parses; srcFilter", build["srcFilter"], "flags", build["flags"])
PY
