# What the benchmarks use to make a game bundle; sourced.

# The demo game's Info.plist, which the tests' bundles carry too.
velmora_info_plist="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/demo-game/Info.plist"

# keystream SEED BYTES: BYTES incompressible bytes, the same for the same SEED, quickly made.
# openssl ends on the closed pipe.
keystream() {
    { openssl enc -aes-128-ctr -pass pass:"velmora$1" -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
        head -c "$2"
}

# skeleton APP: the two files every bundle has, its Info.plist and its executable.
skeleton() {
    mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
    install -m 0644 "$velmora_info_plist" "$1/Contents/Info.plist"
    printf '#!/bin/sh\nexit 0\n' >"$1/Contents/MacOS/Velmora"
    chmod 755 "$1/Contents/MacOS/Velmora"
}

# game_bundle APP WORK: a bundle of a real game's data that no one here wrote, Debian's
# supertuxkart-data, fetched with apt-get download and extracted with dpkg -x in the folder WORK
# (left empty again): the bundle's two files and the package's data folder, its few links (to
# fonts of other packages) left out, since a bundle holds only folders and regular files.
game_bundle() {
    local app=$1 work=$2 data
    (cd "$work" && apt-get download supertuxkart-data >apt.log 2>&1) || { cat "$work/apt.log" >&2; return 1; }
    dpkg -x "$work"/supertuxkart-data_*.deb "$work/extracted"
    rm "$work"/supertuxkart-data_*.deb "$work/apt.log"
    data=$(find "$work/extracted" -type d -name data -path '*supertuxkart*' | head -1)
    skeleton "$app"
    mv "$data" "$app/Contents/Resources/data"
    find "$app" -type l -delete
    rm -rf "$work/extracted"
}
