#!/usr/bin/env bash
# Bare-metal Cortex-M4F: build, run the self-test and the C trace on QEMU's MPS2 AN386 and
# compare their bytes with the x86-64 ones; check that the filter object uses no double
# arithmetic, no library square root, no heap and no exceptions, and that its code stays
# within the size limit.
#   .ci/cortex-m4f.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/cortex-m4f.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQUARVEL_WERROR=ON
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure

obj="$dir/CMakeFiles/QuarvelAHRS.dir/src/QuarvelAHRS.cpp.obj"
undefined=$(arm-none-eabi-nm -u "$obj" || true)
if echo "$undefined" | grep -E '__aeabi_d|sqrt|malloc|free|_Zn[wa]|_Zd[la]|__cxa|__gxx' ; then
  echo "the filter object references the symbols above"; exit 1
fi
echo "filter object: no double-precision helpers, no sqrt call, no heap, no exceptions"

limit=$(sed -n 's/^text-limit: *//p' "$root/cmake/cortex-m4f/size-limit.txt")
arm-none-eabi-size "$obj"
text=$(arm-none-eabi-size "$obj" | awk 'NR == 2 { print $1 }')
if [ "$text" -gt "$limit" ]; then
  echo "filter .text is $text bytes, over the limit of $limit (cmake/cortex-m4f/size-limit.txt)"
  exit 1
fi
echo "filter .text $text bytes, limit $limit"
