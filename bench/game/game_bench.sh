#!/bin/bash
# Real-game benchmark, run by hand: a fresh install and a patch of a real game's data (Debian's
# supertuxkart-data, fetched and extracted when it runs) from an HTTPS channel on 127.0.0.1
# (nginx), this build against another in one interleaved run, with the bytes and objects each
# fetches, and the bytes that rsync -az sends for the same trees as the floor.
#
#   bench/game/game_bench.sh [BUILD_DIR]        (default: build/default)
#   REPS=3 BASELINE=../old/build/default bench/game/game_bench.sh
#
# Its settings, what it needs and the figures it gave: bench/game/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "game_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
reps=${REPS:-3}
level=${LEVEL:-}
built "$update" "$publish" "$codesign"
installed "nginx-light openssl rsync time dpkg" /usr/sbin/nginx openssl rsync /usr/bin/time \
    apt-get dpkg

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-game-bench.XXXXXX")
rsync_pid=
cleanup() {
    stop_nginx
    [[ -n $rsync_pid ]] && kill "$rsync_pid" 2>/dev/null && wait "$rsync_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

echo "== the game: Debian's supertuxkart-data"
source "$here/bench/bundle.sh"
# Build 1: the game's data in a bundle of ours, with the demo game as its program.
game_bundle one "$work"
cp "$build/bin/velmora-demo-game" one/Contents/MacOS/Velmora
# Build 2, a patch: a folder renamed, 20 files replaced by new bytes of their size, 5 added and 3
# removed, all chosen the same way every run.
cp -a one two
tracks=two/Contents/Resources/data/tracks
moved=$(find "$tracks" -mindepth 1 -maxdepth 1 -type d | sort | sed -n 3p)
mv "$moved" "$moved-renamed"
mapfile -t all < <(find two/Contents/Resources/data -type f -size +20k -not -path "$moved/*" | sort)
files=()
for ((i = 0; i < 23; i++)); do
    files+=("${all[$((i * ${#all[@]} / 23))]}")
done
for ((i = 0; i < 20; i++)); do
    head -c "$(stat -c %s "${files[$i]}")" /dev/urandom >"${files[$i]}"
done
for ((i = 20; i < 23; i++)); do
    rm "${files[$i]}"
done
for ((i = 1; i <= 5; i++)); do
    head -c $((i * 300000)) /dev/urandom >"two/Contents/Resources/data/added-$i.bin"
done
echo "build 1: $(du -sb one | cut -f1) bytes in $(find one -type f | wc -l) files;" \
    "build 2: ${moved#two/Contents/Resources/} renamed, 20 files new, 5 added, 3 removed"

echo "== publishing both, with --compress${level:+ --level $level}"
"$publish" keygen key.pem >key.txt
for build in 1 2; do
    app=one
    [[ $build == 2 ]] && app=two
    start=$(now)
    "$publish" build --key key.pem --build "$build" --quiet --compress ${level:+--level "$level"} \
        "$app" "channel$build" | sed 's/^/    /'
    echo "    published in $(elapsed "$start" "$(now)") s"
    # The channel of build 2 holds build 1 too, as a real channel does.
    [[ $build == 1 ]] && cp -a channel1 channel2
done

"$here/scripts/tls.sh" "$work" >/dev/null
port=$(free_port 18443)
start_nginx "$work" "127.0.0.1:$port ssl" <<SERVER
access_log $work/access.log bench;
location /one/ { alias $work/channel1/; }
location /two/ { alias $work/channel2/; }
SERVER
: >access.log
url=https://127.0.0.1:$port

# The rsync floor: the bytes a delta-transfer tool moves for the same trees, over a daemon on
# 127.0.0.1.
rport=$(free_port 18873)
cat >rsyncd.conf <<CONF
use chroot = no
pid file = $work/rsyncd.pid
[one]
    path = $work/one
    read only = yes
[two]
    path = $work/two
    read only = yes
CONF
rsync --daemon --no-detach --config=rsyncd.conf --port="$rport" --address=127.0.0.1 &
rsync_pid=$!
for ((i = 0; i < 250; i++)); do
    (: </dev/tcp/127.0.0.1/"$rport") 2>/dev/null && break
    sleep 0.02
done
received() { awk '/^Total bytes received:/ { gsub(",", "", $4); print $4 }'; }
rsync -az --stats "rsync://127.0.0.1:$rport/one/" rsync-tree/ | received >rsync-fresh
rsync -az --stats --delete "rsync://127.0.0.1:$rport/two/" rsync-tree/ | received >rsync-patch
rm -rf rsync-tree

# One step of one way: NAME WAY PROGRAM BUILD; notes its time, peak memory and what it fetched.
step() {
    local name=$1 way=$2 program=$3 channel=$4 lines start took rss user sys written
    lines=$(wc -l <access.log)
    # What the step before left for the disk is written first: a patch fsyncs every file it
    # makes, and would otherwise also wait for the writeback of the install before it.
    sync
    start=$(now)
    # Peak RSS (KiB), user and system seconds, and the file system's outputs (512-byte blocks).
    "${pin[@]}" /usr/bin/time -f '%M %U %S %O' -o rss "$program" --root "data-$way" \
        --channel "$url/$channel/" --key key.txt --ca "$work/ca.pem" --codesign "$codesign" \
        >/dev/null 2>progress
    took=$(elapsed "$start" "$(now)")
    read -r rss user sys written < <(tail -1 rss)
    # nginx writes a request's line once it has ended, so the last ones are there now.
    tail -n +$((lines + 1)) access.log | awk '$1 ~ /objects/ { print $1 }' >"fetched-$way-$name"
    tail -n +$((lines + 1)) access.log | awk -v way="$way" -v name="$name" -v rep="$rep" \
        -v took="$took" -v rss="$rss" -v user="$user" -v sys="$sys" -v written="$written" '
        $1 ~ /objects/ { objects++; bytes += $3 }
        END { printf "%s %s %s %s %d %d %d %s %s %d\n", way, name, rep, took, objects, bytes, rss,
            user, sys, written * 512 }' \
        >>results
}

# Each way's install starts from the same memory: the page cache dropped (as root), and then
# the channels read back into it, as a server's would be. What earlier steps left cached decides
# how dear the kernel's new pages come, and a patch allocates 711 MB of them for its copies: as
# the cache grew over a run, the same program's patch took up to twice as long in one way's
# folder as in the other's. Without root the figures may lean so; the run says it.
settle() {
    sync
    if [[ -w /proc/sys/vm/drop_caches ]]; then
        echo 3 >/proc/sys/vm/drop_caches
        find channel1 channel2 -type f -exec cat {} + >/dev/null
    elif [[ -z ${warned:-} ]]; then
        warned=1
        echo "note: not root, so the page cache is not dropped before each install;" \
            "the patch's times may lean with what earlier steps left cached" >&2
    fi
}

ways=(new)
programs=("$update")
if [[ -n $baseline ]]; then
    ways+=(old)
    programs+=("$baseline")
fi
: >results
for ((rep = 1; rep <= reps; rep++)); do
    echo "== repetition $rep of $reps"
    for ((w = 0; w < ${#ways[@]}; w++)); do
        # The ways take turns at going first.
        i=$(((w + rep) % ${#ways[@]}))
        rm -rf "data-${ways[$i]}"
        settle
        step fresh "${ways[$i]}" "${programs[$i]}" one
        step patch "${ways[$i]}" "${programs[$i]}" two
    done
done

# A column of the results of one way and step: WAY STEP COLUMN (4 time, 5 objects, 6 bytes, 7 rss
# in KiB, 8 user and 9 system seconds, 10 bytes written), its median.
figure() {
    awk -v w="$1" -v s="$2" -v c="$3" '$1 == w && $2 == s { print $c }' results | median "${4:-3}"
}
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'
}
echo
echo "== each step: way, step, repetition, seconds, objects, bytes, peak RSS (KiB)," \
    "user and system seconds, bytes written"
sed 's/^/    /' results
echo
echo "== summary: medians of $reps interleaved repetitions"
echo "rsync -az: fresh $(cat rsync-fresh) bytes, patch $(cat rsync-patch) bytes"
for way in "${ways[@]}"; do
    echo "-- $way"
    for name in fresh patch; do
        printf '    %-6s %8s s | %5s objects | %11s bytes | peak RSS %6s KiB\n' "$name" \
            "$(figure "$way" "$name" 4)" "$(figure "$way" "$name" 5 0)" \
            "$(figure "$way" "$name" 6 0)" "$(figure "$way" "$name" 7 0)"
    done
done
# What the patch fetched that build 1 already has (the renamed folder's chunks among them): for
# this build, nothing.
grep -o '[0-9a-f]\{64\}' channel1/current.vlm | sort -u >had
for way in "${ways[@]}"; do
    again=$(sed 's|.*/objects/||; s|\.zst$||' "fetched-$way-patch" | sort -u | comm -12 - had | wc -l)
    echo "$way: the patch fetched $again objects that build 1 already had" \
        "(the renamed folder, ${moved#two/Contents/Resources/}, has $(find "${moved}-renamed" -type f | wc -l) files)"
done
echo "patch / rsync -az (bytes), new: $(ratio "$(figure new patch 6 0)" "$(cat rsync-patch)"), goal <= 1.5"
if [[ -n $baseline ]]; then
    echo "-- this build / the baseline"
    echo "fresh bytes   $(ratio "$(figure new fresh 6 0)" "$(figure old fresh 6 0)"), goal <= 0.88"
    echo "patch bytes   $(ratio "$(figure new patch 6 0)" "$(figure old patch 6 0)")"
    for name in fresh patch; do
        per=$(for ((rep = 1; rep <= reps; rep++)); do
            a=$(awk -v r="$rep" -v s="$name" '$1 == "new" && $2 == s && $3 == r { print $4 }' results)
            b=$(awk -v r="$rep" -v s="$name" '$1 == "old" && $2 == s && $3 == r { print $4 }' results)
            ratio "$a" "$b"
            echo
        done | median 3)
        echo "$name time    $per (per repetition)"
    done
fi
