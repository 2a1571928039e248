#!/usr/bin/env bash
# The end user's road on an emulated device, then the main job of a firmware
# engineer: build a firmware package; put it into the catalogue of a firmware
# service started here (HTTPS with a throw-away certificate); let `tessel
# update` read the serial number of an emulated device in Loader mode, ask the
# service, download and check the package and flash it; stop the service. Then
# flash the same package with `tessel flash` onto an emulated eMMC device in
# Maskrom mode and show where the flashed disk is.
#
#   scripts/demo.sh [BUILD_DIR]      (make demo runs it with build/)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
tessel="$build/bin/tessel"
fwservice="$build/bin/tessel-fwservice"
for program in "$tessel" "$fwservice"; do
  [ -x "$program" ] || { echo "demo: $program is missing; run make first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-demo-XXXXXX")"
cd "$work"
echo "TesselUpgrade demo in $work"
echo

# --- 1. A firmware package, made from a manifest ----------------------------
mkdir -p input
random() { head -c "$2" /dev/urandom > "input/$1"; }
random ddr.bin 4096
random usbplug.bin 61440
random FlashData.bin 2048
random FlashBoot.bin 204800
random uboot.img 4194304
random boot.img 16777216
# A system image with data in every fourth 4 MiB extent and zeros between:
# the package keeps it as an Android sparse image.
truncate -s 128M input/system.raw
for i in 0 4 8 12 16 20 24 28; do
  head -c 4194304 /dev/urandom | dd of=input/system.raw bs=4M seek="$i" conv=notrunc status=none
done
truncate -s 64M input/userdata.raw
head -c 1048576 /dev/urandom | dd of=input/userdata.raw bs=1M conv=notrunc status=none
head -c 49152 /dev/zero > input/misc.img

cat > input/parameter.txt <<'EOF'
FIRMWARE_VER:1.2.3
MACHINE_MODEL:Korvan Tessel
TYPE: GPT
CMDLINE:console=ttyS2 mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00002000@0x00006000(misc),0x00010000@0x00008000(boot),0x00080000@0x00018000(system),-@0x00098000(userdata:grow)
uuid:system=614e0000-0000-4b53-8000-1d28000054a9
EOF

cat > input/manifest.json <<'EOF'
{
  "chip": "RK32",
  "version": "0x01020003",
  "release_time": "2026-01-15 09:00:00",
  "package_id": "Korvan Tessel demo firmware",
  "loader": {
    "version": "0x0245",
    "entries_471": [{"name": "DDR", "file": "ddr.bin", "delay": 1}],
    "entries_472": [{"name": "usbplug", "file": "usbplug.bin"}],
    "loader_entries": [{"name": "FlashData", "file": "FlashData.bin"},
                       {"name": "FlashBoot", "file": "FlashBoot.bin"}]
  },
  "parameter": "parameter.txt",
  "files": [
    {"name": "uboot", "file": "uboot.img", "partition": "uboot"},
    {"name": "misc", "file": "misc.img", "partition": "misc"},
    {"name": "boot", "file": "boot.img", "partition": "boot"},
    {"name": "system", "file": "system.raw", "partition": "system", "sparse": true},
    {"name": "userdata", "file": "userdata.raw", "partition": "userdata", "sparse": true}
  ]
}
EOF
"$tessel" image pack input/manifest.json package.img
echo "1. Package built: $work/package.img ($(du -h --apparent-size package.img | cut -f1))"
echo

# --- 2. The end user's road: service, serial number, download, flash ---------
mkdir -p catalogue
cp package.img catalogue/tessel-1.2.3.img
cat > catalogue/catalogue.json <<'EOF'
{"packages": [{"prefix": "TSL2026", "version": "1.2.3", "file": "tessel-1.2.3.img"}]}
EOF
"$fwservice" catalogue --self-signed --port 0 > service.out 2> service.log &
service_pid=$!
trap 'kill "$service_pid" 2> /dev/null || true' EXIT
url="" cainfo=""
for _ in $(seq 100); do
  url=$(sed -n 's/^FW_SERVICE_URL=//p' service.out)
  cainfo=$(sed -n 's/^FW_SERVICE_CAINFO=//p' service.out)
  [ -n "$url" ] && [ -n "$cainfo" ] && break
  kill -0 "$service_pid" 2> /dev/null || { cat service.log >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: the firmware service did not start" >&2; cat service.log >&2; exit 1; }
echo "2. Firmware service at $url"
echo "   (serial numbers starting with TSL2026 get the package as version 1.2.3;"
echo "   clients trust the service through $cainfo)"
cat > scene-loader.json <<'EOF'
{
  "comment": "One eMMC device in Loader mode with a serial number, behind a USB 2.0 port.",
  "controllers": [{"bus": 1, "speed": "high", "ports": 4, "link": {}}],
  "devices": [
    {"layer": "1-1", "profile": "emmc", "state": "loader", "serial": "TSL2026000101",
     "timing": {"reattachDelayMs": 300}}
  ]
}
EOF
echo
echo "   tessel update: serial number -> service -> download -> MD5 -> load -> flash -> reset"
# The download goes to this demo's folder, not to the user's own data folder.
XDG_DATA_HOME="$work/data" "$tessel" update --service "$url" --cainfo "$cainfo" --emulate scene-loader.json \
  --flash-file road.img --wait-boot --log-dir "$work/Log"
kill "$service_pid"
wait "$service_pid" 2> /dev/null || true
trap - EXIT
echo "   The service is stopped; what it was asked: $work/service.log"
echo "   The downloaded package: $(ls "$work"/data/KvTesselFW/*.img)"
# The boot partition starts at sector 0x8000 (parameter.txt above).
if cmp -s -n 16777216 input/boot.img <(dd if=road.img bs=512 skip=$((0x8000)) count=32768 status=none); then
  echo "   The device's boot partition (in road.img) holds the package's boot.img."
else
  echo "demo: the boot partition in road.img differs from boot.img" >&2
  exit 1
fi
echo

# --- 3. An emulated device in Maskrom mode on a USB 2.0 port ----------------
cat > scene.json <<'EOF'
{
  "comment": "One eMMC device in Maskrom mode behind a USB 2.0 port (480 Mbit/s link).",
  "controllers": [{"bus": 1, "speed": "high", "ports": 4, "link": {}}],
  "devices": [
    {"layer": "1-1", "profile": "emmc", "state": "rom", "serial": "TSL2026000101",
     "timing": {"reattachDelayMs": 300}}
  ]
}
EOF
echo "3. Emulated device on layer 1-1 (eMMC, Maskrom mode):"
"$tessel" devices --emulate scene.json
echo

# --- 4. Flash it -------------------------------------------------------------
echo "4. Flashing:"
"$tessel" flash package.img --emulate scene.json --flash-file flash.img --wait-boot --log-dir "$work/Log"
echo

# --- 5. Where the result is --------------------------------------------------
echo "5. The flashed eMMC is the sparse file $work/flash.img ($(du -h --apparent-size flash.img | cut -f1), $(du -h flash.img | cut -f1) on disk)."
if command -v sgdisk > /dev/null; then
  echo "   Its partition table (sgdisk -p):"
  sgdisk -p flash.img | sed 's/^/     /'
fi
echo
echo "Look further:"
echo "  sgdisk -v $work/flash.img                 # check both GPT copies"
echo "  $tessel image info $work/package.img      # what the package holds"
echo "  cmp -n 16777216 $work/input/boot.img <(dd if=$work/flash.img bs=512 skip=$((0x8000)) count=32768 status=none)"
echo "  iconv -f UTF-16LE -t UTF-8 $work/Log/Log*.txt   # the device log"
echo "Remove the demo files with: rm -rf $work"
