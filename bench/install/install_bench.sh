#!/bin/bash
# Install benchmark: a fresh install of a generated bundle of about 2 GiB from an HTTPS channel on
# 127.0.0.1 (nginx), against the floor of what any installer must do (curl fetching the same
# objects one after another over one kept-alive connection, plus openssl hashing the bundle), then
# a delta update of a few chunks and a resumed install. Run by hand:
#
#   bench/install/install_bench.sh [BUILD_DIR]        (default: build/default)
#
# Needs nginx, openssl, curl, /usr/bin/time and about 9 GiB free under $TMPDIR (default
# /var/tmp). SIZE_MIB sets the bundle's size (default 2048), CHANGED the delta's chunks (3),
# PROFILE=1 adds a run under strace -c for the time spent in writing and flushing calls; ROUNDS
# the rounds of fresh installs with one transfer at a time against the window (default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
update=$build/bin/velmora-update
publish=$build/bin/velmora-publish
codesign=$build/bin/velmora-codesign
size_mib=${SIZE_MIB:-2048}
changed=${CHANGED:-3}
chunk=8388608
for tool in "$update" "$publish" "$codesign"; do
    [[ -x $tool ]] || { echo "missing $tool: build velmora-update velmora-publish velmora-codesign" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-install-bench.XXXXXX")
nginx_pid=
cleanup() {
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "== bundle: $size_mib MiB in files of 128 MiB, and the two files every bundle has"
app=$work/Velmora.app
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cat >"$app/Contents/Info.plist" <<'PLIST'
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
printf '#!/bin/sh\nexit 0\n' >"$app/Contents/MacOS/Velmora"
chmod 755 "$app/Contents/MacOS/Velmora"
for ((i = 0; i < size_mib / 128; i++)); do
    # A keystream: incompressible, and quick to make. openssl ends on the closed pipe.
    { openssl enc -aes-128-ctr -pass pass:velmora$i -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
        head -c $((128 * 1048576)) >"$app/Contents/Resources/pack$i.dat"
done

"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$publish" build --key "$work/publisher.pem" --build 1 "$app" "$work/channel" >/dev/null 2>&1

echo "== nginx on 127.0.0.1 with a throwaway CA"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=Velmora bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile server.ext 2>/dev/null
in_use() { (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
port=18443
while in_use "$port"; do
    port=$((port + 1))
done
mkdir -p temp
cat >nginx.conf <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
    log_format bench '\$request_uri \$status \$body_bytes_sent';
    access_log $work/access.log bench;
    client_body_temp_path $work/temp/body; proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi; uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    types { } default_type application/octet-stream;
    sendfile on; keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;
        location /macos/ { alias $work/channel/; }
    }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for ((i = 0; i < 500; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.02
done
base=https://127.0.0.1:$port/macos/
objects() { grep -c '^/macos/objects/' access.log || true; }

echo "== floor: curl, one connection, every object in turn; openssl dgst over the bundle"
ls channel/objects >names
awk -v base="$base" '{ print "url = \"" base "objects/" $1 "\"\noutput = \"/dev/null\"" }' names >curl.cfg
t0=$(now)
curl -s --fail --cacert ca.pem --config curl.cfg
t1=$(now)
find "$app" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
t2=$(now)
curl_s=$(elapsed "$t0" "$t1")
dgst_s=$(elapsed "$t1" "$t2")
goal=$(awk -v c="$curl_s" -v d="$dgst_s" 'BEGIN { printf "%.2f", 1.4 * (c + d) }')
echo "objects: $(wc -l <names); curl $curl_s s, openssl dgst $dgst_s s; goal 1.4 x sum = $goal s"

# One install; the progress lines are stamped as they come, to time the phases.
install() { # ROOT LABEL
    local root=$1 label=$2
    local before; before=$(objects)
    local start; start=$(now)
    /usr/bin/time -v -o "$label.time" "$update" --root "$root" --channel "$base" --ca ca.pem \
        --key publisher.txt --codesign "$codesign" 2> >(while IFS= read -r line; do
            echo "$EPOCHREALTIME $line"; done >"$label.progress") >"$label.out"
    local end; end=$(now)
    sleep 0.2 # the stamping loop drains
    local first_install first_verify
    first_install=$(awk '$2 == "installing" { print $1; exit }' "$label.progress")
    first_verify=$(awk '$2 == "verifying" { print $1; exit }' "$label.progress")
    local rss; rss=$(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$label.time")
    printf '%-8s total %6s s | checking+manifest %5s s | installing %6s s | verifying %6s s | peak RSS %5s MiB | objects fetched %s\n' \
        "$label" "$(elapsed "$start" "$end")" "$(elapsed "$start" "${first_install:-$start}")" \
        "$(elapsed "${first_install:-$start}" "${first_verify:-$end}")" \
        "$(elapsed "${first_verify:-$end}" "$end")" "$rss" "$(($(objects) - before))"
}

echo "== fresh install"
install "$work/data" fresh
grep -q . fresh.out || { echo "fresh install printed no bundle" >&2; exit 1; }

echo "== delta: $changed chunks changed"
packs=$((size_mib / 128))
for ((i = 0; i < changed; i++)); do
    # Chunk i of a pack file, the files taken in turn: each change lands in its own chunk.
    printf 'changed' | dd of="$app/Contents/Resources/pack$((i % packs)).dat" bs=1 \
        seek=$(((i % 16) * chunk + 4096)) conv=notrunc status=none
done
"$publish" build --key publisher.pem --build 2 "$app" channel >/dev/null 2>&1
before=$(objects)
install "$work/data" delta
fetched=$(($(objects) - before))
[[ $fetched -eq $changed ]] || { echo "delta fetched $fetched objects, not $changed" >&2; exit 1; }

echo "== resume: a fresh install stopped half way, then run again"
half=$((size_mib * 1048576 / 2))
before=$(objects)
mkfifo progress.fifo
"$update" --root "$work/resumed" --channel "$base" --ca ca.pem --key publisher.txt \
    --codesign "$codesign" 2>progress.fifo >/dev/null &
stopped_pid=$!
while read -r phase done total name; do
    if [[ $phase == installing && $done -ge $half && -n $stopped_pid ]]; then
        kill -INT "$stopped_pid"
        waited=$stopped_pid
        stopped_pid=
    fi
done <progress.fifo
status=0
wait "$waited" || status=$?
[[ $status -eq 130 ]] || { echo "the stopped run exited $status, not 130" >&2; exit 1; }
sleep 0.5
echo "stopped after $(($(objects) - before)) objects"
install "$work/resumed" resumed

echo "== one transfer at a time against the window (--connections 1 and the default), interleaved"
: >window.times
for ((round = 1; round <= ${ROUNDS:-3}; round++)); do
    for connections in 1 default; do
        rm -rf "$work/window"
        extra=()
        [[ $connections == 1 ]] && extra=(--connections 1)
        start=$(now)
        "$update" --root "$work/window" --channel "$base" --ca ca.pem --key publisher.txt \
            --codesign "$codesign" "${extra[@]}" >/dev/null 2>&1
        seconds=$(elapsed "$start" "$(now)")
        echo "$round $connections $seconds" >>window.times
        echo "round $round  connections $connections  $seconds s"
    done
done
rm -rf "$work/window"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
one=$(awk '$2 == "1" { print $3 }' window.times | median)
window=$(awk '$2 == "default" { print $3 }' window.times | median)
echo "median: one at a time $one s, window $window s, window / one $(awk -v a="$window" -v b="$one" 'BEGIN { printf "%.2f", a / b }')"

if [[ ${PROFILE:-0} == 1 ]]; then
    echo "== where the time goes in the calls (strace -c -f, fresh install)"
    strace -c -f -o strace.txt -e trace=pwrite64,fsync,sync_file_range,read,write,recvfrom,sendto,openat,ftruncate,fchmod,poll \
        "$update" --root "$work/profiled" --channel "$base" --ca ca.pem --key publisher.txt \
        --codesign "$codesign" >/dev/null 2>&1
    head -20 strace.txt
fi

echo "== summary"
awk -v f="$(awk -F': ' '/Elapsed/ { print $2 }' fresh.time)" -v g="$goal" \
    'BEGIN { n = split(f, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i];
             printf "fresh install %.2f s against the goal %.2f s: %s\n", s, g, s <= g ? "met" : "missed" }'
