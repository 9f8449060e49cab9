#!/usr/bin/env bash
# The Arduino library as a user gets it: build the .zip, install it into a sketchbook's
# libraries, compile the SelfTest example for an Uno with arduino-builder and Debian's AVR core,
# exactly as the IDE would, run the ELF under simavr and compare the bits it prints with the
# self-test's. The other examples compile for the same board. Also: the PlatformIO manifest
# parses and its source filter names real files.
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

# The sensor-loop, sensor-stream and magnetometer-calibration examples compile for the same
# board.
for example in SensorLoop SensorStream MagCalibration; do
  mkdir -p "$work/build-$example"
  arduino-builder -compile -hardware /usr/share/arduino/hardware -hardware /usr/share/arduino-builder \
    -tools /usr/share/arduino-builder -libraries "$work/libraries" -fqbn arduino:avr:uno \
    -build-path "$work/build-$example" -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=9" \
    "$work/libraries/QuarvelAHRS/examples/$example/$example.ino"
done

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
