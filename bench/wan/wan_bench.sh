#!/bin/bash
# WAN test bed, run by hand as root: velmora-update's fresh install over a line with a real round
# trip, loss or a cap (network namespaces joined by vde2, nftables for the loss), timed in one
# interleaved run against curl, curl --parallel and aria2c fetching the same objects.
#
#   bench/wan/wan_bench.sh [BUILD_DIR]        (default: build/default)
#   LINKS=40ms REPS=5 BASELINE=../old/build/default bench/wan/wan_bench.sh
#
# Its settings, how the bed is built, what it needs and the figures it gave: bench/wan/README.md.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "wan_bench.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
models=$build/bin/wan_models
reps=${REPS:-3}
links=${LINKS:-"40ms 40ms-loss1 40ms-500mbit"}
size_mib=${SIZE_MIB:-410}
bundle=${BUNDLE:-chunks}
[[ $bundle == chunks || $bundle == game ]] || { echo "BUNDLE is chunks or game" >&2; exit 2; }
sndbuf=${SNDBUF:-1048576}
qlen=${QLEN:-1024}
pin=${PIN:-1}
lanes=${LANES:-1}
[[ $(id -u) -eq 0 ]] || { echo "run as root: it makes network namespaces" >&2; exit 2; }
built "$update" "$publish" "$codesign" ${MODELS:+"$models"}
installed "nginx-light curl aria2 vde2 nftables iproute2 iputils-ping gcc util-linux time" \
    /usr/sbin/nginx curl aria2c vde_switch wirefilter nft ip ping openssl cc taskset /usr/bin/time

tag=vw$$
srv=$tag-srv cli=$tag-cli mid=$tag-mid
server_ip=10.203.$((($$ % 200) + 1)).1
client_ip=${server_ip%.1}.2
port=8443
work=$(mktemp -d /dev/shm/velmora-wan.XXXXXX)

cleanup() {
    set +e
    stop_nginx
    stop_link
    for pidfile in "$work"/switch*.pid; do
        [[ -f $pidfile ]] || continue
        switch_pid=$(cat "$pidfile")
        kill "$switch_pid" 2>/dev/null
        for ((i = 0; i < 50; i++)); do [[ -d /proc/$switch_pid ]] || break; sleep 0.1; done
    done
    for ns in "$srv" "$cli" "$mid"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
stop_link() {
    for pgid in "$work"/filter*.pgid; do
        [[ -f $pgid ]] || continue
        kill -- -"$(cat "$pgid")" 2>/dev/null
        rm -f "$pgid"
    done
    # The taps they made go with them; wait for that, at most 5 s.
    for ((i = 0; i < 50; i++)); do
        ip -n "$cli" -br link show 2>/dev/null | grep -q '^tapb' || break
        sleep 0.1
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$work"

app=$work/Velmora.app
source "$here/bench/bundle.sh"
if [[ $bundle == game ]]; then
    echo "== bundle: a real game's data, Debian's supertuxkart-data"
    game_bundle "$app" "$work"
else
    echo "== bundle: about $size_mib MiB: 8 MiB files and files of 420 KiB"
    skeleton "$app"
    large=$((size_mib * 320 / 410 / 8))
    small=$(((size_mib * 1048576 - large * 8388608) / (420 * 1024)))
    for ((i = 0; i < large; i++)); do keystream "l$i" 8388608 >"$app/Contents/Resources/large$i.dat"; done
    for ((i = 0; i < small; i++)); do keystream "s$i" $((420 * 1024)) >"$app/Contents/Resources/small$i.dat"; done
fi
"$publish" keygen "$work/publisher.pem" >/dev/null
"$publish" pubkey "$work/publisher.pem" >"$work/publisher.txt"
"$publish" build --key "$work/publisher.pem" --build 1 "$app" "$work/channel" >/dev/null 2>&1
rm -rf "$app"
objects=$(ls "$work/channel/objects" | wc -l)
bytes=$(du -sb "$work/channel/objects" | cut -f1)
echo "   $objects objects, $bytes bytes"

echo "== certificates for $server_ip"
"$here/scripts/tls.sh" "$PWD" 2 "$server_ip"

echo "== namespaces $srv, $cli and the link's forwarders in $mid"
for ns in "$srv" "$cli" "$mid"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
# The forwarders' settings (SNDBUF, QLEN, PIN and LANES, in README.md): each runs as
# "${forwarder[@]}" on its own processor.
forwarder=() rps=0 pins=0
if ((sndbuf > 0)); then
    cc -O2 -shared -fPIC -o "$work/sockbuf.so" "$here/bench/wan/sockbuf.c" -ldl
    forwarder=(env "LD_PRELOAD=$work/sockbuf.so" "VELMORA_BED_SNDBUF=$sndbuf")
fi
ip netns exec "$mid" sysctl -q -w net.unix.max_dgram_qlen="$qlen"
cpus=$(nproc)
if [[ $pin == 1 ]] && ((cpus >= 2 * lanes + 2)); then
    pins=1
    rps=$(printf '%x' $(((1 << (cpus - 2 * lanes)) - 1)))
fi
# pinned LANE KIND: the command prefix that runs lane LANE's forwarder KIND (0 the switch, 1 the
# filter) on its processor, counted down from the last.
pinned() { ((pins)) && echo "taskset -c $((cpus - 2 * $1 + 1 - $2))"; true; }
# The tap that each forwarder makes in $mid moves to its end's namespace, the switches' to the
# server's and the filters' to the client's, with fixed hardware addresses, so that the static
# neighbours stay right for a restarted filter's new tap. Both ends spread their connections over
# the lanes by a hash of addresses and ports.
for ns in "$srv" "$cli"; do ip netns exec "$ns" sysctl -q -w net.ipv4.fib_multipath_hash_policy=1; done
mac() { printf '02:76:65:6c:%02x:%02x' "$1" "$2"; } # mac END LANE (END 1 the server, 2 the client)
to_end() { # to_end TAP NAMESPACE ADDRESS MAC PEER_ADDRESS PEER_MAC
    for ((i = 0; i < 50; i++)); do ip -n "$mid" link show "$1" >/dev/null 2>&1 && break; sleep 0.1; done
    ip -n "$mid" link set "$1" netns "$2"
    ip -n "$2" link set "$1" address "$4" txqueuelen 10000
    ip -n "$2" addr add "$3/32" dev "$1"
    ip -n "$2" link set "$1" up
    # Static neighbours: nothing on the link waits for address resolution through the delay.
    ip -n "$2" neigh replace "$5" lladdr "$6" dev "$1" nud permanent
    ip netns exec "$2" sh -c "echo $rps >/sys/class/net/$1/queues/rx-0/rps_cpus"
}
for ((lane = 1; lane <= lanes; lane++)); do
    ip netns exec "$mid" "${forwarder[@]}" $(pinned $lane 0) vde_switch --daemon --hub --tap tapa$lane \
        --sock "$work/switch$lane" --pidfile "$work/switch$lane.pid" </dev/null >"$work/switch$lane.log" 2>&1
    to_end tapa$lane "$srv" "$server_ip" "$(mac 1 $lane)" "$client_ip" "$(mac 2 $lane)"
done

# start_link LANES OPTIONS...: starts a wirefilter with the options between each of the first
# LANES switches and its client tap (never through dpipe), and routes the two ends over them.
start_link() {
    local used=$1 lane routes=() back=()
    shift
    for ((lane = 1; lane <= used; lane++)); do
        ip netns exec "$mid" setsid -f sh -c "echo \$\$ >'$work/filter$lane.pgid'; sleep infinity | ${forwarder[*]} $(pinned $lane 1) wirefilter -v '$work/switch$lane:tap://tapb$lane' $*" \
            </dev/null >"$work/filter$lane.log" 2>&1
        to_end tapb$lane "$cli" "$client_ip" "$(mac 2 $lane)" "$server_ip" "$(mac 1 $lane)"
        routes+=(nexthop dev tapa$lane) back+=(nexthop dev tapb$lane)
        # Each lane on its own first, both ways.
        ip -n "$srv" route replace "$client_ip/32" dev tapa$lane
        ip -n "$cli" route replace "$server_ip/32" dev tapb$lane
        for ((i = 0; i < 50; i++)); do
            ip netns exec "$cli" ping -c 1 -W 1 "$server_ip" >/dev/null 2>&1 && break
        done
        ((i < 50)) || { echo "lane $lane of the link does not carry packets" >&2; return 1; }
    done
    ip -n "$srv" route replace "$client_ip/32" "${routes[@]}"
    ip -n "$cli" route replace "$server_ip/32" "${back[@]}"
}
loss() {
    ip netns exec "$cli" nft -f - <<NFT
table inet velmora_loss {
    chain input { type filter hook input priority 0; policy accept; ip saddr $server_ip numgen random mod 100 < $1 drop; }
}
NFT
}
no_loss() { ip netns exec "$cli" nft delete table inet velmora_loss 2>/dev/null || true; }

echo "== nginx in $srv: TLS 1.3, HTTP/2"
start_nginx "$work" "$server_ip:$port ssl http2" ip netns exec "$srv" <<CONF
ssl_protocols TLSv1.3;
${KEEPALIVE:+keepalive_requests $KEEPALIVE;}
location /macos/ { alias $work/channel/; }
CONF

base=https://$server_ip:$port/macos/
: >urls.txt
: >curl.cfg
for name in $(ls "$work/channel/objects"); do
    echo "${base}objects/$name" >>urls.txt
    printf 'url = "%sobjects/%s"\noutput = "/dev/null"\n' "$base" "$name" >>curl.cfg
done
in_client() { ip netns exec "$cli" "$@"; }
ping_rtt() { in_client ping -q -c "$1" -i 0.2 "$server_ip" | awk -F/ '/^rtt/ { print $5 }'; }

old_update=
[[ -n ${BASELINE:-} ]] && old_update=$(cd "$BASELINE" && pwd)/bin/velmora-update
run_tool() {
    case $1 in
    velmora-old)
        rm -rf "$work/data"
        in_client /usr/bin/time -f %M -o "$work/rss.last" "$old_update" --root "$work/data" \
            --channel "$base" --key "$work/publisher.txt" --ca "$work/ca.pem" \
            --codesign "$codesign" ${EXTRA:-} \
            >/dev/null 2>"$work/velmora.err" || { cat "$work/velmora.err" >&2; return 1; }
        echo "$1 $(tail -1 "$work/rss.last")" >>"$work/rss" ;;
    velmora*)
        local connections=()
        [[ $1 == velmora-* ]] && connections=(--connections "${1#velmora-}")
        rm -rf "$work/data"
        in_client /usr/bin/time -f %M -o "$work/rss.last" ${WRAP:-} "$update" --root "$work/data" \
            --channel "$base" --key "$work/publisher.txt" --ca "$work/ca.pem" \
            --codesign "$codesign" "${connections[@]}" ${EXTRA:-} \
            >/dev/null 2>"$work/velmora.err" || { cat "$work/velmora.err" >&2; return 1; }
        echo "$1 $(tail -1 "$work/rss.last")" >>"$work/rss" ;;
    sequential) in_client curl -sSf --cacert ca.pem -K curl.cfg ;;
    parallel-h1) in_client curl -sSf --no-progress-meter --cacert ca.pem --http1.1 --parallel --parallel-max 8 -K curl.cfg ;;
    parallel-h2) in_client curl -sSf --no-progress-meter --cacert ca.pem --http2 --parallel --parallel-max 8 -K curl.cfg ;;
    limited)
        rm -rf "$work/data"
        in_client "$update" --root "$work/data" --channel "$base" --key "$work/publisher.txt" \
            --ca "$work/ca.pem" --codesign "$codesign" --max-rate "$RATE" \
            >/dev/null 2>"$work/velmora.err" || { cat "$work/velmora.err" >&2; return 1; } ;;
    model-*)
        local shape=${1#model-}
        in_client "$models" "${shape%x*}" "${shape#*x}" ca.pem urls.txt ;;
    aria2)
        rm -rf "$work/aria2"
        in_client aria2c -q -j 8 --ca-certificate=ca.pem --file-allocation=none \
            --allow-overwrite=true --auto-file-renaming=false -d "$work/aria2" -i urls.txt
        rm -rf "$work/aria2" ;;
    esac
}

velmoras=velmora
[[ -n ${CONNECTIONS:-} ]] && velmoras=$(for n in $CONNECTIONS; do printf 'velmora-%s ' "$n"; done)
project=${velmoras%% *}
RATE=${RATE-20M}
sequential=sequential
[[ ${SEQUENTIAL:-1} == 0 ]] && sequential=
tools="$velmoras ${old_update:+velmora-old }$sequential parallel-h1 parallel-h2 aria2 $(for m in ${MODELS:-}; do printf 'model-%s ' "$m"; done)${RATE:+ limited}"
tools=${TOOLS:-$tools}
for link in $links; do
    case $link in
    40ms) filter="-d 20" lost=0 used=$lanes ;;
    40ms-loss1) filter="-d 20" lost=1 used=$lanes ;;
    150ms) filter="-d 75" lost=0 used=$lanes ;;
    # The cap is the whole line's: one lane. Its queue holds what is in flight over the 20 ms and
    # 10 ms more at the line's rate (wirefilter counts both); beyond that, frames are dropped, as
    # a router's full buffer does, and the round trip under load stays within about 50 ms.
    40ms-500mbit) filter="-d 20 -b 62500000 -c 1875000" lost=0 used=1 ;;
    *) echo "unknown link $link" >&2; exit 2 ;;
    esac
    echo
    echo "== link $link (wirefilter $filter, loss $lost %, $used lane(s))"
    stop_link
    no_loss
    start_link "$used" "$filter"
    [[ $lost -gt 0 ]] && loss "$lost"
    idle=$(ping_rtt 10)
    # The round trip under load: pings during a parallel fetch.
    { sleep 1; ping_rtt 15 >"$work/loaded.rtt"; } &
    pinger=$!
    start=$(now)
    run_tool parallel-h1 >/dev/null
    carried=$(awk -v b="$bytes" -v s="$(elapsed "$start" "$(now)")" 'BEGIN { printf "%.1f", b / s / 1e6 }')
    wait "$pinger"
    echo "   round trip: idle $idle ms, under load $(cat "$work/loaded.rtt") ms; 8 connections carried $carried MB/s"
    : >"$work/times"
    : >"$work/rss"
    for ((round = 1; round <= reps; round++)); do
        for tool in $tools; do
            start=$(now)
            run_tool "$tool"
            seconds=$(elapsed "$start" "$(now)")
            echo "$round $tool $seconds" >>"$work/times"
            printf '   round %d  %-12s %7.2f s\n' "$round" "$tool" "$seconds"
        done
    done
    echo "   tool           median s    MB/s   (MB = 10^6 bytes of objects)"
    for tool in $tools; do
        m=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/times" | median 3)
        printf '   %-12s %10.2f %7.1f\n' "$tool" "$m" "$(awk -v b="$bytes" -v s="$m" 'BEGIN { print b / s / 1e6 }')"
    done
    for tool in $velmoras ${old_update:+velmora-old}; do
        echo "   $tool peak RSS, median: $(awk -v t="$tool" '$1 == t { print $2 / 1024 }' "$work/rss" | median 1) MiB"
    done
    # Per round: the project against the best parallel tool of that round, and the sequential fetch.
    ratios=$(awk '{ t[$1, $2] = $3; rounds[$1] = 1 } END { for (r in rounds) { best = t[r, "parallel-h1"]; if (t[r, "parallel-h2"] < best) best = t[r, "parallel-h2"]; if (t[r, "aria2"] < best) best = t[r, "aria2"]; printf "%.3f %.3f\n", (best > 0 ? t[r, p] / best : 0), t[r, "sequential"] / t[r, p] } }' p="$project" "$work/times")
    echo "   compared: $project"
    echo "   velmora-update / best parallel tool, per round: $(echo "$ratios" | awk '{ printf "%s ", $1 }')→ median $(echo "$ratios" | awk '{ print $1 }' | median 3)"
    [[ -n $sequential ]] &&
        echo "   sequential / velmora-update, per round:         $(echo "$ratios" | awk '{ printf "%s ", $2 }')→ median $(echo "$ratios" | awk '{ print $2 }' | median 3)"
    if [[ -n $old_update ]]; then
        olds=$(awk '{ t[$1, $2] = $3; rounds[$1] = 1 } END { for (r in rounds) printf "%.3f\n", t[r, p] / t[r, "velmora-old"] }' p="$project" "$work/times")
        echo "   this build / the baseline, per round:          $(echo "$olds" | awk '{ printf "%s ", $1 }')→ median $(echo "$olds" | median 3)"
    fi
    if [[ -n $RATE ]]; then
        limit=$(awk -v r="$RATE" 'BEGIN { n = r + 0; u = substr(r, length(r)); f = u == "K" || u == "k" ? 1024 : u == "M" || u == "m" ? 1048576 : u == "G" || u == "g" ? 1073741824 : 1; print n * f }')
        m=$(awk '$2 == "limited" { print $3 }' "$work/times" | median 3)
        # The whole run, manifest and validation included: the transfers alone run a little closer.
        echo "   --max-rate $RATE: $(awk -v b="$bytes" -v s="$m" -v l="$limit" 'BEGIN { printf "%.1f MB/s of a %.1f MB/s limit = %.3f", b / s / 1e6, l / 1e6, b / s / l }')"
    fi
    if [[ $link == *mbit ]]; then
        echo "   fraction of the 62.5 MB/s line: $(for tool in $tools; do m=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/times" | median 3); printf '%s %.0f%%  ' "$tool" "$(awk -v b="$bytes" -v s="$m" 'BEGIN { print 100 * b / s / 62.5e6 }')"; done)"
    fi
done
