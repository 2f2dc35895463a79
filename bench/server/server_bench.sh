#!/bin/bash
# Server-settings benchmark, run by hand: velmora-update's fresh install of a 300 MB build from
# nginx on 127.0.0.1 set up as deployments run it (idle connections closed after a few seconds,
# a few requests per connection, each request held to a rate of its own), beside the generous
# nginx of the other benchmarks, timed in one interleaved run against what the server's limits
# allow and, with BASELINE=, against another build.
#
#   bench/server/server_bench.sh [BUILD_DIR]        (default: build/default)
#   REPS=3 BASELINE=../old/build/default bench/server/server_bench.sh
#
# Its settings and the figures it gave: bench/server/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "server_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
reps=${REPS:-3}
rate=${RATE:-512k}         # nginx's limit_rate of each request
max_rate=${MAX_RATE:-2M}   # velmora-update's --max-rate in the row that has one
scale=${SCALE:-1}          # the build's files are SCALE times the sizes below
connections=8              # velmora-update's default
built "$update" "$publish" "$codesign"
installed "nginx-light openssl time" /usr/sbin/nginx openssl /usr/bin/time

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-server-bench.XXXXXX")
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Bytes per second of a rate as nginx and velmora-update write it (K and M: powers of 1024).
per_second() {
    awk -v r="$1" 'BEGIN { n = r + 0; u = toupper(substr(r, length(r)));
        if (u == "K") n *= 1024; else if (u == "M") n *= 1048576; print n }'
}

source "$here/bench/bundle.sh"

# The build a player's report came with: a long file, a tiny one after it, a middle one and
# another long one, 300 MB in all.
echo "== bundle: files of $((120 * scale)) MB, 103 bytes, $((30 * scale)) MB and $((150 * scale)) MB"
app=$work/Velmora.app
skeleton "$app"
keystream a $((120000000 * scale)) >"$app/Contents/Resources/a.pak"
keystream b 103 >"$app/Contents/Resources/b.txt"
keystream c $((30000000 * scale)) >"$app/Contents/Resources/c.pak"
keystream d $((150000000 * scale)) >"$app/Contents/Resources/d.pak"
"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$publish" build --quiet --key "$work/publisher.pem" --build 1 "$app" "$work/channel" >/dev/null
bytes=$(find "$app" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

echo "== nginx on 127.0.0.1 with a throwaway CA"
"$here/scripts/tls.sh" "$work" >/dev/null
port=$(free_port 19443)
# One location for each way the server is set up; nginx takes each of these per location over
# HTTP/1.1 (over HTTP/2 its connections keep the server's own keepalive_timeout).
start_nginx "$work" "127.0.0.1:$port ssl$([[ ${HTTP2:-0} == 1 ]] && echo " http2")" <<CONF
access_log $work/access.log bench;
location /generous/ { alias $work/channel/; keepalive_timeout 75s; }
location /idle/ { alias $work/channel/; keepalive_timeout 10s; }
location /limited/ { alias $work/channel/; keepalive_timeout 75s; limit_rate $rate; }
location /deployed/ { alias $work/channel/; keepalive_timeout 5s; keepalive_requests 20; limit_rate $rate; }
CONF
url=https://127.0.0.1:$port

# The rows: NAME LOCATION FLOOR (seconds the server's or the player's limit allows; 0: none)
# and velmora-update's own arguments.
limit=$(per_second "$rate")
cap=$(per_second "$max_rate")
rows=(
    "generous|generous|0|"
    "idle 10 s, --max-rate $max_rate|idle|$(awk -v b="$bytes" -v c="$cap" 'BEGIN { print b / c }')|--max-rate $max_rate"
    "limit_rate $rate|limited|$(awk -v b="$bytes" -v n="$connections" -v l="$limit" 'BEGIN { print b / (n * l) }')|"
    "idle 5 s, 20 requests, limit_rate $rate|deployed|$(awk -v b="$bytes" -v n="$connections" -v l="$limit" 'BEGIN { print b / (n * l) }')|"
)

# One figure of one repetition: KEY REP VALUE.
note() { echo "$1 $rep $2" >>results; }

# One fresh install, timed: KEY PROGRAM LOCATION [ARGS...]. Notes KEY (seconds), KEY.exit,
# KEY.rss (MiB) and KEY.objects (requests for objects the server logged).
run() {
    local key=$1 program=$2 location=$3
    shift 3
    rm -rf "$work/data"
    local before; before=$(grep -c '/objects/' access.log || true)
    local start; start=$(now)
    local status=0
    "${pin[@]}" /usr/bin/time -v -o "$key.time" "$program" --root "$work/data" \
        --channel "$url/$location/" --ca ca.pem --key publisher.txt --codesign "$codesign" "$@" \
        >"$key.out" 2>"$key.err" || status=$?
    local seconds; seconds=$(elapsed "$start" "$(now)")
    note "$key" "$seconds"
    note "$key.exit" "$status"
    note "$key.rss" "$(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$key.time")"
    sleep 0.2 # nginx logs a request once it has ended
    note "$key.objects" $(($(grep -c '/objects/' access.log || true) - before))
    echo "   $key: exit $status in $seconds s"
}

all_ways() { echo new; [[ -n $baseline ]] && echo old; return 0; }

# Each repetition runs every row with every way, the ways' order turned by one place.
for ((rep = 1; rep <= reps; rep++)); do
    echo "== repetition $rep of $reps"
    for r in "${!rows[@]}"; do
        IFS='|' read -r name location floor arguments <<<"${rows[$r]}"
        for way in $(ways); do
            # shellcheck disable=SC2086 # the row's arguments are words
            run "$way.$r" "$(program "$way")" "$location" $arguments
        done
    done
done

values() { awk -v k="$1" '$1 == k { print $3 }' results; }
echo
echo "== $bytes bytes, $reps repetitions, $connections connections; medians (failed runs: exit status)"
printf '%-42s %-10s %9s %9s %12s %8s %9s\n' row way seconds "÷ floor" "exits" objects "rss MiB"
for r in "${!rows[@]}"; do
    IFS='|' read -r name location floor arguments <<<"${rows[$r]}"
    for way in $(all_ways); do
        seconds=$(values "$way.$r" | median 1)
        exits=$(values "$way.$r.exit" | sort | uniq -c |
            awk '{ if (NR > 1) printf ","; printf "%s×exit %s", $1, $2 }')
        ratio=-
        [[ $floor != 0 ]] && ratio=$(awk -v s="$seconds" -v f="$floor" 'BEGIN { printf "%.2f", s / f }')
        printf '%-42s %-10s %9s %9s %12s %8s %9s\n' "$name" "$way" "$seconds" "$ratio" "$exits" \
            "$(values "$way.$r.objects" | median 0)" "$(values "$way.$r.rss" | median 1)"
    done
    [[ $floor != 0 ]] && printf '%-42s %-10s %9.1f\n' "" floor "$floor"
done
if [[ -n $baseline ]]; then
    echo
    echo "== this build over the other, per repetition (medians of the ratios)"
    for r in "${!rows[@]}"; do
        IFS='|' read -r name _ <<<"${rows[$r]}"
        paste <(values "new.$r") <(values "old.$r") | awk '{ print $1 / $2 }' | median 2 |
            xargs printf '%-42s %s\n' "$name"
    done
fi
