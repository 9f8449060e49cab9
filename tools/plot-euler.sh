#!/usr/bin/env bash
# Draws roll, pitch and yaw over time from quarvel-replay output as a PNG. The columns are found
# by the header's names (roll, pitch, yaw), wherever --output-columns put them.
#   tools/plot-euler.sh RATE_HZ EULER.csv OUT.png [TITLE]
# Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
me=$(basename "$0")
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $me RATE_HZ EULER.csv OUT.png [TITLE]" >&2
  exit 2
fi
rate=$1 csv=$2 png=$3 title=${4:-Orientation}
[[ $rate =~ ^[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?$ ]] && awk -v r="$rate" 'BEGIN { exit !(r > 0) }' ||
  { echo "$me: RATE_HZ must be a positive number, not '$rate'" >&2; exit 2; }
[ -r "$csv" ] && [ -f "$csv" ] || { echo "$me: cannot read '$csv'" >&2; exit 2; }

# 1-based column of each angle in the header line.
columns=$(head -n 1 "$csv" | tr -d '\r' | awk -F, '{
  for (i = 1; i <= NF; i++) { gsub(/^[ \t]+|[ \t]+$/, "", $i); if (!($i in at)) at[$i] = i }
  print (at["roll"] ? at["roll"] : 0), (at["pitch"] ? at["pitch"] : 0), (at["yaw"] ? at["yaw"] : 0)
}')
read -r roll pitch yaw <<<"${columns:-0 0 0}"
if [ "$roll" -eq 0 ] || [ "$pitch" -eq 0 ] || [ "$yaw" -eq 0 ]; then
  echo "$me: '$csv' needs columns named roll, pitch and yaw in its header line; its header is:" >&2
  head -n 1 "$csv" | cut -c1-200 >&2
  echo "(run quarvel-replay with --euler or --output-columns ...,euler)" >&2
  exit 2
fi
command -v gnuplot >/dev/null || { echo "$me: gnuplot not found (apt-get install gnuplot-nox)" >&2; exit 2; }
echo "$me: roll, pitch, yaw from columns $roll, $pitch, $yaw of '$csv'"

# The picture is written beside OUT.png and moved there only when gnuplot succeeds. The file
# names and the title reach gnuplot as arguments (ARG1...), never as part of its commands.
tmp=$(mktemp "$png.XXXXXX") script=$(mktemp)
trap 'rm -f "$tmp" "$script"' EXIT
cat >"$script" <<'GP'
set terminal pngcairo size 1100,500 font ",11"
set output ARG1
set datafile separator ","
set title ARG3 noenhanced
set xlabel "time (s)"
set ylabel "angle (degrees)"
set yrange [-180:180]
set ytics 45
set grid
set key outside right
rate = real(ARG4)
plot ARG2 every ::1 using ($0/rate):(column(int(ARG5))) with lines lw 1.5 title "roll", \
     ARG2 every ::1 using ($0/rate):(column(int(ARG6))) with lines lw 1.5 title "pitch", \
     ARG2 every ::1 using ($0/rate):(column(int(ARG7))) with lines lw 1.5 title "yaw"
GP
gnuplot -c "$script" "$tmp" "$csv" "$title" "$rate" "$roll" "$pitch" "$yaw"
[ -s "$tmp" ] || { echo "$me: gnuplot wrote nothing" >&2; exit 1; }
chmod 644 "$tmp" && mv "$tmp" "$png"
