#!/bin/sh
# Two instances of build/httpd behind HAProxy, as examples/haproxy.cfg sets
# them up, on free loopback ports: a run of requests through the proxy, one
# instance stopped with SIGTERM in the middle of it, and not one request may
# fail. The stopped instance finishes what it serves, logs its stop banner and
# exits with 0; the proxy sends the rest to the other one.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
REQUESTS=${REQUESTS:-300}

sh scripts/install-deps.sh haproxy
[ -x "$BUILD_DIR/httpd" ] || make build BUILD_DIR="$BUILD_DIR"
httpd="$(pwd)/$BUILD_DIR/httpd"

work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    # Each has ended before its directory goes.
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    perl -MIO::Socket::INET -e \
        'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}
front=$(free_port)

# Waits, at most 5 s, until something answers on the port.
wait_port() {
    tries=0
    until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/index.html"; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || { echo "haproxy-test: nothing answers on port $1" >&2; exit 1; }
        sleep 0.1
    done
}

config=$(cat examples/haproxy.cfg)
config=$(printf '%s\n' "$config" | sed "s/bind :8080/bind 127.0.0.1:$front/")
for n in 1 2; do
    port=$(free_port)
    dir="$work/instance$n"
    mkdir -p "$dir/htdocs"
    printf '<p>served</p>\n' >"$dir/htdocs/index.html"
    printf '[WWW]\nWEBROOT=htdocs\nWEBCGI=htdocs\n[SERVER]\nHTTPPORT=%s\nLOGSWITCH=10\n' \
        "$port" >"$dir/vostrel.ini"
    (cd "$dir" && exec "$httpd" </dev/null >console 2>&1) &
    eval "pid$n=$!"
    pids="$pids $!"
    wait_port "$port"
    config=$(printf '%s\n' "$config" | sed "s/127.0.0.1:808$n\$/127.0.0.1:$port/")
done
printf '%s\n' "$config" >"$work/haproxy.cfg"
haproxy -q -db -f "$work/haproxy.cfg" &
pids="$pids $!"
wait_port "$front"

failed=0
i=0
while [ "$i" -lt "$REQUESTS" ]; do
    i=$((i + 1))
    if [ "$i" -eq $((REQUESTS / 3)) ]; then
        kill -TERM "$pid1"
    fi
    reply=$(curl -s --max-time 5 "http://127.0.0.1:$front/index.html" || true)
    if [ "$reply" != "<p>served</p>" ]; then
        failed=$((failed + 1))
        echo "haproxy-test: request $i got: $reply" >&2
    fi
done

status=0
wait "$pid1" || status=$?
[ "$status" -eq 0 ] || { echo "haproxy-test: the stopped instance exited with $status" >&2; exit 1; }
tail -c 64 "$work/instance1/httpd.log" | LC_ALL=C grep -q "$(printf '\217\111\227\271')" ||
    { echo "haproxy-test: the stopped instance's log does not end with its stop banner" >&2; exit 1; }
served1=$(grep -c 'GET htdocs/index.html' "$work/instance1/httpd.log" || true)
served2=$(grep -c 'GET htdocs/index.html' "$work/instance2/httpd.log" || true)
[ "$failed" -eq 0 ] || { echo "haproxy-test: $failed of $REQUESTS requests failed" >&2; exit 1; }
echo "haproxy-test: $REQUESTS requests, none failed; instance one logged $served1 and two $served2 (health checks included)"
