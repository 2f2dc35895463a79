#!/usr/bin/env bash
# Checks that the tree keeps the house style, as ./test.sh does first:
#   scripts/style.sh [BUILD_DIR]    (the build folder whose compile_commands.json the checks read;
#                                    build/default when not given, configured when missing)
# - every tracked C and C++ file is formatted as .clang-format says (clang-format);
# - every engine source and header includes the project headers it uses, and none it does not
#   (include-what-you-use, project headers only: the standard ones are the compiler's business);
# - no constructor of the product converts implicitly (clang-tidy google-explicit-constructor),
#   and no function of the product is longer than 60 lines (readability-function-size).
# Prints what each check found and exits 1 when any found something. Installs nothing: the package
# installer (scripts/deps.sh) brings clang-format, clang-tidy and iwyu.
set -euo pipefail
source "$(dirname "$0")/help.sh"
velmora_options "$0" "style.sh 1.0" "${1:-}"
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=$(nproc)

for tool in clang-format clang-tidy run-clang-tidy iwyu_tool; do
    command -v "$tool" >/dev/null || {
        echo "style.sh: $tool is missing (scripts/deps.sh installs it)" >&2
        exit 2
    }
done
if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset default >/dev/null
fi

failed=0

velmora_stage "style: formatting (clang-format)"
if ! git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror; then
    echo "Run clang-format -i on the files above." >&2
    failed=1
fi

velmora_stage "style: the engine's project includes (include-what-you-use)"
# Its lines for the headers to add and remove that name a header of the project; each file's
# report begins with "FILE should add these lines:" or "should remove these lines:".
mapfile -t sources < <(git ls-files 'engine/*.cpp')
includes=$(iwyu_tool -j "$jobs" -p "$build" "${sources[@]}" -- \
    -Xiwyu --no_fwd_decls -Xiwyu --quoted_includes_first 2>&1 |
    awk '/ should (add|remove) these lines:$/ { file = $1; what = $3; next }
         /^$|^The full include-list|^---/ { what = "" }
         what != "" && /"(engine|tools|controller|platform|ui)\// {
             sub(/.*\/stage\/[^\/]*\/[^\/]*\//, "", file); sub("^'"$PWD"'/", "", file)
             print file ": " what " " $0 }')
if [ -n "$includes" ]; then
    printf '%s\n' "$includes" >&2
    failed=1
fi

velmora_stage "style: implicit constructors and long functions (clang-tidy)"
checks='-*,google-explicit-constructor,readability-function-size'
options='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 60}]}'
# Headers too (a constructor is declared there), each reported once however many sources include
# it; a staged header (build/…/stage/TARGET/public/…) is named by its place in the tree.
# run-clang-tidy colours its lines whatever the output is; the colours go.
product="(engine|controller|platform|tools|ui)/"
tidy=$(run-clang-tidy -quiet -j "$jobs" -p "$build" -checks="$checks" -config="$options" \
    -header-filter="^$PWD/($product|build/[^/]+/.*/stage/)" \
    "^$PWD/$product.*\.cpp\$" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' |
    grep -E '(warning|error):' | sed 's|.*/stage/[^/]*/[^/]*/||; s|^'"$PWD"'/||' | sort -u || true)
if [ -n "$tidy" ]; then
    printf '%s\n' "$tidy" >&2
    failed=1
fi

[ "$failed" -eq 0 ] && echo "The tree keeps the house style."
exit "$failed"
