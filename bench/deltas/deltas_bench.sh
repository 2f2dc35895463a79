#!/bin/bash
# Delta benchmark, run by hand: real successive builds of real software, two versions of a
# Debian package taken from the archive when it runs, published as builds 1 and 2 of a channel
# three ways (plain objects, frames, frames and deltas) and a player updated from the one to the
# other over nginx on 127.0.0.1; beside them, what rsync -azc and zstd --patch-from (per file)
# send for the same update. Prints bytes on the wire (the bodies nginx sent, from its log; rsync's
# own count), requests, time and peak memory, in one interleaved run.
#
#   bench/deltas/deltas_bench.sh [BUILD_DIR]        (default: build/default)
#   PAIRS="libwebkit2gtk-4.1-0" REPS=3 CPUS=2,3 bench/deltas/deltas_bench.sh
#
# Its settings, what it needs and the figures it gave: bench/deltas/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "deltas_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
reps=${REPS:-3}
level=${LEVEL:-19}
pairs=${PAIRS:-openjdk-17-jre-headless libreoffice-core libwebkit2gtk-4.1-0}
built "$update" "$publish" "$codesign"
installed "nginx-light openssl rsync zstd time dpkg apt" /usr/sbin/nginx openssl rsync zstd \
    /usr/bin/time dpkg-deb apt-cache apt-get

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-deltas-bench.XXXXXX")
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
source "$here/bench/bundle.sh"

# The packages' files: DEBS= names a folder that keeps them between runs (they are fetched
# there when missing), else they are fetched into the work folder and go with it.
debs=${DEBS:-$work/debs}
mkdir -p "$debs"

# versions PKG: the package's two newest versions that the archive lists, older first.
versions() {
    local v=() a
    mapfile -t v < <(apt-cache madison "$1" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u)
    while ((${#v[@]} > 2)); do # drop the oldest until two are left
        a=0
        for i in "${!v[@]}"; do dpkg --compare-versions "${v[i]}" lt "${v[a]}" && a=$i; done
        unset "v[a]"; v=("${v[@]}")
    done
    ((${#v[@]} == 2)) || return 0
    if dpkg --compare-versions "${v[0]}" lt "${v[1]}"; then echo "${v[0]}"; echo "${v[1]}"
    else echo "${v[1]}"; echo "${v[0]}"; fi
}

# tree PKG VERSION OUT: the package's files at VERSION, as a bundle OUT (the two files every
# bundle has and the package's tree under Contents/Resources/root); links left out, since a
# bundle holds only folders and regular files.
tree() {
    local pkg=$1 version=$2 out=$3 file
    # apt-get names the file with the version's ':' as "%3a".
    file=$debs/${pkg}_${version//:/%3a}_amd64.deb
    [[ -f $file ]] || file=$debs/${pkg}_${version//:/%3a}_all.deb
    if [[ ! -f $file ]]; then
        (cd "$debs" && apt-get download -o APT::Sandbox::User=root "$pkg=$version" >/dev/null 2>&1) ||
            { echo "apt-get download $pkg=$version failed" >&2; return 1; }
        file=$(ls "$debs/${pkg}_${version//:/%3a}"_*.deb)
    fi
    skeleton "$out"
    dpkg -x "$file" "$out/Contents/Resources/root"
    find "$out" -type l -delete
}

"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$here/scripts/tls.sh" "$work"
port=$(free_port 18443)

# publish WAY APP BUILD: build BUILD of the way's channel, WAY/2; WAY/1 keeps build 1's manifest
# beside the same objects, so that a player installs build 1 there and updates on WAY/2.
# Notes the publication's seconds and peak memory.
publish_way() {
    local way=$1 app=$2 number=$3 options=()
    case $way in
    frames) options=(--compress --level "$level" --deltas 0) ;;
    deltas) options=(--compress --level "$level" --deltas 1) ;;
    esac
    mkdir -p "$way/2"
    local start; start=$(now)
    "${pin[@]}" /usr/bin/time -v -o "$way.publish$number.time" "$publish" build --quiet \
        --key publisher.pem --build "$number" "${options[@]}" "$app" "$way/2" >"$way.publish$number.out"
    echo "$pair $way.publish$number $(elapsed "$start" "$(now)") $(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$way.publish$number.time")" >>publications
    if [[ $number == 1 ]]; then
        mkdir -p "$way/1"
        cp "$way/2/current.vlm" "$way/1/current.vlm"
        ln -s "$work/$way/2/objects" "$way/1/objects"
    fi
}

# bodies FROM: the requests nginx logged from line FROM on, and their body bytes: "N BYTES".
bodies() { tail -n +"$1" access.log | awk '{ n++; b += $3 } END { printf "%d %d\n", n, b }'; }

# One velmora-update run: KEY ROOT CHANNEL. Notes KEY (seconds), KEY.rss (MiB), KEY.requests and
# KEY.bytes (what nginx sent it).
run() {
    local key=$1 root=$2 channel=$3
    local from=$(($(wc -l <access.log) + 1))
    local start; start=$(now)
    "${pin[@]}" /usr/bin/time -v -o "$key.time" "$update" --root "$root" --channel "$url/$channel/" \
        --ca ca.pem --key publisher.txt --codesign "$codesign" >"$key.out" 2>"$key.err" ||
        { echo "$key: velmora-update failed:" >&2; tail -3 "$key.err" >&2; exit 1; }
    local end; end=$(now)
    sleep 0.1 # nginx logs a request once it is done
    read -r requests sent < <(bodies "$from")
    echo "$pair $key $rep $(elapsed "$start" "$end")" >>results
    echo "$pair $key.rss $rep $(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$key.time")" >>results
    echo "$pair $key.requests $rep $requests" >>results
    echo "$pair $key.bytes $rep $sent" >>results
}

# The figures a way cannot be timed for: rsync -azc of the new tree over the old one through a
# pipe (its rsh runs the other end here), as rsync counts the bytes both ways; and zstd
# --patch-from, per file against the file of the same path in the old tree (a file that is new
# compressed alone, one unchanged costs nothing), at zstd's level 19.
others() {
    local old=$1 new=$2
    printf '#!/bin/sh\nshift\nexec "$@"\n' >rsh && chmod +x rsh
    rm -rf rsynced && cp -a "$old" rsynced
    local stats; stats=$("${pin[@]}" rsync -azc --stats --rsh="$work/rsh" "$new/" here:"$work/rsynced/")
    echo "$pair rsync.bytes 1 $(awk -F': ' '/^Total bytes sent/ { gsub(/,/, "", $2); s = $2 }
        /^Total bytes received/ { gsub(/,/, "", $2); r = $2 } END { print s + r }' <<<"$stats")" >>results
    rm -rf rsynced
    local total=0 file size
    while IFS= read -r -d '' file; do
        if [[ -f $old/$file ]] && cmp -s "$old/$file" "$new/$file"; then continue; fi
        if [[ -f $old/$file ]]; then
            size=$("${pin[@]}" zstd -q -19 --long=31 --single-thread --patch-from="$old/$file" -c "$new/$file" | wc -c)
        else
            size=$("${pin[@]}" zstd -q -19 --single-thread -c "$new/$file" | wc -c)
        fi
        total=$((total + size))
    done < <(cd "$new" && find . -type f -printf '%P\0')
    echo "$pair patch-from.bytes 1 $total" >>results
}

ways=(plain frames deltas)
: >results
: >publications
: >pairs
for pair in $pairs; do
    mapfile -t vs < <(versions "$pair")
    if [[ ${#vs[@]} != 2 ]]; then
        echo "== $pair: the archive lists no two versions; left out"
        continue
    fi
    echo "== $pair: ${vs[0]} -> ${vs[1]}"
    echo "$pair ${vs[0]} ${vs[1]}" >>pairs
    rm -rf old new plain frames deltas ./*.data
    tree "$pair" "${vs[0]}" old/Velmora.app
    tree "$pair" "${vs[1]}" new/Velmora.app
    du -sb old/Velmora.app new/Velmora.app | awk -v p="$pair" '{ print p, "size", $1 }' >>pairs
    for way in "${ways[@]}"; do
        publish_way "$way" old/Velmora.app 1
        publish_way "$way" new/Velmora.app 2
        "$publish" cost "$way/2" | sed "s/^/$pair $way cost: /" >>pairs
    done
    # The deltas' channel serves its manifest compressed too, as the README says to (gzip_static);
    # the others as today.
    gzip -k -9 deltas/1/current.vlm deltas/2/current.vlm
    others old/Velmora.app new/Velmora.app

    stop_nginx
    : >access.log
    start_nginx "$work" "127.0.0.1:$port ssl" <<CONF
access_log $work/access.log bench;
location / { root $work; }
location /deltas/ { root $work; gzip_static on; }
CONF
    url=https://127.0.0.1:$port
    # The ways take turns, the order turned by one place in each repetition.
    for ((rep = 1; rep <= reps; rep++)); do
        for ((i = 0; i < ${#ways[@]}; i++)); do
            way=${ways[(i + rep - 1) % ${#ways[@]}]}
            rm -rf "$work/$way.data"
            run "$way.fresh" "$work/$way.data" "$way/1"
            run "$way.update" "$work/$way.data" "$way/2"
        done
    done
    rm -rf ./*.data
done

# The report: per pair, the medians of each way, and the ratios the goals are stated in.
echo
echo "== figures (medians of $reps; bytes are the bodies sent; deltas at level $level)"
cat pairs
echo
awk '{ print $1, $2 }' results | sort -u | while read -r p key; do
    decimals=0
    [[ $key == *.update || $key == *.fresh || $key == *.rss ]] && decimals=3
    printf '%s %s %s\n' "$p" "$key" "$(awk -v p="$p" -v k="$key" '$1 == p && $2 == k { print $4 }' results | median "$decimals")"
done >medians
for pair in $(awk '{ print $1 }' pairs | sort -u); do
    m() { awk -v p="$pair" -v k="$1" '$1 == p && $2 == k { print $3 }' medians; }
    echo "-- $pair"
    printf '  %-8s %14s %9s %9s %9s %12s %9s\n' way "update bytes" requests seconds "rss MiB" "fresh bytes" seconds
    for way in "${ways[@]}"; do
        printf '  %-8s %14s %9s %9s %9s %12s %9s\n' "$way" "$(m "$way.update.bytes")" \
            "$(m "$way.update.requests")" "$(m "$way.update")" "$(m "$way.update.rss")" \
            "$(m "$way.fresh.bytes")" "$(m "$way.fresh")"
    done
    printf '  %-8s %14s\n' "rsync -azc" "$(m rsync.bytes)" "patch-from" "$(m patch-from.bytes)"
    awk -v d="$(m deltas.update.bytes)" -v f="$(m frames.update.bytes)" -v r="$(m rsync.bytes)" \
        -v z="$(m patch-from.bytes)" -v dt="$(m deltas.update)" -v ft="$(m frames.update)" \
        -v dfr="$(m deltas.fresh.bytes)" -v ffr="$(m frames.fresh.bytes)" 'BEGIN {
        printf "  deltas / frames %.3f ×, deltas / rsync %.3f ×, deltas / patch-from %.3f ×\n", d / f, d / r, d / z
        printf "  update time deltas / frames %.3f ×; fresh install bytes deltas / frames %.3f ×\n", dt / ft, dfr / ffr }'
    for way in frames deltas; do
        printf '  %s update seconds by repetition:' "$way"
        awk -v p="$pair" -v k="$way.update" '$1 == p && $2 == k { printf " %s", $4 }' results
        printf '; peak MiB:'
        awk -v p="$pair" -v k="$way.update.rss" '$1 == p && $2 == k { printf " %s", $4 }' results
        echo
    done
    awk -v p="$pair" '$1 == p { printf "  publish %s: %s s, %s MiB\n", $2, $3, $4 }' publications
done
