#!/usr/bin/env bash
# Runs an AVR program under simavr and writes what the program sent to UART0 on standard
# output, as the program wrote it: simavr prints each line to standard error in colour, with a
# '.' for the line end, and its own messages on standard output.
#   simavr-run.sh PROGRAM.elf
set -euo pipefail
simavr "$1" 2>&1 >/dev/null | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/\.$//'
