#!/bin/bash
# WAN test bed: a fresh install over a link with a real round trip, against standard download
# tools fetching the same objects. Run by hand, as root:
#
#   bench/wan/wan_bench.sh [BUILD_DIR]        (default: build/default)
#
# The channel's server (nginx, TLS 1.3, HTTP/2 and HTTP/1.1) runs in one network namespace, the
# clients in another, joined by vde2's vde_switch (a hub on the server's tap device) and
# wirefilter (delay, bandwidth) on the client's tap; both forwarders run in a third namespace.
# Loss comes from nftables (numgen random) on the client's side. Only the namespaces' own
# addresses are used.
# For each link it prints the round trip, idle and under load, then times in ONE interleaved run
# (REPS rounds, default 3) velmora-update's fresh install, curl fetching every object one after
# another over one connection, curl --parallel --parallel-max 8 over HTTP/1.1 and over HTTP/2, and
# aria2c -j 8, with their medians and the project's ratio to the best parallel tool, paired per
# round. Links (LINKS, default all three): "40ms", "40ms-loss1" (1 % of the packets to the client
# dropped), "40ms-500mbit" (wirefilter's bandwidth at 500 Mbit/s). SIZE_MIB sets the bundle's size
# in MiB (default 410, in 261 objects); CONNECTIONS velmora-update's --connections, one run of it
# for each number given (default: one run with its own default; the first is the one compared);
# EXTRA more arguments to velmora-update (e.g. "--max-rate 5M"); MODELS connection models to time
# as well with wan_models on libcurl's multi interface, as CONNECTIONSxSTREAMS ("8x1": eight
# HTTP/1.1 connections; "1x8": one HTTP/2 connection with eight streams; "2x4": two HTTP/2
# connections with four streams each); RATE a --max-rate for one more velmora-update run per
# round ("limited", default 20M; empty skips it), whose rate is compared with the limit; BASELINE
# a build folder of another version, whose velmora-update ("velmora-old") runs in every round
# beside this one's.
#
# The two forwarders handle every frame in user space, one at a time, so what the line carries is
# set by their cost per frame, and frames stay at 1500 bytes (vde_switch holds no larger ones).
# Built as first, with bridges and veth pairs between the taps and the namespaces and the
# sockets' defaults, the line carried about 65 MB/s with eight connections, with one frame in ten
# dropped between the switch and the filter. So the taps are the namespaces' own interfaces (no
# bridge, no veth pair for a forwarder to run through), each queueing 10000 frames; the switch's
# datagram socket to the filter gets SNDBUF bytes (default 1 MiB, doubled by the kernel; 0 keeps
# the default of about 80 frames) through the preloaded sockbuf.c, and the queue behind it QLEN
# frames (default 1024, the kernel's is 10); with PIN=1 (the default) and 4 processors or more
# the forwarders run on the last two, and the namespaces' TCP work goes to the others (RPS). The
# eight-connection fetch that measures the round trip under load also prints the rate it reached.
# LANES (default 1) lays that many such lines side by side, each with its own switch, filter and
# pair of processors; both ends spread the connections over them by a hash of addresses and ports,
# as a provider's aggregated links do, so that one connection keeps to one lane. The capped line
# always has one lane, its cap being the whole line's.
# Needs nginx, curl, aria2, vde2, nftables, iproute2, iputils-ping, openssl, util-linux, a C
# compiler (cc) and about 2 GiB under /dev/shm. Everything it makes is removed at its end, also on
# failure or interrupt.
set -euo pipefail

source "$(dirname "$0")/../programs.sh" "$@"
models=$build/bin/wan_models
reps=${REPS:-3}
links=${LINKS:-"40ms 40ms-loss1 40ms-500mbit"}
size_mib=${SIZE_MIB:-410}
sndbuf=${SNDBUF:-1048576}
qlen=${QLEN:-1024}
pin=${PIN:-1}
lanes=${LANES:-1}
[[ $(id -u) -eq 0 ]] || { echo "run as root: it makes network namespaces" >&2; exit 2; }
for tool in "$update" "$publish" "$codesign" ${MODELS:+"$models"}; do
    [[ -x $tool ]] || { echo "missing $tool" >&2; exit 2; }
done
for program in nginx curl aria2c vde_switch wirefilter nft ip ping openssl cc taskset; do
    command -v "$program" >/dev/null || { echo "missing $program (apt-get install nginx-light curl aria2 vde2 nftables iproute2 iputils-ping gcc util-linux)" >&2; exit 2; }
done

tag=vw$$
srv=$tag-srv cli=$tag-cli mid=$tag-mid
server_ip=10.203.$((($$ % 200) + 1)).1
client_ip=${server_ip%.1}.2
port=8443
work=$(mktemp -d /dev/shm/velmora-wan.XXXXXX)
nginx_pid=

cleanup() {
    set +e
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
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

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== bundle: about $size_mib MiB: 8 MiB files and files of 420 KiB"
app=$work/Velmora.app
source "$here/bench/bundle.sh"
skeleton "$app"
large=$((size_mib * 320 / 410 / 8))
small=$(((size_mib * 1048576 - large * 8388608) / (420 * 1024)))
for ((i = 0; i < large; i++)); do keystream "l$i" 8388608 >"$app/Contents/Resources/large$i.dat"; done
for ((i = 0; i < small; i++)); do keystream "s$i" $((420 * 1024)) >"$app/Contents/Resources/small$i.dat"; done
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
# The forwarders' settings (see the header): each runs as "${forwarder[@]}" on its own processor.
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
mkdir -p temp
cat >nginx.conf <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    types { }
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen $server_ip:$port ssl http2;
        ssl_protocols TLSv1.3;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        location /macos/ { alias $work/channel/; }
    }
}
CONF
ip netns exec "$srv" nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!

base=https://$server_ip:$port/macos/
: >urls.txt
: >curl.cfg
for name in $(ls "$work/channel/objects"); do
    echo "${base}objects/$name" >>urls.txt
    printf 'url = "%sobjects/%s"\noutput = "/dev/null"\n' "$base" "$name" >>curl.cfg
done
if [[ ${ORDER:-} == manifest ]]; then
    python3 - "$work/channel/current.vlm" "$base" <<'PY' >urls.txt
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
body = json.loads(text[text.index("\n") + 1:])
seen = set()
for f in body["files"]:
    for c in f["chunks"]:
        if c not in seen:
            seen.add(c)
            print(sys.argv[2] + "objects/" + c)
PY
    : >curl.cfg
    while read -r url; do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>curl.cfg; done <urls.txt
    echo "   urls in manifest order: $(wc -l <urls.txt)"
fi
in_client() { ip netns exec "$cli" "$@"; }
ping_rtt() { in_client ping -q -c "$1" -i 0.2 "$server_ip" | awk -F/ '/^rtt/ { print $5 }'; }

old_update=
[[ -n ${BASELINE:-} ]] && old_update=$(cd "$BASELINE" && pwd)/bin/velmora-update
run_tool() {
    case $1 in
    velmora-old)
        rm -rf "$work/data"
        in_client "$old_update" --root "$work/data" --channel "$base" --key "$work/publisher.txt" \
            --ca "$work/ca.pem" --codesign "$codesign" ${EXTRA:-} \
            >/dev/null 2>"$work/velmora.err" || { cat "$work/velmora.err" >&2; return 1; } ;;
    velmora*)
        local connections=()
        [[ $1 == velmora-* ]] && connections=(--connections "${1#velmora-}")
        rm -rf "$work/data"
        in_client "$update" --root "$work/data" --channel "$base" --key "$work/publisher.txt" \
            --ca "$work/ca.pem" --codesign "$codesign" "${connections[@]}" ${EXTRA:-} \
            >/dev/null 2>"$work/velmora.err" || { cat "$work/velmora.err" >&2; return 1; } ;;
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
tools="$velmoras ${old_update:+velmora-old }sequential parallel-h1 parallel-h2 aria2 $(for m in ${MODELS:-}; do printf 'model-%s ' "$m"; done)${RATE:+ limited}"
for link in $links; do
    case $link in
    40ms) filter="-d 20" lost=0 used=$lanes ;;
    40ms-loss1) filter="-d 20" lost=1 used=$lanes ;;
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
        m=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/times" | median)
        printf '   %-12s %10.2f %7.1f\n' "$tool" "$m" "$(awk -v b="$bytes" -v s="$m" 'BEGIN { print b / s / 1e6 }')"
    done
    # Per round: the project against the best parallel tool of that round, and the sequential fetch.
    ratios=$(awk '{ t[$1, $2] = $3; rounds[$1] = 1 } END { for (r in rounds) { best = t[r, "parallel-h1"]; if (t[r, "parallel-h2"] < best) best = t[r, "parallel-h2"]; if (t[r, "aria2"] < best) best = t[r, "aria2"]; printf "%.3f %.3f\n", t[r, p] / best, t[r, "sequential"] / t[r, p] } }' p="$project" "$work/times")
    echo "   compared: $project"
    echo "   velmora-update / best parallel tool, per round: $(echo "$ratios" | awk '{ printf "%s ", $1 }')→ median $(echo "$ratios" | awk '{ print $1 }' | median)"
    echo "   sequential / velmora-update, per round:         $(echo "$ratios" | awk '{ printf "%s ", $2 }')→ median $(echo "$ratios" | awk '{ print $2 }' | median)"
    if [[ -n $old_update ]]; then
        olds=$(awk '{ t[$1, $2] = $3; rounds[$1] = 1 } END { for (r in rounds) printf "%.3f\n", t[r, p] / t[r, "velmora-old"] }' p="$project" "$work/times")
        echo "   this build / the baseline, per round:          $(echo "$olds" | awk '{ printf "%s ", $1 }')→ median $(echo "$olds" | median)"
    fi
    if [[ -n $RATE ]]; then
        limit=$(awk -v r="$RATE" 'BEGIN { n = r + 0; u = substr(r, length(r)); f = u == "K" || u == "k" ? 1024 : u == "M" || u == "m" ? 1048576 : u == "G" || u == "g" ? 1073741824 : 1; print n * f }')
        m=$(awk '$2 == "limited" { print $3 }' "$work/times" | median)
        # The whole run, manifest and validation included: the transfers alone run a little closer.
        echo "   --max-rate $RATE: $(awk -v b="$bytes" -v s="$m" -v l="$limit" 'BEGIN { printf "%.1f MB/s of a %.1f MB/s limit = %.3f", b / s / 1e6, l / 1e6, b / s / l }')"
    fi
    if [[ $link == *mbit ]]; then
        echo "   fraction of the 62.5 MB/s line: $(for tool in $tools; do m=$(awk -v t="$tool" '$2 == t { print $3 }' "$work/times" | median); printf '%s %.0f%%  ' "$tool" "$(awk -v b="$bytes" -v s="$m" 'BEGIN { print 100 * b / s / 62.5e6 }')"; done)"
    fi
done
