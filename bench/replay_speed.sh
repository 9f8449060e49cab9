#!/usr/bin/env bash
# Speed of quarvel-replay on a generated log, beside cat of the same file and the filter alone.
#
#   bench/replay_speed.sh [ROWS] [BUILD_DIR] [REPLAY]
#
# ROWS (default 1000000) nine-axis rows; BUILD_DIR (default build) has quarvel-replay and
# bench/process_loop; REPLAY overrides the replay binary (e.g. an older build). Best of three
# runs each; output to /dev/null. Also times a log with a time column, named columns and an extra
# column (--time t, per-row periods).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-1000000}
build=${2:-$root/build}
replay=${3:-$build/tools/quarvel-replay}
loop=$build/bench/process_loop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_log.py" "$rows" "$work/log.csv" --binary "$work/log.f32"
python3 "$root/bench/make_log.py" "$rows" "$work/timed.csv" --timestamps

# Best of three runs of "$@" > /dev/null: "wall cpu" in seconds (cpu: user + system, which
# counts both of quarvel-replay's threads).
best() {
  local run w c bw="" bc=""
  for _ in 1 2 3; do
    run=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null; } 2>&1 )
    read -r w u s <<<"$run"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
    if [ -z "$bw" ] || awk -v a="$w" -v b="$bw" 'BEGIN { exit !(a < b) }'; then bw=$w bc=$c; fi
  done
  echo "$bw $bc"
}
report() { # name "wall cpu" file
  read -r w c <<<"$2"
  awk -v n="$1" -v s="$w" -v c="$c" -v rows="$rows" -v bytes="$(stat -c %s "$3")" \
    'BEGIN { printf "| %s | %.3f | %.3f | %.2f | %.0f | %.0f |\n", n, s, c, rows / s / 1e6, bytes / s / 1e6, s / rows * 1e9 }'
}

echo "$rows rows, $(stat -c %s "$work/log.csv") bytes ($(stat -c %s "$work/timed.csv") with time and names); best of 3"
echo
echo "| what | wall s | CPU s | M rows/s | MB/s | ns/row |"
echo "| --- | ---: | ---: | ---: | ---: | ---: |"
report "cat" "$(best cat "$work/log.csv")" "$work/log.csv"
report "quarvel-replay" "$(best "$replay" "$work/log.csv")" "$work/log.csv"
report "quarvel-replay --euler" "$(best "$replay" --euler "$work/log.csv")" "$work/log.csv"
if "$replay" --time t "$work/timed.csv" >/dev/null 2>&1; then
  report "quarvel-replay --time t (named columns, 11 fields)" \
    "$(best "$replay" --time t "$work/timed.csv")" "$work/timed.csv"
fi
if [ -x "$loop" ]; then
  ns=$("$loop" "$work/log.f32" 3 | awk '/ns_per_sample/ { print $2 }')
  echo "| the filter alone (bench/process_loop) | | | | | $ns |"
fi
