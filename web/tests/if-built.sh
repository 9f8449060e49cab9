#!/bin/sh
# Runs a studio test once the site has been built: if-built.sh SITE_FILE COMMAND...
# Until then it says so, and ctest counts the test as skipped.
[ -f "$1" ] || { echo "not run: the studio is not built (cmake --build build --target studio)"; exit 0; }
shift
exec "$@"
