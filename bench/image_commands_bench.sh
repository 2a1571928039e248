#!/usr/bin/env bash
# Whole-command comparisons of `tessel image` with the standard tools, on the
# same inputs in the same run, commands alternating:
#   1. `tessel image info` of a 4 GiB package (opens it with the MD5 check)
#      against `md5sum` of the same file; and the peak memory of the former;
#   2. `tessel image unpack --expand-sparse` of a package holding a 1 GiB
#      sparse image against `simg2img` of that sparse image, on two inputs:
#      4 MiB extents of data between holes, and a fragmented image (4 KiB
#      blocks in short runs of data, fills of 0x00, 0xFF and a pattern, holes;
#      bench/fragmented_raw.py).
# Usage: bench/image_commands_bench.sh [BUILD_DIR] [RUNS]
# Inputs are made under $TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
tessel="$(cd "$build" && pwd)/bin/tessel"
for tool in md5sum img2simg simg2img python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "image_commands_bench: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-image-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Random data in every fourth 4 MiB extent, holes elsewhere, up to $2 MiB.
make_raw() {
  truncate -s "${2}M" "$1"
  for ((mb = 0; mb < $2; mb += 16)); do
    head -c 4M /dev/urandom | dd of="$1" bs=1M seek="$mb" conv=notrunc status=none
  done
}

# Runs "$@" with /usr/bin/time; prints "seconds peak_kib".
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cat >"$work/loader.json" <<JSON
{"chip": "RK32", "loader": {"entries_471": [{"name": "DDR", "file": "parameter.txt"}]},
 "parameter": "parameter.txt",
 "files": [{"name": "userdata", "file": "userdata.img", "partition": "userdata"}]}
JSON
printf 'CMDLINE:mtdparts=x:0x2000@0x2000(misc),-@0x4000(userdata:grow)\n' >"$work/parameter.txt"

echo "== open a 4 GiB package with the MD5 check, against md5sum =="
make_raw "$work/userdata.img" 4096
"$tessel" image pack "$work/loader.json" "$work/big.img" >/dev/null
rm -f "$work/userdata.img"
: >"$work/a"; : >"$work/b"; peak=0
for ((i = 0; i < runs; ++i)); do
  read -r t m < <(timed "$tessel" image info "$work/big.img")
  echo "$t" >>"$work/a"; (( m > peak )) && peak=$m
  read -r t _ < <(timed md5sum "$work/big.img")
  echo "$t" >>"$work/b"
done
a=$(median <"$work/a"); b=$(median <"$work/b")
echo "tessel image info: median ${a} s; md5sum: median ${b} s; ratio md5sum/tessel = $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') (target >= 0.95)"
echo "peak memory of tessel image info: $((peak / 1024)) MiB (target < 64 MiB)"
rm -f "$work/big.img"

# Expands the sparse image userdata.img inside a package with tessel and with
# simg2img, alternating; checks both give the same bytes.
expand_vs_simg2img() {
  "$tessel" image pack "$work/loader.json" "$work/sparse.img" >/dev/null
  : >"$work/a"; : >"$work/b"
  for ((i = 0; i < runs; ++i)); do
    rm -rf "$work/out"
    read -r t _ < <(timed "$tessel" image unpack --expand-sparse --no-md5 "$work/sparse.img" "$work/out")
    echo "$t" >>"$work/a"
    rm -f "$work/ref.raw"
    read -r t _ < <(timed simg2img "$work/userdata.img" "$work/ref.raw")
    echo "$t" >>"$work/b"
  done
  cmp -s "$work/out/files/userdata" "$work/ref.raw" || { echo "expanded images differ" >&2; exit 1; }
  a=$(median <"$work/a"); b=$(median <"$work/b")
  echo "tessel image unpack --expand-sparse: median ${a} s; simg2img: median ${b} s; speed-up = $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') (target >= 1.5)"
  rm -rf "$work/out" "$work/ref.raw" "$work/sparse.img"
}

echo "== expand a 1 GiB sparse image (4 MiB extents), against simg2img =="
make_raw "$work/raw.img" 1024
img2simg "$work/raw.img" "$work/userdata.img"
rm -f "$work/raw.img"
expand_vs_simg2img

echo "== expand a 1 GiB fragmented sparse image (4 KiB blocks), against simg2img =="
python3 "$(dirname "$0")/fragmented_raw.py" "$work/raw.img" 1024 1
img2simg "$work/raw.img" "$work/userdata.img" 4096
rm -f "$work/raw.img"
expand_vs_simg2img
