#!/usr/bin/env bash
# The machine API's "about" request: the whole program against nginx answering the same
# bytes, with wrk, all inside one fresh network namespace with only loopback up, because
# the program broadcasts its LAN announcement and that must never leave this machine.
#   usage: bench/machine_api.sh BUILD_DIR SECONDS [ROUNDS]
# Prints one line per server: "NAME rps X errors N non2xx N" (the median round's rate,
# errors and non-2xx replies summed over the rounds).
set -euo pipefail
if [ "${RLV_BENCH_NAMESPACE:-}" != 1 ]; then
  RLV_BENCH_NAMESPACE=1 exec unshare -n -- "$0" "$@"
fi
ip link set lo up

build=$(cd "$1" && pwd)
seconds=$2
rounds=${3:-3}
server_cpus=0,1
wrk_cpus=2-5
connections=50
api_port=9355  # the program's default machine_port
nginx_port=18080
path=/api/v1/json/machine/about
prog=$build/inst/bin/rlv26
work=$(mktemp -d)
pgids=()

stop_all() {
  for g in "${pgids[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for g in "${pgids[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT

wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Each server gets a process group of its own (setsid), so that it, its workers and the
# program's back-end processes end together.
mkdir -p "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" LANG=C \
    QT_QPA_PLATFORM=offscreen setsid taskset -c "$server_cpus" "$prog" --inst "$build/inst" \
    > "$work/rlv26.log" 2>&1 &
pgids+=($!)
wait_port "$api_port"
curl -s -o "$work/about.body" -D "$work/about.head" "http://127.0.0.1:$api_port$path"
content_type=$(tr -d '\r' < "$work/about.head" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')

mkdir -p "$work/nginx"
python3 - "$work/nginx" "$nginx_port" "$path" "$content_type" "$work/about.body" <<'EOF'
import sys
prefix, port, path, ctype, body_file = sys.argv[1:]
body = open(body_file).read()
body = body.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
with open(prefix + "/nginx.conf", "w") as f:
    f.write("""
worker_processes 2;
daemon off;
pid %(p)s/nginx.pid;
error_log %(p)s/error.log error;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile off;
    keepalive_requests 1000000;
    client_body_temp_path %(p)s/body;
    proxy_temp_path %(p)s/proxy;
    fastcgi_temp_path %(p)s/fcgi;
    uwsgi_temp_path %(p)s/uwsgi;
    scgi_temp_path %(p)s/scgi;
    server {
        listen 127.0.0.1:%(port)s;
        location = %(path)s { default_type "%(ctype)s"; return 200 "%(body)s"; }
    }
}
""" % {"p": prefix, "port": port, "path": path, "ctype": ctype, "body": body})
EOF
setsid taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    > /dev/null 2>&1 &
pgids+=($!)
wait_port "$nginx_port"

measure() {
  local name=$1 port=$2 out rates=() errors=0 non2xx=0
  for _ in $(seq "$rounds"); do
    out=$(taskset -c "$wrk_cpus" wrk -t4 -c"$connections" -d"${seconds}s" --timeout 10s \
          "http://127.0.0.1:$port$path")
    rates+=("$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<< "$out")")
    local sum count
    sum=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1+\2+\3+\4/p' <<< "$out")
    count=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' <<< "$out")
    errors=$((errors + ${sum:-0}))
    non2xx=$((non2xx + ${count:-0}))
  done
  median=$(printf '%s\n' "${rates[@]}" | sort -g | sed -n "$(( (rounds + 1) / 2 ))p")
  echo "$name rps $median errors $errors non2xx $non2xx"
}

measure rlv26 "$api_port"
measure nginx "$nginx_port"
