#!/usr/bin/env bash
# Long fuzzing runs, by hand: each target for DURATION seconds (600 when not given).
#   bench/fuzz.sh [DURATION]
set -euo pipefail
case "${1:-}" in
--help | -h)
    source "$(dirname "$0")/../scripts/help.sh"
    velmora_help "$0"
    exit 0
    ;;
--version)
    echo "fuzz.sh 1.0"
    exit 0
    ;;
esac
exec "$(dirname "$0")/../scripts/fuzz.sh" "${1:-600}"
