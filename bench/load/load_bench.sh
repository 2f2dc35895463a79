#!/bin/bash
# Load benchmark, run by hand: PLAYERS velmora-update processes at once, each a fresh install of
# the same build, against one origin (nginx on 127.0.0.1), and against two hosts of the channel of
# which the preferred one fails halfway (its nginx killed once half the bytes of the run are
# served), in one interleaved run. Prints the total throughput, each run's time (median and
# slowest), the requests and bytes each host served per player, and whether every run ended with
# its build proved and no object fetched twice.
#
#   bench/load/load_bench.sh [BUILD_DIR]        (default: build/default)
#   PLAYERS=200 REPS=3 CPUS=7-11 bench/load/load_bench.sh
#
# Its settings and the figures it gave: bench/load/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "load_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
reps=${REPS:-3}
players=${PLAYERS:-100}
megabytes=${MEGABYTES:-24} # the build's large file
deadline=${DEADLINE:-600}  # seconds a player may take before it is killed
built "$update" "$publish" "$codesign"
installed "nginx-light openssl" /usr/sbin/nginx openssl

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velmora-load-bench.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
source "$here/bench/bundle.sh"

echo "== bundle: one file of $megabytes MB and 40 of 100 to 180 KB"
app=$work/Velmora.app
skeleton "$app"
keystream big $((megabytes * 1000000)) >"$app/Contents/Resources/big.pak"
for ((i = 0; i < 40; i++)); do
    keystream "small$i" $((100000 + i * 2000)) >"$app/Contents/Resources/small$i.dat"
done
"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$publish" build --quiet --key "$work/publisher.pem" --build 1 "$app" "$work/channel" >/dev/null
# Every object and its length, for the deliveries the logs show whole.
find channel/objects -type f -printf '/macos/objects/%f %s\n' | sort >objects
objects=$(wc -l <objects)
build_bytes=$(awk '{ s += $2 } END { print s }' objects)

echo "== two nginx on 127.0.0.1 with a throwaway CA, $players players"
"$here/scripts/tls.sh" "$work" >/dev/null
export NGINX_CONNECTIONS=$((players * 10 + 64))
mkdir -p a b
cp server.pem server.key a/
cp server.pem server.key b/
# serve FOLDER PORT: nginx serving the channel at /macos/, its requests logged in FOLDER; its pid
# in served.
serve() {
    start_nginx "$work/$1" "127.0.0.1:$2 ssl" "${pin[@]}" <<CONF
access_log $work/$1/access.log bench;
location /macos/ { alias $work/channel/; }
CONF
    served=$nginx_pid
    pids+=("$served")
    nginx_pid=
}
port_a=$(free_port 20443)
port_b=$(free_port $((port_a + 1)))

# One figure of one repetition: KEY REP VALUE.
note() { echo "$1 $rep $2" >>results; }

# The whole deliveries of objects and the other requests in LOG: "DELIVERED REQUESTS BYTES".
tally() {
    awk 'NR == FNR { size[$1] = $2; next }
         { n++; bytes += $3; if (($1 in size) && $2 == 200 && $3 == size[$1]) whole++ }
         END { printf "%d %d %.0f\n", whole, n, bytes }' objects "$1"
}

# One run of PLAYERS fresh installs at once: KEY and each player's channel arguments. With a
# second argument FAIL, the host in folder a is killed once half the run's bytes are logged.
run() {
    local key=$1 fail=$2
    shift 2
    rm -rf players
    mkdir -p players
    local host
    for host in a b; do : >"$host/access.log"; done
    serve a "$port_a"
    local pid_a=$served
    serve b "$port_b"
    local pid_b=$served
    local start; start=$(now)
    local p list=()
    for ((p = 0; p < players; p++)); do
        (
            s=$(now)
            status=0
            timeout "$deadline" "${pin[@]}" "$update" --root "players/$p" "$@" --ca ca.pem \
                --key publisher.txt --codesign "$codesign" >"players/$p.out" 2>"players/$p.err" ||
                status=$?
            echo "$(elapsed "$s" "$(now)") $status" >"players/$p.time"
        ) &
        list+=($!)
    done
    if [[ $fail == fail ]]; then
        local half=$((players * build_bytes / 2))
        while :; do
            local logged; logged=$(cat a/access.log b/access.log | awk '{ s += $3 } END { printf "%.0f\n", s }')
            ((logged >= half)) && break
            [[ -n $(jobs -r) ]] || break
            sleep 0.05
        done
        kill -9 "$pid_a" 2>/dev/null || true
        wait "$pid_a" 2>/dev/null || true
    fi
    wait "${list[@]}" || true
    local seconds; seconds=$(elapsed "$start" "$(now)")
    kill "$pid_a" "$pid_b" 2>/dev/null || true
    wait "$pid_a" "$pid_b" 2>/dev/null || true
    note "$key" "$seconds"
    note "$key.rate" "$(awk -v b=$((players * build_bytes)) -v s="$seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
    note "$key.median" "$(cat players/*.time | awk '{ print $1 }' | median 2)"
    note "$key.slowest" "$(cat players/*.time | awk '{ print $1 }' | sort -g | tail -1)"
    note "$key.ok" "$(cat players/*.time | awk '$2 == 0' | wc -l)"
    # Proved: each player's record names the channel's manifest.
    local proved=0
    for ((p = 0; p < players; p++)); do
        [[ -f players/$p/active ]] && cmp -s <(tail -c +2 "players/$p/active") channel/current.vlm &&
            proved=$((proved + 1))
    done
    note "$key.proved" "$proved"
    local whole=0 t
    for host in a b; do
        read -r delivered requests bytes < <(tally "$host/access.log")
        whole=$((whole + delivered))
        note "$key.$host.requests" "$(awk -v r="$requests" -v n="$players" 'BEGIN { printf "%.1f", r / n }')"
        note "$key.$host.bytes" "$(awk -v b="$bytes" -v n="$players" 'BEGIN { printf "%.1f", b / n / 1e6 }')"
    done
    # Each object of each player delivered whole exactly once, from one host or the other.
    note "$key.twice" $((whole - players * objects))
    echo "   $key: $seconds s, $(grep -c . <(cat players/*.time | awk '$2 == 0')) of $players installed"
    rm -rf players
}

all_ways() { echo one; echo two; }
for ((rep = 1; rep <= reps; rep++)); do
    echo "== repetition $rep of $reps"
    for way in $(ways); do
        case $way in
        one) run one - --channel "https://127.0.0.1:$port_b/macos/" ;;
        two) run two fail --channel "https://127.0.0.1:$port_a/macos/" \
            --channel "https://127.0.0.1:$port_b/macos/" ;;
        esac
    done
done

values() { awk -v k="$1" '$1 == k { print $3 }' results; }
echo
echo "== $players players, a build of $build_bytes bytes in $objects objects, $reps repetitions; medians"
printf '%-34s %9s %9s %9s %9s %9s %9s %10s %10s %10s %10s\n' way "run s" "MB/s" \
    "player s" slowest installed proved "a req/pl" "a MB/pl" "b req/pl" "b MB/pl"
for way in one two; do
    name="one origin (b)"
    [[ $way == two ]] && name="a, failing halfway, then b"
    printf '%-34s %9s %9s %9s %9s %9s %9s %10s %10s %10s %10s\n' "$name" \
        "$(values $way | median 1)" "$(values $way.rate | median 0)" \
        "$(values $way.median | median 2)" "$(values $way.slowest | sort -g | tail -1)" \
        "$(values $way.ok | sort -g | head -1)/$players" "$(values $way.proved | sort -g | head -1)/$players" \
        "$(values $way.a.requests | median 1)" "$(values $way.a.bytes | median 1)" \
        "$(values $way.b.requests | median 1)" "$(values $way.b.bytes | median 1)"
done
echo "objects delivered whole more than once per player and object, over every run: $(
    values one.twice; values two.twice)" | tr '\n' ' '
echo
