#!/usr/bin/env bash
# Long fuzzing runs, by hand: each target for DURATION seconds (600 when not given).
#   bench/fuzz.sh [DURATION]
set -euo pipefail
source "$(dirname "$0")/../scripts/help.sh"
velmora_options "$0" "fuzz.sh 1.0" "${1:-}"
exec "$(dirname "$0")/../scripts/fuzz.sh" "${1:-600}"
