#!/usr/bin/env bash
# The code is formatted with the checked-in .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.c' '*.cpp' '*.h' ':!tests/data/*' | xargs clang-format --dry-run --Werror
