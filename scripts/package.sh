#!/usr/bin/env bash
# Builds the launcher's Debian package in one step, for a publisher's own settings:
#   scripts/package.sh -DVELMORA_UPDATE_HOST=updates.example.com \
#       -DVELMORA_PUBLISHER_KEY=/path/to/publisher.txt -DVELMORA_PUBLISHER_SITE=example.com
# Installs what is missing, builds in build/package (without tests) and prints the .deb's path.
set -euo pipefail
case "${1:-}" in
--help | -h)
    source "$(dirname "$0")/help.sh"
    velmora_help "$0"
    exit 0
    ;;
--version)
    echo "package.sh 1.0"
    exit 0
    ;;
esac
cd "$(dirname "$0")/.."
source scripts/deps.sh
velmora_install
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF "$@" >/dev/null
cmake --build build/package -j "$(nproc)"
(cd build/package && cpack -G DEB -B "$PWD/deb" >/dev/null)
ls "$PWD"/build/package/deb/*.deb
