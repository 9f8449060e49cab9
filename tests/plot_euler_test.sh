#!/usr/bin/env bash
# tools/plot-euler.sh finds roll, pitch and yaw by the header's names, and without them fails
# before anything is written; the title cannot become a gnuplot command.
#   tests/plot_euler_test.sh QUARVEL_REPLAY WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
replay=$1 work=$2
plot=$root/tools/plot-euler.sh
rm -rf "$work" && mkdir -p "$work" && cd "$work"
log='0.1,0.2,0.3,0,4.9,8.5
0.1,0.2,0.3,0,4.9,8.5
0.1,0.2,0.3,0,4.9,8.5'
failed=0
fail() { echo "FAIL  $*"; failed=1; }

# OUTPUT_COLUMNS EXPECTED_COLUMNS
for case in "euler|1, 2, 3" "gravity,euler|4, 5, 6" "yaw,q,roll,gravity,pitch|6, 10, 1"; do
  IFS='|' read -r outputs want <<<"$case"
  "$replay" --output-columns "$outputs" <<<"$log" >angles.csv
  rm -f out.png
  if ! said=$("$plot" 100 angles.csv out.png "t" 2>&1); then
    fail "$outputs: $said"
  elif [[ $said != *"columns $want of"* ]]; then
    fail "$outputs: said '$said', not columns $want"
  elif ! [ -s out.png ]; then
    fail "$outputs: no picture"
  else
    echo "ok    $outputs: columns $want"
  fi
done

# No angles: exit 2, a message naming what is missing, and no picture left behind.
"$replay" --output-columns q,gravity <<<"$log" >quaternions.csv
rm -f out.png
if said=$("$plot" 100 quaternions.csv out.png 2>&1); then
  fail "no angles: exit 0"
elif [[ $said != *"roll, pitch and yaw"* ]] || [ -e out.png ] || ls out.png.* >/dev/null 2>&1; then
  fail "no angles: said '$said', or left a file"
else
  echo "ok    no angles: refused"
fi

# A title with quotes is text.
"$replay" --euler <<<"$log" >angles.csv
"$plot" 100 angles.csv out.png 'x" ; system("touch injected") ; print "' >/dev/null 2>&1 || true
if [ -e injected ]; then fail "the title ran a command"; else echo "ok    title stays text"; fi
"$plot" 'system("touch injected")' angles.csv out.png >/dev/null 2>&1 && fail "a rate that is not a number"
[ -e injected ] && fail "the rate ran a command"
exit $failed
