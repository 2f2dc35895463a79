#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate signed by it, for a local HTTPS channel:
#   scripts/tls.sh FOLDER [DAYS [ADDRESS [KEY [DIGEST]]]]
# writes FOLDER/ca.pem, ca.key, server.pem and server.key (P-256 keys, valid DAYS days, 2 when
# not given, for the IP ADDRESS, 127.0.0.1 when not given; the private keys 0600). Used by
# run.sh's demo, the tests' nginx and the benchmarks. KEY and DIGEST are for the tests of what a
# client refuses: the server's key, "ec" (P-256, when not given) or "rsa:BITS", and the digest
# the CA signs the server's certificate with, sha256 when not given.
set -euo pipefail
case "${1:-}" in
--help | -h | "")
    source "$(dirname "$0")/help.sh"
    velmora_help "$0"
    [ -n "${1:-}" ]
    exit
    ;;
esac
folder=$1
days=${2:-2}
address=${3:-127.0.0.1}
key=${4:-ec}
digest=${5:-sha256}
case "$key" in
ec) server_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
rsa:[1-9]*) server_key=(-newkey "$key") ;;
*)
    echo "tls.sh: KEY must be ec or rsa:BITS, not '$key'" >&2
    exit 2
    ;;
esac
mkdir -p "$folder"
cd "$folder"
(
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout ca.key -out ca.pem -days "$days" -subj "/CN=Velmora local CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req "${server_key[@]}" -nodes -keyout server.key -out server.csr -subj "/CN=$address"
) 2>openssl.log
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:$address" >server.ext
openssl x509 -req -"$digest" -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days "$days" -extfile server.ext 2>>openssl.log
chmod 0644 ca.pem server.pem
