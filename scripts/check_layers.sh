#!/usr/bin/env bash
# Fails when a layer includes a layer above it, or reaches the OS or Qt where it
# must not. Run from anywhere; takes the source folder as the first argument.
set -uo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$src" || exit 2

declare -A allowed=(
  [platform]="platform"
  [support]="support platform"
  [image]="image support platform"
  [emulator]="emulator image support platform"
  [discovery]="discovery support platform"
  [rockusb]="rockusb support platform"
  [flashing]="flashing rockusb discovery image support platform"
  [app]="app flashing rockusb discovery image support platform"
  [libtak]=""
  [ui]="ui app flashing rockusb discovery image support platform emulator"
  [cli]="cli app flashing rockusb discovery image support platform emulator"
  [tests/checkers]="emulator image support platform"
)
layers="${!allowed[*]}"
status=0
for layer in $layers; do
  [ -d "$layer" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
    [[ " $layers " == *" $target "* ]] || continue
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "$file:$line: $layer/ must not include $target/: $text"
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "[a-z_]+/' "$layer" --include='*.h' --include='*.cpp' --include='*.c')
done

# Operating-system device interfaces and libusb only in platform/ and emulator/.
while IFS= read -r hit; do
  echo "$hit: only platform/ and emulator/ talk to USB and device interfaces"
  status=1
done < <(grep -rnE '^\s*#\s*include <(libusb|linux/|scsi/|sys/ioctl\.h)' \
           support image discovery rockusb flashing app cli ui 2>/dev/null)

# Qt only in ui/.
while IFS= read -r hit; do
  echo "$hit: only ui/ includes Qt"
  status=1
done < <(grep -rnE '^\s*#\s*include <Q[A-Za-z]+' \
           platform support image emulator discovery rockusb flashing app cli libtak 2>/dev/null)

exit $status
