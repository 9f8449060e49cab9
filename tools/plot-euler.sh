#!/usr/bin/env bash
# Draws roll, pitch and yaw over time from `quarvel-replay --euler` output as a PNG.
#   tools/plot-euler.sh RATE_HZ EULER.csv OUT.png [TITLE]
# Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 RATE_HZ EULER.csv OUT.png [TITLE]" >&2
  exit 2
fi
rate=$1 csv=$2 png=$3 title=${4:-Orientation}
command -v gnuplot >/dev/null || { echo "$0: gnuplot not found (apt-get install gnuplot-nox)" >&2; exit 2; }
[ -r "$csv" ] || { echo "$0: cannot read '$csv'" >&2; exit 2; }
head -n 1 "$csv" | grep -q 'roll,pitch,yaw' ||
  { echo "$0: '$csv' has no roll,pitch,yaw columns (run quarvel-replay with --euler)" >&2; exit 2; }

gnuplot <<GP
set terminal pngcairo size 1100,500 font ",11"
set output "$png"
set datafile separator ","
set title "$title"
set xlabel "time (s)"
set ylabel "angle (degrees)"
set yrange [-180:180]
set ytics 45
set grid
set key outside right
plot "$csv" every ::1 using (\$0/$rate):5 with lines lw 1.5 title "roll", \
     ""     every ::1 using (\$0/$rate):6 with lines lw 1.5 title "pitch", \
     ""     every ::1 using (\$0/$rate):7 with lines lw 1.5 title "yaw"
GP
