#!/usr/bin/env bash
# Instructions per forwarded request under callgrind, the figure that does not move with
# the machine's noise:
#   bench/callgrind.sh BINARY [small|post]
# Runs the gateway twice under callgrind (N1 and N2 requests, 200 and 600 by default) in
# front of an nginx upstream and prints (total2 - total1) / (N2 - N1). GATEWAY_ENV adds
# variables to the gateway's environment (GATEWAY_ENV="GATEWAY_ADMIN_PORT=29111" counts
# with the admin port open); CPU pins it (0).
set -euo pipefail
bin="$1"; case_="${2:-small}"; n1=${N1:-200}; n2=${N2:-600}
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d); cd "$work"
trap 'rm -rf "$work"' EXIT
up=$((20000 + RANDOM % 5000)); gw=$((26000 + RANDOM % 5000))
mkdir -p ng/logs
cat > ng/nginx.conf <<NG
daemon off; worker_processes 1; error_log stderr; pid $work/ng/nginx.pid;
events {}
http { access_log off; client_body_buffer_size 32k;
  server { listen 127.0.0.1:$up; location /small { return 200 "ok"; } location /post { return 200 "ok"; } } }
NG
nginx -p "$work/ng" -c "$work/ng/nginx.conf" 2>/dev/null & ngpid=$!
run() {
  local n=$1
  # shellcheck disable=SC2086
  env GATEWAY_MODE=release ${GATEWAY_ENV:-} taskset -c "${CPU:-0}" valgrind --tool=callgrind \
    --callgrind-out-file="$work/cg.$n" "$bin" -port $gw >"$work/out.$n" 2>"$work/err.$n" & local vp=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$gw/quorvel/health" && break; sleep 0.2; done
  curl -s -o /dev/null -X POST -d "{\"module_name\":\"m\",\"port\":\"$up\"}" "http://127.0.0.1:$gw/quorvel/registry"
  if [ "$case_" = post ]; then
    python3 "$here/callgrind_client.py" $gw /m/post "$n" post
  else
    python3 "$here/callgrind_client.py" $gw /m/small "$n"
  fi
  kill -TERM $vp; wait $vp || true
  grep -h "^summary:\|^totals:" "$work/cg.$n" | head -1 | awk '{print $2}'
}
a=$(run $n1); b=$(run $n2)
kill $ngpid; wait $ngpid 2>/dev/null || true
echo "$case_: $(( (b - a) / (n2 - n1) )) instructions per request (runs: $a, $b)"
