#!/usr/bin/env bash
# A bare-metal target: build with its toolchain file, run the self-test and the C trace in its
# emulator and compare their bytes with the x86-64 ones (CTest); check that the filter object
# calls no double-precision helper, no heap and no exception support (and, on a core with an
# FPU, no square-root function), and that its code stays within the target's size limit; the
# robust layer, the calibration step and the board-side fit call none of the first three.
#   .ci/bare-metal.sh TARGET BUILD_DIR     (TARGET: a file in cmake/toolchains/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1 dir=$2
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQUARVEL_WERROR=ON
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure --timeout 600

obj=$(find "$dir/CMakeFiles/QuarvelAHRS.dir" \( -name QuarvelAHRS.cpp.o -o -name QuarvelAHRS.cpp.obj \) | head -n 1)
nm=$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "$dir/CMakeCache.txt")
size=${nm%nm}size
anywhere='__aeabi_d|df[23]$|__extendsfdf|__truncdfsf|malloc|free|_Zn[wa]|_Zd[la]|__cxa|__gxx'
forbidden=$anywhere
case $target in cortex-m4f|rv32imafc) forbidden="$forbidden|sqrt" ;; esac
if "$nm" -u "$obj" | grep -E "$forbidden"; then
  echo "the filter object references the symbols above"; exit 1
fi
echo "filter object calls: $("$nm" -u "$obj" | awk '{print $2}' | tr '\n' ' ')"

limit=$(awk -v t="$target" '$1 == t { print $2 }' "$root/cmake/bare-metal/size-limits.txt")
"$size" "$obj"
text=$("$size" "$obj" | awk 'NR == 2 { print $1 }')
if [ -z "$limit" ] || [ "$text" -gt "$limit" ]; then
  echo "filter .text is $text bytes, over the limit of '${limit:-none}' (cmake/bare-metal/size-limits.txt)"
  exit 1
fi
echo "filter .text $text bytes, limit $limit"

# The robust layer, the calibration step and the board-side fit: no heap, exceptions or
# double-precision helpers either; their sizes reported.
for part in QuarvelAHRSRobust QuarvelAHRSCalibration QuarvelAHRSMagFit; do
  o=$(find "$dir/CMakeFiles/QuarvelAHRS.dir" \( -name "$part.cpp.o" -o -name "$part.cpp.obj" \) | head -n 1)
  if "$nm" -u "$o" | grep -E "$anywhere"; then
    echo "$part's object references the symbols above"; exit 1
  fi
  echo "$part calls: $("$nm" -u "$o" | awk '{print $2}' | tr '\n' ' ')"
  echo "$part .text $("$size" "$o" | awk 'NR == 2 { print $1 }') bytes"
done
