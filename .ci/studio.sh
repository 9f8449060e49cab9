#!/usr/bin/env bash
# The studio with everything it needs present: built (QUARVEL_BUILD_STUDIO=ON fails where the
# wasm toolchain, node or npm is missing), and its tests run, none of them skipped.
#   .ci/studio.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
command -v chromium >/dev/null || { echo "chromium missing"; exit 1; }
cmake -S "$root" -B "$work" -DQUARVEL_BUILD_STUDIO=ON -DQUARVEL_BUILD_BENCHMARKS=OFF \
      -DQUARVEL_BUILD_PYTHON=OFF -DQUARVEL_WERROR=ON
cmake --build "$work" -j"$(nproc)" --target studio quarvel-replay quarvel-calibrate c_magfit_readings
ctest --test-dir "$work" -R '^studio\.' --output-on-failure --no-tests=error | tee "$work/studio-tests.log"
if grep -q 'Skipped\|not run' "$work/studio-tests.log"; then
  echo "a studio test was skipped"; exit 1
fi
ls -l "$work/studio" "$work/studio-screenshot.png"
