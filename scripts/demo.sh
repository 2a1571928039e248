#!/usr/bin/env bash
# The main job on an emulated device: build a firmware package, plug an
# emulated eMMC device in Maskrom mode into an emulated USB 2.0 port, flash the
# package onto it with progress, and show where the flashed disk is.
#
#   scripts/demo.sh [BUILD_DIR]      (make demo runs it with build/)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
tessel="$build/bin/tessel"
[ -x "$tessel" ] || { echo "demo: $tessel is missing; run make first" >&2; exit 1; }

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

# --- 2. An emulated device in Maskrom mode on a USB 2.0 port ----------------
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
echo "2. Emulated device on layer 1-1 (eMMC, Maskrom mode):"
"$tessel" devices --emulate scene.json
echo

# --- 3. Flash it -------------------------------------------------------------
echo "3. Flashing:"
"$tessel" flash package.img --emulate scene.json --flash-file flash.img --wait-boot --log-dir "$work/Log"
echo

# --- 4. Where the result is --------------------------------------------------
echo "4. The flashed eMMC is the sparse file $work/flash.img ($(du -h --apparent-size flash.img | cut -f1), $(du -h flash.img | cut -f1) on disk)."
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
