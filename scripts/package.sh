#!/usr/bin/env bash
# Builds the Debian packages in one step and prints their paths:
#   scripts/package.sh --tools     the publisher's tools alone (velmora-publisher), no settings
#   scripts/package.sh -DVELMORA_UPDATE_HOST=updates.example.com \
#       -DVELMORA_PUBLISHER_KEY=/path/to/publisher.txt -DVELMORA_PUBLISHER_SITE=example.com
#                                  the launcher for players (velmora-launcher) and the tools
# Installs what is missing, builds in build/package (build/tools for --tools) without tests.
set -euo pipefail
source "$(dirname "$0")/help.sh"
velmora_options "$0" "package.sh 1.0" "${1:-}"
cd "$(dirname "$0")/.."
source scripts/deps.sh
velmora_install
build=build/package
settings=()
if [ "${1:-}" = "--tools" ]; then
    shift
    build=build/tools
    settings=(-DVELMORA_UI=OFF)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF "${settings[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$PWD/deb" >/dev/null)
ls "$PWD/$build"/deb/*.deb
