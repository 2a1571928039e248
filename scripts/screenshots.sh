#!/usr/bin/env bash
# Screenshots of the window, offscreen: one PNG per wizard state and language,
# and the production screen with sixteen emulated devices mid-upgrade, at
# device pixel ratio 1 and 2, into BUILD_DIR/screenshots/dpr1 and dpr2.
#
#   scripts/screenshots.sh [BUILD_DIR]      (builds what it needs first)
#
# Not part of `make test`: the shots catch the road at moments of real time,
# which is for looking at, not for asserting under load.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
cmake --build "$build" --target ui_screenshots TesselUpgrade tessel-fwservice
for ratio in 1 2; do
  out="$build/screenshots/dpr$ratio"
  mkdir -p "$out"
  echo "screenshots at device pixel ratio $ratio -> $out"
  (cd "$build/tests" && QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=$ratio TESSEL_SCREENSHOT_DIR="$out" \
     TESSEL_BUILD_DIR="$build" ./ui_screenshots)
done
ls "$build"/screenshots/dpr*/ | sed 's/^/  /'
