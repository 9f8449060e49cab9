#!/usr/bin/env bash
# Every test under AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The Python module is left out: built with ASan, it cannot load into an interpreter built without.
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$san" \
      -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" -DQUARVEL_BUILD_BENCHMARKS=OFF \
      -DQUARVEL_BUILD_PYTHON=OFF
cmake --build "$dir" -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$dir" --output-on-failure
