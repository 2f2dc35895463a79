#!/bin/bash
# Install benchmark, run by hand: velmora-update's fresh install, delta update, validation, resume
# and many small files from an HTTPS channel on 127.0.0.1 (nginx), timed in one interleaved run
# against curl, openssl, dd, cp and sync doing the same work.
#
#   bench/install/install_bench.sh [BUILD_DIR]        (default: build/default)
#   REPS=3 SIZE_MIB=512 BASELINE=../old/build/default bench/install/install_bench.sh
#
# Its settings, what it needs and the figures it gave: bench/install/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "install_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
reps=${REPS:-3}
size_mib=${SIZE_MIB:-2048}
changed=${CHANGED:-3}
small=${SMALL:-19998}
chunk=8388608
built "$update" "$publish" "$codesign"
installed "nginx-light openssl curl time" /usr/sbin/nginx openssl curl /usr/bin/time

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-install-bench.XXXXXX")
xfs_mounted=
cleanup() {
    stop_nginx
    [[ -n $xfs_mounted ]] && umount "$work/xfs" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# One figure of one repetition: KEY REP VALUE.
note() { echo "$1 $rep $2" >>results; }

source "$here/bench/bundle.sh"

# The bundle's shape, scaled to SIZE_MIB: half in one big file, 40 % in 40 files of 1 % each, and
# the rest in 2,002 small files; with the two files every bundle has, 2,046 files and (at 2 GiB)
# 2,253 chunks.
echo "== bundle: $size_mib MiB: one big file, 40 middle ones, 2,002 small ones and the two every bundle has"
app=$work/Velmora.app
skeleton "$app"
big=$((size_mib * 1048576 / 2))
middle=$((size_mib * 1048576 / 100))
little=$(((size_mib * 1048576 - big - 40 * middle) / 2002))
keystream big "$big" >"$app/Contents/Resources/world.pak"
mkdir -p "$app/Contents/Resources/levels" "$app/Contents/Resources/sounds"
keystream middle $((40 * middle)) | split -b "$middle" -a 2 -d - "$app/Contents/Resources/levels/level"
keystream little $((2002 * little)) | split -b "$little" -a 4 -d - "$app/Contents/Resources/sounds/sound"
"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$publish" build --key "$work/publisher.pem" --build 1 "$app" "$work/b1" >/dev/null 2>&1
# Build 2 differs in a few chunks; its channel shares the unchanged objects' files.
cp -al b1 b2
for ((i = 0; i < changed; i++)); do
    # Chunks spread over the big file: each change lands in its own chunk.
    printf 'changed' | dd of="$app/Contents/Resources/world.pak" bs=1 \
        seek=$(((i * 7 % (big / chunk)) * chunk + 4096)) conv=notrunc status=none
done
"$publish" build --key publisher.pem --build 2 "$app" b2 >/dev/null 2>&1

if ((small > 0)); then
    echo "== small bundle: $small files, all but the two every bundle has of 4 KiB"
    tiny=$work/small/Velmora.app
    skeleton "$tiny"
    mkdir -p "$tiny/Contents/Resources/small"
    keystream small $(((small - 2) * 4096)) | split -b 4096 -a 5 -d - "$tiny/Contents/Resources/small/f"
    "$publish" build --key publisher.pem --build 1 "$tiny" s1 >/dev/null 2>&1
fi

echo "== nginx on 127.0.0.1 with a throwaway CA"
"$here/scripts/tls.sh" "$work"
port=$(free_port 18443)
# A body filter that changes nothing still drops Content-Length, so the body goes out chunked.
unsized=
[[ ${UNSIZED:-0} == 1 ]] && unsized=" sub_filter_types *; sub_filter '@@never@@' '';"
start_nginx "$work" "127.0.0.1:$port ssl$([[ ${HTTP2:-0} == 1 ]] && echo " http2")" <<CONF
access_log $work/access.log bench;
location /b1/ { alias $work/b1/;$unsized }
location /b2/ { alias $work/b2/;$unsized }
location /s1/ { alias $work/s1/;$unsized }
CONF
url=https://127.0.0.1:$port
objects() { grep -c '/objects/' access.log || true; }

xfs=
if [[ ${XFS:-1} != 0 && $(id -u) == 0 ]] && command -v mkfs.xfs >/dev/null; then
    # Room for two slots of the bundle and the margin.
    truncate -s $((3 * size_mib + 1024))M xfs.img
    if mkfs.xfs -q -m reflink=1 xfs.img && mkdir -p xfs && mount -o loop xfs.img xfs; then
        xfs_mounted=1
        xfs=$work/xfs
    fi
fi
[[ -n $xfs ]] || echo "(no XFS: the delta on a file system with reflinks is skipped)"

# curl config fetching every object of a channel, to OUT (a folder, or /dev/null).
curl_config() { # CHANNEL OUT
    ls "$1/objects" | awk -v base="$url/$1/" -v out="$2" '{
        print "url = \"" base "objects/" $1 "\"";
        print "output = \"" (out == "/dev/null" ? out : out "/" $1) "\"" }'
}
curl_config b1 /dev/null >b1.curl
[[ $small -gt 0 ]] && curl_config s1 "$work/curled" >s1.curl

# One velmora-update run, timed: KEY PROGRAM ROOT CHANNEL [ARGS...]. Notes KEY (seconds),
# KEY.rss (MiB), KEY.objects, and the phases from the stamped progress lines: KEY.before (up to
# the first report: manifest, record, slot), KEY.installing, KEY.verifying (checking or
# verifying, until the last report) and KEY.after (the flushes that outlast the validation, the
# verifier and the switch).
run() {
    local key=$1 program=$2 root=$3 channel=$4
    shift 4
    local before; before=$(objects)
    local start; start=$(now)
    "${pin[@]}" /usr/bin/time -v -o "$key.time" "$program" --root "$root" --channel "$url/$channel/" \
        --ca ca.pem --key publisher.txt --codesign "$codesign" "$@" 2> >(while IFS= read -r line; do
            echo "$EPOCHREALTIME $line"; done >"$key.progress") >"$key.out"
    local end; end=$(now)
    sleep 0.2 # the stamping loop drains
    grep -q . "$key.out" || { echo "$key: no bundle printed" >&2; exit 1; }
    note "$key" "$(elapsed "$start" "$end")"
    note "$key.rss" "$(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$key.time")"
    note "$key.objects" $(($(objects) - before))
    awk -v start="$start" -v end="$end" -v key="$key" -v rep="$rep" '
        $2 == "installing" && !i { i = $1 } ($2 == "verifying" || $2 == "checking") && !v { v = $1 } { last = $1 }
        END {
            first = i ? i : (v ? v : last); if (!first) first = end; if (!last) last = end;
            printf "%s.before %s %.3f\n", key, rep, first - start;
            printf "%s.installing %s %.3f\n", key, rep, i ? (v ? v : last) - i : 0;
            printf "%s.verifying %s %.3f\n", key, rep, v ? last - v : (i ? 0 : last - first);
            printf "%s.after %s %.3f\n", key, rep, (end > last ? end - last : 0) }' "$key.progress" >>results
}
# A plain command, timed: KEY COMMAND...
timed() {
    local key=$1
    shift
    local start; start=$(now)
    "$@"
    note "$key" "$(elapsed "$start" "$(now)")"
}
dgst() { # FOLDER: openssl over every file of a bundle
    find "$1" -type f -print0 | "${pin[@]}" xargs -0 openssl dgst -sha256 >/dev/null
}
one_cpu=${CPUS:-0}
one_cpu=${one_cpu%%[,-]*}
durable() { # the bundle's bytes written and flushed by dd
    find "$app" -type f -print0 | xargs -0 cat | "${pin[@]}" dd of="$work/dd.out" bs=8M conv=fsync status=none
    rm -f "$work/dd.out"
}
# The floor of a delta on this file system without shared blocks: the installed bundle copied by
# cp and made durable by one syncfs, the cheapest flush there is.
copied() { # BUNDLE
    "${pin[@]}" cp -r "$1" "$work/copy"
    "${pin[@]}" sync -f "$work/copy"
    rm -rf "$work/copy"
}
# The competing ways, the baseline's beside this build's. Within a repetition they take turns,
# the order turned by one place in each repetition, so that each way runs first after the
# floor's programs equally often: dd's 2 GiB reach the virtual disk's backing store after dd has
# returned, and the first install after it finds the disk still busy (its flushes outlast the
# validation by a second or more). Reversing the order every second repetition instead left
# the middle one of three ways never first. Use a multiple of the ways for REPS.
all_ways() { echo new; [[ -n $baseline ]] && echo old; [[ ${ONE:-1} == 1 ]] && echo one; return 0; }
# The way's own arguments for a run that fetches.
args() { [[ $1 == one ]] && echo --connections 1; return 0; }

for ((rep = 1; rep <= reps; rep++)); do
    echo "== repetition $rep of $reps"
    timed curl "${pin[@]}" curl -s --fail --cacert ca.pem --config b1.curl
    timed dgst dgst "$app"
    timed dd durable
    for way in $(ways); do
        prog=$(program "$way")
        run "$way.fresh" "$prog" "$work/$way.data" b1 $(args "$way")
        run "$way.check" "$prog" "$work/$way.data" b1 --offline
        # openssl over the installed copy, right after the check read the same bytes.
        timed "$way.dgst" dgst "$work/$way.data/A/Velmora.app"
        all_cpus=("${pin[@]}")
        pin=(taskset -c "$one_cpu")
        run "$way.check1" "$prog" "$work/$way.data" b1 --offline
        timed "$way.dgst1" dgst "$work/$way.data/A/Velmora.app"
        pin=("${all_cpus[@]}")
        # The copy's floor before the delta in odd repetitions and after it in even ones: each
        # leaves the disk busy for the one after it.
        if ((rep % 2)); then timed "$way.cp" copied "$work/$way.data/A/Velmora.app"; fi
        run "$way.delta" "$prog" "$work/$way.data" b2 $(args "$way")
        if ((rep % 2 == 0)); then timed "$way.cp" copied "$work/$way.data/A/Velmora.app"; fi
        if [[ -n $xfs ]]; then
            run "$way.xfresh" "$prog" "$xfs/$way.data" b1 $(args "$way")
            run "$way.xdelta" "$prog" "$xfs/$way.data" b2 $(args "$way")
            rm -rf "${xfs:?}/$way.data"
        fi
        rm -rf "$work/$way.data"
    done
    if ((small > 0)); then
        rm -rf curled && mkdir curled
        sync # what others left dirty is not curl's to flush
        timed small.curl "${pin[@]}" curl -s --fail --cacert ca.pem --config s1.curl
        timed small.sync sync
        rm -rf curled
        for way in $(ways); do
            run "$way.small" "$(program "$way")" "$work/$way.small" s1 $(args "$way")
            # The re-checks of the installed copy: offline, and online with nothing changed.
            run "$way.recheck" "$(program "$way")" "$work/$way.small" s1 --offline
            run "$way.again" "$(program "$way")" "$work/$way.small" s1 $(args "$way")
            rm -rf "$work/$way.small"
        done
    fi
done

echo "== resume: a fresh install stopped half way, then run again"
half=$((size_mib * 1048576 / 2))
rep=1
before=$(objects)
mkfifo progress.fifo
"$update" --root "$work/resumed" --channel "$url/b1/" --ca ca.pem --key publisher.txt \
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
stopped_log=$(tail -n "$(($(objects) - before))" access.log | grep /objects/ || true)
log_from=$(($(wc -l <access.log) + 1))
run resumed "$update" "$work/resumed" b1
all=$(ls b1/objects | wc -l)
resumed=$(awk '$1 == "resumed.objects" { print $3 }' results)
# Objects the stopped run received whole, and how many of them the next run asked again: none,
# when only what is missing is fetched. The server's count of bytes sent cannot tell whether the
# last transfer, the one under way at the stop, reached the launcher before it gave up: that one
# is left out.
stat -c '%n %s' b1/objects/* | sed 's|^b1/objects/||' >sizes
whole=$(echo "$stopped_log" | sed '$d' | awk 'NR == FNR { size[$1] = $2; next }
    { n = $1; sub(".*/", "", n); if ($3 == size[n]) print n }' sizes - | sort -u)
again=$(comm -12 <(echo "$whole") <(tail -n +"$log_from" access.log |
    awk '/objects/ { n = $1; sub(".*/", "", n); print n }' | sort -u) | grep -c . || true)
stopped=$(echo "$whole" | grep -c . || true)
echo "the stopped run received $stopped objects whole; the next run fetched $resumed, of them again: $again; $all in the build"
rm -rf "$work/resumed"

# The median of KEY over the repetitions; the median of the per-repetition ratio A / B.
figure() { awk -v k="$1" '$1 == k { print $3 }' results | median 2; }
ratio() { # A B [B2]: A / (B + B2), per repetition
    awk -v a="$1" -v b="$2" -v c="${3:-}" '$1 == a { x[$2] = $3 } $1 == b { y[$2] += $3 } c != "" && $1 == c { y[$2] += $3 }
        END { for (r in x) if (y[r] > 0) print x[r] / y[r] }' results | median 3; }
most() { awk -v k="$1" '$1 == k && $3 > m { m = $3 } END { printf "%.1f", m }' results; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { if (r == "-") print "-"; else print (r <= g ? "met" : "missed") }'; }
breakdown() { # KEY
    printf '    %-10s before %5s s | installing %6s s | verifying %6s s | verifier and switch %5s s | peak RSS %5s MiB | objects %s\n' \
        "$1" "$(figure "$1.before")" "$(figure "$1.installing")" "$(figure "$1.verifying")" \
        "$(figure "$1.after")" "$(most "$1.rss")" "$(figure "$1.objects")"
}

echo
echo "== summary: medians of $reps interleaved repetitions${CPUS:+, every program on CPUs $CPUS}"
printf 'floor: curl %s s | openssl dgst %s s | dd conv=fsync of the bundle %s s\n' \
    "$(figure curl)" "$(figure dgst)" "$(figure dd)"
for way in $(all_ways); do
    echo "-- $way ($(program "$way"))"
    r=$(ratio "$way.fresh" curl dgst)
    printf 'fresh install %6s s = %s x (curl + openssl dgst), goal <= 1.15: %s\n' \
        "$(figure "$way.fresh")" "$r" "$(verdict "$r" 1.15)"
    printf '    = %s x curl alone (the network), %s x dd (the disk durable)\n' \
        "$(ratio "$way.fresh" curl)" "$(ratio "$way.fresh" dd)"
    breakdown "$way.fresh"
    r=$(ratio "$way.delta" "$way.fresh")
    printf 'delta update (%s chunks) %6s s = %s x a fresh install, goal <= 0.5: %s\n' \
        "$changed" "$(figure "$way.delta")" "$r" "$(verdict "$r" 0.5)"
    printf '    = %s x the disk'"'"'s floor for it: the installed bundle copied by cp -r and flushed by sync -f (%s s)\n' \
        "$(ratio "$way.delta" "$way.cp")" "$(figure "$way.cp")"
    breakdown "$way.delta"
    if [[ -n $xfs ]]; then
        r=$(ratio "$way.xdelta" "$way.xfresh")
        printf 'XFS: fresh %6s s, delta %6s s = %s x, goal <= 0.15: %s\n' "$(figure "$way.xfresh")" \
            "$(figure "$way.xdelta")" "$r" "$(verdict "$r" 0.15)"
        breakdown "$way.xdelta"
    fi
    r=$(ratio "$way.check" "$way.dgst")
    printf 'validation (--offline) %6s s = %s x openssl dgst, goal <= 0.6: %s\n' \
        "$(figure "$way.check")" "$r" "$(verdict "$r" 0.6)"
    breakdown "$way.check"
    r=$(ratio "$way.check1" "$way.dgst1")
    printf 'validation on CPU %s %6s s = %s x openssl dgst there, goal <= 1.05: %s\n' \
        "$one_cpu" "$(figure "$way.check1")" "$r" "$(verdict "$r" 1.05)"
    rss=$(for k in fresh check delta small recheck again; do most "$way.$k.rss"; echo; done | sort -g | tail -1)
    printf 'peak RSS %s MiB, goal <= 48: %s\n' "$rss" "$(verdict "$rss" 48)"
    if ((small > 0)); then
        r=$(ratio "$way.small" small.curl small.sync)
        printf 'small files: install %6s s = %s x (curl %s s + sync %s s), goal <= 1.5: %s\n' \
            "$(figure "$way.small")" "$r" "$(figure small.curl)" "$(figure small.sync)" "$(verdict "$r" 1.5)"
        breakdown "$way.small"
        printf 'small files, peak RSS (medians): install %s MiB | re-check --offline %s MiB | online, nothing changed %s MiB\n' \
            "$(figure "$way.small.rss")" "$(figure "$way.recheck.rss")" "$(figure "$way.again.rss")"
    fi
done
if [[ -n $baseline ]]; then
    echo "-- this build / the baseline, per repetition"
    for k in fresh delta check check1 small recheck again xfresh xdelta; do
        r=$(ratio "new.$k" "old.$k")
        [[ $r != - ]] && printf '%-8s %s\n' "$k" "$r"
    done
fi
if [[ ${ONE:-1} == 1 ]]; then
    echo "-- the window / one transfer at a time (--connections 1), per repetition; goal <= 1"
    for k in fresh delta small; do
        r=$(ratio "new.$k" "one.$k")
        [[ $r != - ]] && printf '%-8s %s\n' "$k" "$r"
    done
fi
echo "resume after a stop at half: $stopped objects received before the stop, $resumed after, $again of them twice; $all in the build"
