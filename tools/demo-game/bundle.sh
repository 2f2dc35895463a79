#!/usr/bin/env bash
# Packs the demo game into an application bundle the way the publisher ships the real one:
#   tools/demo-game/bundle.sh EXECUTABLE OUTPUT_DIR
# writes OUTPUT_DIR/Velmora.app around EXECUTABLE (the built velmora-demo-game):
#   Velmora.app/Contents/Info.plist             Info.plist beside this script
#   Velmora.app/Contents/MacOS/Velmora          the game's executable
#   Velmora.app/Contents/Resources/...          data; stage.pak spans four 8 MiB chunks
# Everything but the executable is generated from fixed inputs, so packing the same executable
# twice gives the same bundle, byte for byte.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
[ "${1:-}" != -v ] || set -- --version # the short form, here too
velmora_options "$0" "bundle.sh 1.0" "${1:-}"
if [ $# -ne 2 ]; then
    velmora_help "$0" >&2
    exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
executable=$1
output=$2
app="$output/Velmora.app"
staging="$output/.Velmora.app.partial"

rm -rf "$staging"
mkdir -p "$staging/Contents/MacOS" "$staging/Contents/Resources"
install -m 0755 "$executable" "$staging/Contents/MacOS/Velmora"

install -m 0644 "$here/Info.plist" "$staging/Contents/Info.plist"

cat >"$staging/Contents/Resources/credits.txt" <<'TEXT'
Velmora: a demo game for the launcher.
The curtain rises on an empty stage; close the window to leave.
TEXT

# 30,000,000 bytes: three whole 8 MiB chunks and a shorter fourth, so the launcher's progress bar
# moves in steps. AES-CTR over zeros with a fixed key: incompressible, yet the same every time.
head -c 30000000 /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff \
        -iv 000102030405060708090a0b0c0d0e0f >"$staging/Contents/Resources/stage.pak"
chmod 0644 "$staging/Contents/Resources/"*

rm -rf "$app"
mv "$staging" "$app"
echo "$app"
