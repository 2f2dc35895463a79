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
