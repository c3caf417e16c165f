#!/usr/bin/env bash
# Instructions per request under callgrind, the figure that does not move with the noise
# of a shared machine: what decides between two versions of the hot path.
#
#   bench/instructions.sh                                 every case, build-bench's binary
#   CASES="small post ws" N1=100 N2=300 bench/instructions.sh
#   CASES=small PHASES=1 bench/instructions.sh            and where a small GET's go
#   GATEWAY_BIN=/path/to/route-gateway bench/instructions.sh
#
# One gateway runs under `valgrind --tool=callgrind`, pinned to one CPU (so it runs one
# event loop), as users run it (GATEWAY_MODE=release, logs/route.log on), in front of an
# nginx upstream (module m, one worker) and `ws_load echo-server` (module ws). For each
# case a keep-alive client (bench/keepalive_client.py, one connection, closed in order)
# sends WARMUP requests; then the counters are zeroed, a new connection carries N1
# requests and the counters are dumped (I1); the same again with N2 (I2). (I2 - I1) /
# (N2 - N1) is one request's cost: start-up, warm-up, the other cases and each
# connection's own set-up and close (a session's upgrade and closing handshake) cancel out.
#
# Cases (CASES, by default all):
#   small       GET /m/small: a forwarded small GET (2-byte answer, a new upstream
#               connection per request)
#   post        POST /m/post with a 16 KiB body
#   ws          one session through /ws/echo, 16-byte text messages, each echoed before the
#               next: the figure is per message and direction (half a round trip)
#   api         GET /api/small to the back end, carrying the Cookie line of one stored
#               cookie (set beforehand by /api/setcookie)
#   samecookie  GET /api/samecookie, whose answer sets the same cookie again: the capture
#               of an unchanged cookie
#
# PHASES=1 also prints where a request's instructions go (bench/callgrind_phases.py on the
# two dumps): self cost by kind, and the inclusive cost of the gateway's own functions and
# coroutines (PHASE_LINES of them).
#
# Environment (defaults in brackets): CASES [small post ws api samecookie], N1 [200],
# N2 [600], WARMUP [50], CPU [the last CPU of this script's affinity], PHASES [0],
# PHASE_LINES [40], GATEWAY_BIN [build-bench/route-gateway, built incrementally],
# WS_LOAD_BIN [build-bench/ws_load], BENCH_NO_BUILD [0], BENCH_KEEP [0] (keeps the temp
# directory with the dumps, for callgrind_annotate), ADMIN_PORT [0] (1: the gateway runs
# with its admin port open, on a free port, which counts every exchange by route).
# Output: a line naming the binary and the CPU, then one line per case:
#   CASE INSTRUCTIONS "instructions per request|message each way" (I1, I2)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

all_cases="small post ws api samecookie"
cases="${CASES:-$all_cases}"
n1="${N1:-200}"
n2="${N2:-600}"
warmup="${WARMUP:-50}"
cpu="${CPU:-$(usable_cpus | tail -1)}"
phases="${PHASES:-0}"
phase_lines="${PHASE_LINES:-40}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
load_bin="${WS_LOAD_BIN:-$root/$build_dir/ws_load}"
client="$root/bench/keepalive_client.py"
start_timeout_s=60

for c in $cases; do
  [[ " $all_cases " == *" $c "* ]] || die "unknown case '$c' in CASES ($all_cases)"
done
if ! [[ "$n1" =~ ^[1-9][0-9]*$ && "$n2" =~ ^[1-9][0-9]*$ && "$warmup" =~ ^[0-9]+$ ]] || (( n2 <= n1 )); then
  die "N1, N2 and WARMUP must be whole numbers, N1 > 0 and N2 > N1"
fi
if ! [[ "$cpu" =~ ^[0-9]+$ ]] || ! usable_cpus | grep -qx "$cpu"; then
  die "CPU=$cpu is not a CPU of this script's affinity"
fi

require_tools valgrind callgrind_control callgrind_annotate nginx curl python3 taskset
build_gateway "$build_dir"
[ -n "${WS_LOAD_BIN:-}" ] || build_targets "$build_dir" ws_load
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"
[ -x "$load_bin" ] || die "no ws_load binary at $load_bin"
gateway_bin="$(realpath "$gateway_bin")"

work="$(mktemp -d /tmp/bench-instructions.XXXXXX)"
install_cleanup

upstream_port="$(free_port)"
udir="$work/upstream"
write_upstream "$udir" 1 "$upstream_port" <<'EOF'
    location = /api/small { return 200 "ok"; }
    location = /api/setcookie { add_header Set-Cookie "sid=fixed; Path=/"; return 200 "ok"; }
    location = /api/samecookie { add_header Set-Cookie "sid=fixed; Path=/"; return 200 "ok"; }
EOF
start_nginx upstream "$udir" "http://127.0.0.1:$upstream_port/small"
ws_port="$(free_port)"
start_ws_echo "$load_bin" "$ws_port" "$work/ws-echo.log"

gateway_port="$(free_port)"
gdir="$work/gateway"
gateway_launcher=(valgrind --tool=callgrind "--callgrind-out-file=$gdir/callgrind.out")
if [ "${ADMIN_PORT:-0}" = 1 ]; then
  gateway_launcher=(env "GATEWAY_ADMIN_PORT=$(free_port)" "${gateway_launcher[@]}")
fi
run_cpus="$cpu" start_gateway "$gateway_bin" release "$gateway_port" "$gdir" \
  -remoteHost "127.0.0.1:$upstream_port"
gateway_pid="$started_pid"
register_module "$gateway_port" m "$upstream_port"
register_module "$gateway_port" ws "$ws_port"
curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$gateway_port/api/setcookie" ||
  die "GET /api/setcookie failed"

# send CASE N: one keep-alive connection carrying N requests (messages) of CASE.
send() {
  local mode path
  case "$1" in
    small) mode=get path=/m/small ;;
    post) mode=post path=/m/post ;;
    ws) mode=ws path=/ws/echo ;;
    api) mode=get path=/api/small ;;
    samecookie) mode=get path=/api/samecookie ;;
  esac
  python3 "$client" "$gateway_port" "$mode" "$path" "$2" || die "the client failed on $2 requests of case $1"
}

# count CASE N: zeroes the counters, sends N requests of CASE and dumps the counters;
# sets `dump` to the dump's file and `total` to its instructions.
dumps=0
count() {
  callgrind_control --zero "$gateway_pid" >/dev/null 2>&1 || die "callgrind_control --zero failed"
  send "$1" "$2"
  callgrind_control --dump="$1.$2" "$gateway_pid" >/dev/null 2>&1 || die "callgrind_control --dump failed"
  dumps=$(( dumps + 1 ))
  dump="$gdir/callgrind.out.$dumps"
  local deadline=$(( SECONDS + 60 ))
  until [ -s "$dump" ] && grep -q '^totals:' "$dump"; do
    (( SECONDS < deadline )) || die "callgrind wrote no dump $dump for $1"
    sleep 0.2
  done
  total="$(awk '/^totals:/ { print $2; exit }' "$dump")"
}

echo "gateway: $gateway_bin under callgrind on CPU $cpu ($(gateway_loops "$gateway_pid") loop); N1=$n1, N2=$n2"
for c in $cases; do
  send "$c" "$warmup"
  count "$c" "$n1"; i1="$total"; d1="$dump"
  count "$c" "$n2"; i2="$total"; d2="$dump"
  per=$(( (i2 - i1) / (n2 - n1) ))
  unit="request"
  if [ "$c" = ws ]; then per=$(( per / 2 )); unit="message each way"; fi
  printf '%-10s %9d instructions per %s (%d, %d)\n' "$c" "$per" "$unit" "$i1" "$i2"
  if [ "$phases" = 1 ]; then
    python3 "$root/bench/callgrind_phases.py" "$d1" "$d2" "$(( n2 - n1 ))" "$phase_lines"
  fi
done
