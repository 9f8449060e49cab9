#!/usr/bin/env bash
# libFuzzer with AddressSanitizer and UBSan, FUZZ_SECONDS (default 30) for each target: the
# updates on arbitrary bit patterns, the calibration step and board fit on arbitrary axis strings
# and readings, and quarvel-replay's reader from the seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
seconds=${FUZZ_SECONDS:-30}
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$san" -DQUARVEL_FUZZ=ON \
      -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF -DQUARVEL_INSTALL=OFF \
      -DQUARVEL_BUILD_PYTHON=OFF
cmake --build "$dir" -j"$(nproc)" --target fuzz_replay fuzz_update fuzz_calibration
mkdir -p "$dir/corpus-update"
"$dir/tests/fuzz/fuzz_update" -max_total_time="$seconds" -max_len=1024 \
  -artifact_prefix="$dir/update-" "$dir/corpus-update"
mkdir -p "$dir/corpus-calibration"
"$dir/tests/fuzz/fuzz_calibration" -max_total_time="$seconds" -max_len=2048 \
  -artifact_prefix="$dir/calibration-" "$dir/corpus-calibration"
rm -rf "$dir/corpus" && cp -r "$root/tests/fuzz/corpus" "$dir/corpus"
"$dir/tests/fuzz/fuzz_replay" -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix="$dir/" "$dir/corpus"
