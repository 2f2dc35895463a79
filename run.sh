#!/usr/bin/env bash
# Shows the launcher at work on this machine: builds everything, publishes the demo game into a
# local update channel served by nginx over HTTPS, and starts the launcher against it, which
# installs the demo game and opens it.
#
# Everything it makes stays in work/ (ignored by git): the demo publisher key, the channel, a
# throwaway CA and server certificate, nginx's files, and the launcher's data and settings
# (XDG_DATA_HOME and XDG_CONFIG_HOME point there), so your own Velmora folder is not touched.
# Without a display it runs under Xvfb for a bounded time and saves screenshots to work/.
set -euo pipefail
source "$(dirname "$0")/scripts/help.sh"
[ "${1:-}" != -v ] || set -- --version # the short form, here too
velmora_options "$0" "run.sh 1.0" "${1:-}"
cd "$(dirname "$0")"
root=$PWD
work=$root/work

velmora_stage "Checking the Debian packages"
source scripts/deps.sh
velmora_install

jobs=$(nproc)

velmora_stage "Building everything (build/default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --build --preset default --target velmora-demo-bundle -j "$jobs"
publish=$root/build/default/bin/velmora-publish
bundle=$root/build/default/tools/demo-game/Velmora.app

mkdir -p "$work"
chmod 0700 "$work"

if [ ! -f "$work/demo.key" ]; then
    velmora_stage "Making the demo publisher key (work/demo.key)"
    "$publish" keygen "$work/demo.key" >/dev/null
fi
chmod 0600 "$work/demo.key"
"$publish" pubkey "$work/demo.key" >"$work/publisher.txt"

# A new build number whenever the bundle's content or modes change, so the launcher sees an
# update; the same bundle is published once.
digest=$(cd "$bundle" && find . -printf '%y %m %s %p\n' | LC_ALL=C sort |
    cat - <(find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1)
build=$(cat "$work/build" 2>/dev/null || echo 0)
if [ ! -f "$work/channel/macos/current.vlm" ] || [ "$(cat "$work/bundle.sha256" 2>/dev/null)" != "$digest" ]; then
    build=$((build + 1))
    velmora_stage "Publishing the demo game as build $build (work/channel/macos)"
    mkdir -p "$work/channel/macos"
    "$publish" build --key "$work/demo.key" --build "$build" "$bundle" "$work/channel/macos"
    echo "$build" >"$work/build"
    echo "$digest" >"$work/bundle.sha256"
else
    velmora_stage "The channel already holds this bundle as build $build"
fi

tls=$work/tls
if [ ! -f "$tls/server.pem" ] || ! openssl x509 -checkend 3600 -noout -in "$tls/server.pem" >/dev/null; then
    velmora_stage "Making a throwaway CA and a certificate for 127.0.0.1 (work/tls)"
    rm -rf "$tls"
    scripts/tls.sh "$tls" 30
fi

# The same port as last time when it is free, so the demo build need not be rebuilt.
in_use() { (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
port=$(cat "$work/port" 2>/dev/null || echo 8443)
while in_use "$port"; do
    port=$((port + 1))
done
echo "$port" >"$work/port"

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

velmora_stage "Serving work/channel on https://127.0.0.1:$port/macos/ (nginx)"
mkdir -p "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    types { }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $tls/server.pem;
        ssl_certificate_key $tls/server.key;
        # Slowed down to 4 MB/s so that the progress bar can be seen moving.
        location /macos/ { alias $work/channel/macos/; limit_rate 4m; }
    }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 50); do
    curl -sf --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$port/macos/current.vlm" && break
    sleep 0.2
done
curl -sf --cacert "$tls/ca.pem" -o /dev/null "https://127.0.0.1:$port/macos/current.vlm" || {
    echo "nginx does not answer; see $work/nginx/error.log" >&2
    exit 1
}

velmora_stage "Building the launcher for this channel (build/demo)"
cmake --preset demo -DVELMORA_UPDATE_HOST="127.0.0.1:$port" -DVELMORA_CA_BUNDLE="$tls/ca.pem" \
    -DVELMORA_PUBLISHER_KEY="$work/publisher.txt" >/dev/null
cmake --build --preset demo --target velmora-launcher velmora-codesign -j "$jobs"
launcher=$root/build/demo/bin/velmora-launcher

export XDG_DATA_HOME=$work/data
export XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
echo "The launcher's data folder is $XDG_DATA_HOME/Velmora/Player; your own is not touched."

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    velmora_stage "Starting the launcher; it installs the game and opens it (close the game when done)"
    "$launcher"
    velmora_stage "The launcher has ended"
    exit 0
fi

velmora_stage "No display: running under Xvfb, with screenshots in work/screenshots"
display=99
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
done
# -noreset: a server that resets when its last client leaves drops a client connecting meanwhile,
# and each probe and screenshot below is such a last client.
Xvfb ":$display" -noreset -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.2
done
xdpyinfo >/dev/null 2>&1 || {
    echo "Xvfb did not start; see $work/xvfb.log" >&2
    exit 1
}

shots=$work/screenshots
rm -rf "$shots"
mkdir -p "$shots"
shot() {
    import -window root "$shots/$1.png" && echo "  $shots/$1.png"
}

"$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")

# Every second and a half while the launcher runs, for at most two minutes.
n=0
while kill -0 "$launcher_pid" 2>/dev/null && [ "$n" -lt 80 ]; do
    sleep 1.5
    n=$((n + 1))
    kill -0 "$launcher_pid" 2>/dev/null && shot "$(printf 'launcher-%02d' "$n")"
done
if kill -0 "$launcher_pid" 2>/dev/null; then
    echo "The launcher is still running after two minutes; see the last screenshot." >&2
    exit 1
fi
status=0
wait "$launcher_pid" || status=$?
echo "The launcher ended with status $status (0: it opened the game)"

# The game runs from the installed slot, detached from the launcher.
game=""
for _ in $(seq 25); do
    game=$(pgrep -f "^$XDG_DATA_HOME/Velmora/Player/[AB]/Velmora.app/Contents/MacOS/Velmora" | head -n1 || true)
    [ -n "$game" ] && break
    sleep 0.2
done
if [ -z "$game" ]; then
    echo "The game is not running; see $work/launcher.log" >&2
    exit 1
fi
pids+=("$game")
sleep 2
shot game
echo "The game (pid $game) is running from $XDG_DATA_HOME/Velmora/Player; closing it."
