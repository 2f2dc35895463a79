#!/usr/bin/env bash
# Installs what is missing, builds every configuration once and runs every test:
#   default  the whole suite
#   release  the publisher's package build (Release, warnings not fatal), unpacked and checked
#   asan     the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     the controller's threaded tests under ThreadSanitizer
#   fuzz     each libFuzzer target for a bounded time
set -euo pipefail
case "${1:-}" in
--help | -h)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
--version)
    echo "test.sh 1.0"
    exit 0
    ;;
esac
cd "$(dirname "$0")"
source scripts/deps.sh
velmora_install

jobs=$(nproc)
# Tests that start servers or processes of their own: at least two at a time, even on one core.
test_jobs=$(( jobs > 2 ? jobs : 2 ))

stage() { printf '\n== %s\n' "$*"; }

stage "default: build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
stage "default: tests"
ctest --preset default -j "$test_jobs"
stage "release: the publisher's package build, checked"
scripts/package.sh >/dev/null
scripts/package-check.sh build/package

stage "asan: build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
stage "asan: tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --preset asan -j "$test_jobs"

stage "tsan: controller tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target controller_test
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ctest --preset tsan -L controller -j "$test_jobs"

stage "fuzz: bounded runs"
scripts/fuzz.sh 20

stage "all tests passed"
