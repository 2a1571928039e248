#!/usr/bin/env bash
# The main job on the emulated device. Until the flashing engine lands this only
# shows what is built.
set -euo pipefail
build="${1:-build}"
echo "TesselUpgrade demo"
echo "  built: $(ls "$build/bin" 2>/dev/null | tr '\n' ' ')"
echo "  The end-to-end demo (package built on the fly, emulated device in Maskrom"
echo "  mode, flashed with progress) arrives with the flashing engine."
