# What the benchmark scripts share; sourced after the script has answered --help, with the
# script's arguments: BUILD_DIR (build/default when not given).

# The checkout, the build folder and the programs it times.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
update=$build/bin/velmora-update
publish=$build/bin/velmora-publish
codesign=$build/bin/velmora-codesign

# The other build's velmora-update that BASELINE= names (its build folder), or nothing; and the
# taskset that CPUS= asks for, as a command prefix ("${pin[@]}"), or nothing.
baseline=
if [[ -n ${BASELINE:-} ]]; then
    baseline=$(cd "$BASELINE" && pwd)/bin/velmora-update
    [[ -x $baseline ]] || { echo "missing $baseline" >&2; exit 2; }
fi
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")

# built PROGRAM...: exits 2 unless every PROGRAM of the build folder is there, naming the first one
# missing and the targets that build the missing ones.
built() {
    local program missing=() first=
    for program; do
        [[ -x $program ]] && continue
        first=${first:-$program}
        missing+=("$(basename "$program")")
    done
    [[ -z $first ]] || { echo "missing $first: build ${missing[*]}" >&2; exit 2; }
}

# installed PACKAGES PROGRAM...: exits 2 unless every PROGRAM (a name on the PATH, or a path) is
# installed, naming the first one missing and the Debian PACKAGES that hold them all.
installed() {
    local packages=$1 program
    shift
    for program; do
        command -v "$program" >/dev/null ||
            { echo "missing $program (apt-get install $packages)" >&2; exit 2; }
    done
}

# now: the wall clock in seconds, to the microsecond; elapsed START END: the seconds between two of
# them, to the millisecond.
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# median DECIMALS: the median of the numbers on standard input (one a line), with DECIMALS digits
# after the point; "-" when there are none.
median() {
    sort -g | awk -v d="$1" '{ v[NR] = $1 } END {
        if (!NR) { print "-"; exit }
        printf "%." d "f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# free_port PORT: the first port from PORT up that nothing on 127.0.0.1 listens on.
free_port() {
    local port=$1
    while (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; do
        port=$((port + 1))
    done
    echo "$port"
}

# start_nginx FOLDER LISTEN [PREFIX...]: nginx in the background, its pid in nginx_pid, serving
# over TLS with FOLDER's server.pem and server.key (scripts/tls.sh makes them). LISTEN is its
# listen directive ("127.0.0.1:18443 ssl http2"); the server block's own lines (locations,
# access_log, with the log format "bench": URI, status, body bytes sent) come on standard input.
# Its configuration, logs and temporary files stay in FOLDER. PREFIX runs it (ip netns exec NS).
# NGINX_CONNECTIONS (default 1024): its worker_connections, for a benchmark of many clients.
# Returns once it answers on LISTEN's address and port, from where it runs; fails after 10 s.
start_nginx() {
    local folder=$1 listen=$2
    shift 2
    local at=${listen%% *}
    mkdir -p "$folder/temp"
    cat >"$folder/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $folder/nginx.pid;
error_log $folder/error.log warn;
events { worker_connections ${NGINX_CONNECTIONS:-1024}; }
http {
    log_format bench '\$request_uri \$status \$body_bytes_sent';
    access_log off;
    client_body_temp_path $folder/temp/body;
    proxy_temp_path $folder/temp/proxy;
    fastcgi_temp_path $folder/temp/fastcgi;
    uwsgi_temp_path $folder/temp/uwsgi;
    scgi_temp_path $folder/temp/scgi;
    types { }
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen $listen;
        ssl_certificate $folder/server.pem;
        ssl_certificate_key $folder/server.key;
$(sed 's/^/        /')
    }
}
CONF
    "$@" /usr/sbin/nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log" &
    nginx_pid=$!
    local i
    for ((i = 0; i < 500; i++)); do
        "$@" bash -c "exec 3<>/dev/tcp/${at%:*}/${at##*:}" 2>/dev/null && return
        sleep 0.02
    done
    echo "nginx does not answer on $at; see $folder/error.log" >&2
    return 1
}

# stop_nginx: ends the nginx that start_nginx started, if any.
stop_nginx() {
    [[ -n ${nginx_pid:-} ]] || return 0
    kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
}

# ways: the ways of all_ways (a function of the script's that prints them, one a line) in the
# order of repetition rep (1 first): turned by one place in each repetition, so that each way runs
# first equally often over a multiple of the ways' count. program WAY: the velmora-update of the
# way, the baseline's for "old".
ways() {
    local list i
    mapfile -t list < <(all_ways)
    local n=${#list[@]} shift=$(((${rep:-1} - 1) % ${#list[@]}))
    for ((i = 0; i < n; i++)); do echo "${list[(i + shift) % n]}"; done
}
program() { [[ $1 == old ]] && echo "$baseline" || echo "$update"; }
