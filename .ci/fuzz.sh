#!/usr/bin/env bash
# libFuzzer on quarvel-replay's reader, with AddressSanitizer and UBSan, for FUZZ_SECONDS
# (default 30) from the seed corpus in tests/fuzz/corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$san" -DQUARVEL_FUZZ=ON \
      -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCHMARKS=OFF -DQUARVEL_INSTALL=OFF
cmake --build "$dir" -j"$(nproc)" --target fuzz_replay
rm -rf "$dir/corpus" && cp -r "$root/tests/fuzz/corpus" "$dir/corpus"
"$dir/tools/fuzz_replay" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 \
  -artifact_prefix="$dir/" "$dir/corpus"
