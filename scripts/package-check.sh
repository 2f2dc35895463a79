#!/usr/bin/env bash
# Builds the two .deb packages from a configured build folder, checks what each holds (players'
# package without the publisher's tool, manual pages in both), extracts both into a scratch root
# and checks that what they install works there: the tools answer, the desktop files validate, the
# launcher starts (offscreen), a channel published and verified there, and the engine finds the
# verifier the package ships.
set -euo pipefail
build=${1:?usage: package-check.sh BUILD_DIR}
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
launcher=$(ls "$scratch"/package/velmora-launcher_*.deb)
publisher=$(ls "$scratch"/package/velmora-publisher_*.deb)
root="$scratch/root"
for deb in "$launcher" "$publisher"; do
    echo "package: $(basename "$deb")"
    dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ */  depends: /'
    dpkg -x "$deb" "$root"
done
bin="$root/usr/bin"

# Players get no publisher's tool, and the publisher's package holds nothing else.
contents() { dpkg-deb --contents "$1" | awk '{print $6}' | grep -v '/$'; }
if contents "$launcher" | grep -q velmora-publish; then
    echo "the players' package carries the publisher's tool" >&2
    exit 1
fi
if [ "$(contents "$publisher")" != "$(printf './usr/bin/velmora-publish\n./usr/share/man/man1/velmora-publish.1.gz')" ]; then
    echo "the publisher's package holds other files:" >&2
    contents "$publisher" >&2
    exit 1
fi
for page in velmora-launcher velmora-update velmora-publish; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH '
done

for tool in velmora-launcher velmora-update velmora-publish; do
    "$bin/$tool" --version >/dev/null
    "$bin/$tool" --help >/dev/null
done
verifier="$root/usr/libexec/velmora/velmora-codesign"
test -x "$verifier"
"$verifier" --version >/dev/null

desktop-file-validate "$root/usr/share/applications/com.velmora.Launcher.desktop"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.velmora.Launcher.metainfo.xml" >/dev/null
test -f "$root/usr/share/icons/hicolor/scalable/apps/com.velmora.Launcher.svg"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/com.velmora.Launcher.desktop")
test -x "$bin/${exec_line%% *}"

# The launcher starts and stays up (held back from its automatic attempt by --manage). Its
# runtime folder, where the socket of its data folder lies, is the scratch's: the launcher ended by
# timeout leaves its socket behind, as a killed one does.
status=0
mkdir -p -m 0700 "$scratch/run"
XDG_DATA_HOME="$scratch/xdg" XDG_CONFIG_HOME="$scratch/xdg-config" XDG_RUNTIME_DIR="$scratch/run" \
    QT_QPA_PLATFORM=offscreen \
    timeout 5 "$bin/velmora-launcher" --manage >/dev/null 2>&1 || status=$?
if [ "$status" -ne 124 ]; then
    echo "the installed launcher did not keep running (exit $status)" >&2
    exit 1
fi

# An installed game, checked offline by the installed engine with its default verifier.
app="$scratch/app/Velmora.app"
mkdir -p "$app/Contents/MacOS"
cat >"$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.velmora.game</string>
<key>CFBundleExecutable</key><string>Velmora</string>
</dict></plist>
PLIST
printf '#!/bin/sh\necho velmora\n' >"$app/Contents/MacOS/Velmora"
chmod 755 "$app/Contents/MacOS/Velmora"
"$bin/velmora-publish" keygen "$scratch/key.pem" >"$scratch/publisher.txt"
"$bin/velmora-publish" build --quiet --key "$scratch/key.pem" --build 1 "$app" "$scratch/channel" >/dev/null
"$bin/velmora-publish" verify --quiet --key "$scratch/publisher.txt" "$scratch/channel" >/dev/null
data="$scratch/data"
mkdir -p "$data/A"
cp -a "$app" "$data/A/"
{ printf 'A'; cat "$scratch/channel/current.vlm"; } >"$data/active"
offline() {
    "$bin/velmora-update" --root "$data" --channel https://127.0.0.1:9/ \
        --key "$scratch/publisher.txt" --offline >/dev/null 2>&1
}
offline
# Without the packaged verifier the same check cannot finish: it was the one found and run.
mv "$verifier" "$verifier.away"
if offline; then
    echo "the offline check passed without the packaged verifier" >&2
    exit 1
fi
echo "package check passed"
