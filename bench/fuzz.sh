#!/usr/bin/env bash
# Long fuzzing runs, by hand: each target for DURATION seconds (600 when not given).
#   bench/fuzz.sh [DURATION]
set -euo pipefail
case "${1:-}" in
--help | -h)
    sed -n '2,3s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
--version)
    echo "fuzz.sh 1.0"
    exit 0
    ;;
esac
exec "$(dirname "$0")/../scripts/fuzz.sh" "${1:-600}"
