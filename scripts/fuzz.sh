#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each on a copy of its seed corpus.
#   scripts/fuzz.sh [SECONDS]    SECONDS per target, 20 when not given
# Exits 1 at the first target that finds a crash, leak or timeout; the input that did it is kept
# and its path printed. The repository stays clean: corpora grow only in a scratch folder.
set -euo pipefail
source "$(dirname "$0")/help.sh"
velmora_options "$0" "fuzz.sh 1.0" "${1:-}"
cd "$(dirname "$0")/.."
seconds="${1:-20}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || {
    echo "fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
    exit 2
}

targets=(fuzz_manifest fuzz_record fuzz_plist)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" -j "$(nproc)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmora-fuzz-XXXXXX")"
keep=0
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$scratch"; }
trap cleanup EXIT

for target in "${targets[@]}"; do
    corpus="$scratch/$target/corpus"
    found="$scratch/$target/found"
    mkdir -p "$corpus" "$found"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    echo "== $target: ${seconds}s"
    # -timeout: one input that takes this long is a hang; -rss_limit_mb: one that needs this
    # much memory is a bug too. The outer timeout only guards against the fuzzer itself wedging.
    # -entropic=0: libFuzzer 14's entropic scheduler spends most of its time weighing the many
    # coverage features of the JSON decoder; without it the same time runs five times the inputs
    # and reaches more coverage.
    if ! timeout --kill-after=30 $((seconds + 120)) \
        "build/fuzz/bin/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -entropic=0 -print_final_stats=1 -artifact_prefix="$found/" "$corpus" \
        >"$scratch/$target/log" 2>&1; then
        keep=1
        tail -n 60 "$scratch/$target/log" >&2
        echo "== $target FAILED; the inputs that did it: $found (log: $scratch/$target/log)" >&2
        exit 1
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$scratch/$target/log" || true
done
echo "== fuzzing found nothing"
