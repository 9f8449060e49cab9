#!/usr/bin/env bash
# quarvel-replay over many logs: one at a time on one core, against --output-dir on several.
#
#   bench/replay_many.sh [LOGS] [ROWS] [CPUS] [BUILD_DIR] [ROUNDS]
#
# LOGS (default 48) nine-axis logs of ROWS rows (default 40000, bench/make_log.py); CPUS the
# cores to use, a taskset list (default 0-7): the one-at-a-time run takes the first of them, the
# parallel run all of them with --jobs their count. Each run is repeated ROUNDS times (default 5),
# alternately; the figures are medians. Checks that both runs wrote the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
logs=${1:-48}
rows=${2:-40000}
cpus=${3:-0-7}
build=${4:-$root/build}
rounds=${5:-5}
replay=$build/tools/quarvel-replay
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

first=${cpus%%[-,]*}
count=$(taskset -c "$cpus" nproc)
mkdir -p "$work/logs"
python3 "$root/bench/make_log.py" "$rows" "$work/logs/log000.csv"
for i in $(seq 1 $((logs - 1))); do
  cp "$work/logs/log000.csv" "$work/logs/log$(printf %03d "$i").csv"
done

seconds() { # wall seconds of "$@"
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
one_at_a_time() {
  mkdir -p "$work/serial"
  for f in "$work"/logs/*.csv; do
    taskset -c "$first" "$replay" "$f" >"$work/serial/$(basename "$f")"
  done
}
parallel() {
  taskset -c "$cpus" "$replay" --output-dir "$work/parallel" --jobs "$count" "$work"/logs/*.csv \
    2>/dev/null
}

serial_times=() parallel_times=()
for _ in $(seq "$rounds"); do
  rm -rf "$work/serial" "$work/parallel"
  serial_times+=("$(seconds one_at_a_time)")
  parallel_times+=("$(seconds parallel)")
  diff -r "$work/serial" "$work/parallel" >/dev/null || { echo "outputs differ" >&2; exit 1; }
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
s=$(median "${serial_times[@]}")
p=$(median "${parallel_times[@]}")
echo "$logs logs of $rows rows, medians of $rounds rounds (outputs identical)"
echo "one at a time on core $first: $s s (each round: ${serial_times[*]})"
echo "--output-dir --jobs $count on cores $cpus: $p s (each round: ${parallel_times[*]})"
awk -v s="$s" -v p="$p" 'BEGIN { printf "parallel / one at a time: %.3f (goal: at most 0.2), %.1f times faster\n", p / s, s / p }'
