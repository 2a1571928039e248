#!/usr/bin/env bash
# Runs every benchmark: each executable in BUILD_DIR/bench, then each
# bench/*_bench.sh script with the build folder as its argument.
set -uo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "### $(basename "$exe")"
  "$exe" || status=1
done
for script in "$here"/*_bench.sh; do
  [ -f "$script" ] || continue
  echo "### $(basename "$script")"
  bash "$script" "$build" || status=1
done
exit $status
