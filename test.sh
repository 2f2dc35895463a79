#!/usr/bin/env bash
# Installs what is missing, checks the house style, builds every configuration once and runs every
# test:
#   style    formatting, the engine's includes, the product's constructors and function lengths
#   default  the whole suite
#   release  the publisher's package build (Release, warnings not fatal), extracted and checked
#   asan     the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   threads  the engine built by clang with its thread-safety analysis (the lock rules checked)
#   tsan     the threaded engine, controller and platform tests under ThreadSanitizer
#   fuzz     each libFuzzer target for a bounded time
set -euo pipefail
source "$(dirname "$0")/scripts/help.sh"
velmora_options "$0" "test.sh 1.0" "${1:-}"
cd "$(dirname "$0")"
source scripts/deps.sh
velmora_install

jobs=$(nproc)
# Tests that start servers or processes of their own: at least two at a time, even on one core.
test_jobs=$(( jobs > 2 ? jobs : 2 ))

velmora_stage "style: the house style (scripts/style.sh)"
cmake --preset default >/dev/null
scripts/style.sh

velmora_stage "default: build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
velmora_stage "default: qmllint"
# qmllint prints nothing for a clean window; any line it prints fails the run.
lint=$(cmake --build --preset default --target all_qmllint 2>&1 | grep -v '^\[[0-9]*/[0-9]*\]' || true)
if [ -n "$lint" ]; then
    printf '%s\n' "$lint" >&2
    exit 1
fi
velmora_stage "default: tests"
ctest --preset default -j "$test_jobs"
velmora_stage "release: the publisher's package build, checked"
scripts/package.sh >/dev/null
scripts/package-check.sh build/package

velmora_stage "asan: build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
velmora_stage "asan: tests"
ctest --preset asan -j "$test_jobs"

velmora_stage "threads: the engine's lock rules, checked by clang"
cmake --preset threads >/dev/null
cmake --build --preset threads -j "$jobs"

velmora_stage "tsan: engine, controller and platform tests"
cmake --preset tsan >/dev/null
# The engine's tests are one program a layer, all labelled engine, which the tsan preset runs.
cmake --build --preset tsan -j "$jobs" --target base_test errors_test format_test store_test \
    net_test update_test controller_test platform_test
ctest --preset tsan -j "$test_jobs"

velmora_stage "fuzz: bounded runs"
scripts/fuzz.sh 20

velmora_stage "all tests passed"
