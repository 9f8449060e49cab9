#!/usr/bin/env bash
# The longest dependent chain of the compiled code, per path: traces one call of each update
# under gdb and runs bench/compiled_chain.py over the executed instructions (x86-64, SSE code).
#   bench/compiled_chain.sh BUILD_DIR [--path]   (--path prints the chain's instructions)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++20 -O1 -g -I"$here/../src" "$here/trace_driver.cpp" "$build/libQuarvelAHRS.a" -o "$work/driver"
for fn in quarvel::Filter::updateIMU quarvel::Filter::update QuarvelAHRSupdateIMU QuarvelAHRSupdate; do
  out="$work/${fn//:/_}.txt"
  gdb -batch -ex "set \$fn=\"$fn\"" -ex "set \$out=\"$out\"" \
      -x "$here/trace_path.py" "$work/driver" >/dev/null 2>&1
  printf '%-28s %4d instructions, ' "$fn" "$(wc -l < "$out")"
  python3 "$here/compiled_chain.py" "$out" "$@"
done
