#!/usr/bin/env bash
# Builds the .deb from a configured build folder, unpacks it into a scratch root and checks that
# what it installs works there: the tools answer, the desktop files validate, the launcher starts
# (offscreen) and the engine finds the verifier the package ships.
set -euo pipefail
build=${1:?usage: package-check.sh BUILD_DIR}
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ */  depends: /'
root="$scratch/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin"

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

# The launcher starts and stays up (held back from its automatic attempt by --manage).
status=0
XDG_DATA_HOME="$scratch/xdg" XDG_CONFIG_HOME="$scratch/xdg-config" QT_QPA_PLATFORM=offscreen \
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
"$bin/velmora-publish" build --key "$scratch/key.pem" --build 1 "$app" "$scratch/channel" >/dev/null 2>&1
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
