# The checkout and the build a benchmark runs, and the programs it times; sourced first, with the
# benchmark's arguments: BUILD_DIR (build/default when not given).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
update=$build/bin/velmora-update
publish=$build/bin/velmora-publish
codesign=$build/bin/velmora-codesign
