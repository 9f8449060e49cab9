#!/usr/bin/env bash
# The benchmarks build and run (briefly: CI machines are not quiet enough to judge speed), and
# the chain bound script runs. Figures for docs/performance.md come from longer runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_TESTS=OFF \
      -DQUARVEL_BUILD_BENCHMARKS=ON
cmake --build "$dir" -j"$(nproc)" --target quarvel_bench quarvel_bench_bank process_loop \
      quarvel-replay quarvel_accuracy quarvel_battery
"$dir/bench/quarvel_bench" --benchmark_min_time=0.01
"$dir/bench/quarvel_bench_bank" --benchmark_min_time=0.01 --benchmark_filter='/32/'
"$dir/bench/quarvel_accuracy" --seconds 50 --seeds 1
"$dir/bench/quarvel_battery" --seconds-scale 0.3
"$dir/bench/quarvel_battery" --recordings "$root/../shared/data"
"$root/bench/replay_speed.sh" 20000 "$dir"
# The Python speed script, on few samples, with the interpreter the build found.
if cmake --build "$dir" -j"$(nproc)" --target quarvel_python 2>/dev/null; then
  python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$dir/CMakeCache.txt")
  PYTHONPATH="$dir/python" "$python" "$root/bench/python_speed.py" --samples 20000 \
    --loop-samples 2000 --repeats 1 --baseline "$dir/bench/process_loop"
else
  echo "Python package not built here: python_speed.py not run"
fi
python3 "$root/bench/chain_bound.py"
# The compiled-chain tools, on the build just made (they trace under gdb, where ptrace is allowed).
if gdb -batch -ex run --args /bin/true >/dev/null 2>&1; then
  "$root/bench/compiled_chain.sh" "$dir"
else
  echo "gdb cannot trace here: compiled_chain.sh not run"
fi
