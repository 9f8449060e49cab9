#!/usr/bin/env bash
# The longest dependent chain of the compiled code, per path, and the cycles per update a model
# of the core's ports gives for it: traces one call of each update under gdb, then runs
# bench/ooo_model.py over the executed instructions (x86-64).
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
  printf '%s, model %s\n' "$(python3 "$here/ooo_model.py" --chain "$out")" \
      "$(python3 "$here/ooo_model.py" "$out")"
  if [ "${1:-}" = --path ]; then
    python3 "$here/ooo_model.py" --chain --path "$out" | tail -n +2
  fi
done
