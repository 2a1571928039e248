#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (`make fuzz`, `make fuzz-smoke`).
#   fuzz/run.sh BUILD SECONDS [TARGET...]     (default: every target)
# Each target first replays its committed seeds and the inputs of fixed findings
# (a failure there fails the run at once), then fuzzes for SECONDS from a
# working corpus in BUILD/fuzz-corpus/<target> that starts from the seeds (the
# committed seeds stay as they are). A crash, leak or time-out leaves its input
# in BUILD/fuzz-findings/<target>/ and fails the run. FUZZ_JOBS targets run at
# a time (default: the number of processors), under nice. The figures of every
# run (executions, coverage, corpus) go to BUILD/fuzz-summary.txt.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}" && pwd)"
seconds="${2:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}"
shift 2
jobs="${FUZZ_JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/fuzz" >&2; exit 1; }

# Extra seed folders of a target (inputs the project ships anyway).
extra_seeds() {
  case "$1" in
    scene) echo "$here/../emulator/scenes" ;;
    usb_replay) echo "$here/../tests/rockusb/data" ;;
  esac
}

run_one() {
  local name="$1" exe="$build/fuzz/fuzz_$1"
  local seeds="$here/seeds/$1" fixed="$here/regressions/$1"
  local corpus="$build/fuzz-corpus/$1" findings="$build/fuzz-findings/$1" log="$build/fuzz-logs/$1.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local inputs=("$seeds")
  [ -d "$fixed" ] && inputs+=("$fixed")
  # Replay: every committed input must pass as it is.
  if ! nice "$exe" -runs=0 -artifact_prefix="$findings/" "${inputs[@]}" >"$log.replay" 2>&1; then
    echo "$name: a committed input fails (see $log.replay)"
    return 1
  fi
  local extra; extra="$(extra_seeds "$1")"
  [ -n "$extra" ] && inputs+=("$extra")
  nice "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${inputs[@]}" >"$log" 2>&1
  local rc=$?
  local done_line runs
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  printf '%-18s %4ss  runs %-10s %s  exit %d\n' "$name" "$seconds" "${runs:-?}" \
    "$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*')" "$rc"
  if [ $rc -ne 0 ]; then
    echo "$name: finding in $findings (log $log):"
    grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|deadly signal|ALARM|out-of-memory' "$log" | head -5
    return 1
  fi
}

export -f run_one extra_seeds
export build seconds here
summary="$build/fuzz-summary.txt"
: >"$summary"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} | tee -a "$summary"
status=${PIPESTATUS[1]}
if [ "$status" -ne 0 ]; then
  echo "fuzz: findings (see above)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no findings"
