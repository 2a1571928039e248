#!/usr/bin/env bash
# The package download from the local firmware service over HTTPS, timed
# against curl: `fw_download` (the service client, MD5 computed while the file
# is written, then the digest check) vs `curl -o` of the same URL, in turn,
# with farm-bench. Package: TESSEL_BENCH_PACKAGE_MB MiB of random bytes
# (default 1024); runs: TESSEL_BENCH_RUNS (default 5); TESSEL_BENCH_RATE bytes
# per second makes the service send no faster, as a real line would (default:
# as fast as the loopback goes).
#
#   bench/fw_download_bench.sh [BUILD_DIR]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
megabytes="${TESSEL_BENCH_PACKAGE_MB:-1024}"
runs="${TESSEL_BENCH_RUNS:-5}"
rate=()
[ -n "${TESSEL_BENCH_RATE:-}" ] && rate=(--rate "$TESSEL_BENCH_RATE")
for program in "$build/bin/tessel-fwservice" "$build/bench/fw_download"; do
  [ -x "$program" ] || { echo "fw_download_bench: $program is missing; build it first" >&2; exit 1; }
done
for tool in curl farm-bench; do
  command -v "$tool" > /dev/null || { echo "fw_download_bench: $tool is not installed; skipped"; exit 0; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-fwbench-XXXXXX")"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/catalogue" "$work/client"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > "$work/catalogue/big.img"
echo '{"packages": [{"prefix": "", "version": "big", "file": "big.img"}]}' > "$work/catalogue/catalogue.json"
md5=$(md5sum "$work/catalogue/big.img" | cut -d' ' -f1)

"$build/bin/tessel-fwservice" "$work/catalogue" --self-signed --quiet "${rate[@]}" > "$work/service.out" &
service_pid=$!
url="" cainfo=""
for _ in $(seq 100); do
  url=$(sed -n 's/^FW_SERVICE_URL=//p' "$work/service.out")
  cainfo=$(sed -n 's/^FW_SERVICE_CAINFO=//p' "$work/service.out")
  [ -n "$url" ] && [ -n "$cainfo" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "fw_download_bench: the service did not start" >&2; exit 1; }
package="${url%/full/version.do}/packages/big.img"

echo "A: fw_download (client, MD5 while writing, digest check); B: curl -o; ${megabytes} MiB over HTTPS on the loopback${TESSEL_BENCH_RATE:+ at $TESSEL_BENCH_RATE B/s}"
farm-bench -n "$runs" --warmup 1 --timeout 1800 \
  --vs "curl -s --cacert $cainfo -o $work/curl.img $package" \
  -- "$build/bench/fw_download" "$package" "$md5" "$work/client" "$cainfo"
