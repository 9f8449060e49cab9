#!/usr/bin/env bash
# Cross build for ARM Linux and the tests under qemu-user (the exhaustive check aside: it
# proves a property of IEEE arithmetic, the same on every target, and takes minutes emulated).
#   .ci/cross.sh aarch64-linux-gnu|arm-linux-gnueabihf BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
triple=$1 dir=$2
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triple.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_BENCHMARKS=OFF -DQUARVEL_WERROR=ON
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -LE exhaustive
# The self-test's bytes there are the x86-64 ones (also checked by selftest.bytes above).
qemu=$(sed -n 's/^set(QUARVEL_QEMU \(.*\))/\1/p' "$root/cmake/toolchains/$triple.cmake")
cmp <("$qemu" -L "/usr/$triple" "$dir/QuarvelAHRS_test") "$root/tests/data/selftest.expected"
