#!/bin/sh
# Runs a studio test once the site has been built and is newer than every source it is built
# from: if-built.sh SITE_FILE SOURCE_DIR... -- COMMAND...
# Otherwise it says so, and ctest counts the test as skipped: a module built before the last
# edit of the filter would fail on bits that say nothing about the edit.
site=$1
shift
rebuild="cmake --build build --target studio"
[ -f "$site" ] || { echo "not run: the studio is not built ($rebuild)"; exit 0; }
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    newer=$(find "$1" -type f -newer "$site" | head -n 1)
    [ -z "$newer" ] || { echo "not run: the studio is older than $newer ($rebuild)"; exit 0; }
    shift
done
shift
exec "$@"
