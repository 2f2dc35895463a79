#!/usr/bin/env bash
# Installs what is missing, builds every configuration once and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmora_install

export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
jobs=$(nproc)

for preset in default asan; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs"
done
echo "== all tests passed"
