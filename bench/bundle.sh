# What the benchmarks use to make a game bundle; sourced.

# keystream SEED BYTES: BYTES incompressible bytes, the same for the same SEED, quickly made.
# openssl ends on the closed pipe.
keystream() {
    { openssl enc -aes-128-ctr -pass pass:"velmora$1" -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
        head -c "$2"
}

# skeleton APP: the two files every bundle has, its Info.plist and its executable.
skeleton() {
    mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
    cat >"$1/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key>
    <string>com.velmora.game</string>
    <key>CFBundleExecutable</key>
    <string>Velmora</string>
</dict>
</plist>
PLIST
    printf '#!/bin/sh\nexit 0\n' >"$1/Contents/MacOS/Velmora"
    chmod 755 "$1/Contents/MacOS/Velmora"
}
