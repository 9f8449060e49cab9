#!/usr/bin/env bash
# Builds the self-test and the traces (the filter, the calibration step, the board-side fit, the
# robust layer) under every compiler and flag set a user might choose and checks that each
# prints exactly the bytes of the default build (and of the checked-in traces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-matrix}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$work"

configs=(
  "g++|gcc|None|"
  "g++|gcc|Debug|-O0"
  "g++|gcc|Release|-O2"
  "g++|gcc|Release|-O3 -march=native"
  "g++|gcc|Release|-O3 -march=native -ffp-contract=fast"
  "g++|gcc|RelWithDebInfo|-O3 -march=native -funroll-loops -fexcess-precision=fast"
  "g++|gcc|Release|-O2 -ffast-math"
  "clang++|clang|None|"
  "clang++|clang|Debug|-O0"
  "clang++|clang|Release|-O2"
  "clang++|clang|Release|-O3 -march=native"
  "clang++|clang|Release|-O3 -march=native -ffp-contract=fast"
  "clang++|clang|Release|-O2 -ffast-math"
)

ref=""
failed=0
for cfg in "${configs[@]}"; do
  IFS='|' read -r cxx cc type flags <<<"$cfg"
  name=$(echo "$cxx-${type:-none}-$flags" | tr -c 'a-zA-Z0-9=-' _)
  dir="$work/$name"
  cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
        -DQUARVEL_TRACES_ONLY=ON -DQUARVEL_BUILD_TOOLS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF \
        -DQUARVEL_INSTALL=OFF -DQUARVEL_WERROR=ON >"$dir.log" 2>&1 &&
  cmake --build "$dir" -j "$jobs" --target QuarvelAHRS_test c_interface_trace c_calibration_trace \
        c_magfit_trace robust_trace >>"$dir.log" 2>&1 || {
    echo "FAIL  $cxx ${type:-<none>} '$flags': build failed (see $dir.log)"; failed=1; continue; }
  out=$({ "$dir/QuarvelAHRS_test"; "$dir/tests/c_interface_trace"; "$dir/tests/c_calibration_trace"
          "$dir/tests/c_magfit_trace"; "$dir/tests/robust_trace"; } | sha256sum | cut -d' ' -f1)
  if [ -z "$ref" ]; then
    ref=$out
    want=$(cd "$root/tests/data" && cat selftest.expected c_interface_trace.expected \
           c_calibration_trace.expected c_magfit_trace.expected robust_trace.expected |
           sha256sum | cut -d' ' -f1)
    [ "$ref" = "$want" ] || { echo "FAIL  default build differs from the checked-in traces"; failed=1; }
  fi
  if [ "$out" = "$ref" ]; then
    echo "ok    $cxx ${type:-<none>} '$flags'"
  else
    echo "FAIL  $cxx ${type:-<none>} '$flags': output differs from the default build"; failed=1
  fi
done
exit $failed
