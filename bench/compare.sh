#!/usr/bin/env bash
# The gateway beside nginx and HAProxy, in one interleaved run on this machine, with one
# table of ratios at the end and every goal marked met or MISSED.
#
# Three forwarders in front of the same upstreams, each opening a new upstream connection
# per request and keeping the client connection alive, the route prefix stripped:
#   gateway  as users run it: GATEWAY_MODE=release, logs/route.log on (GATEWAY_LOG_MAX_SIZE,
#            64M by default), standard output to a file; -remoteHost pointing at the upstream, module "m" registered to it and
#            module "ws" to the WebSocket echo upstream
#   nginx    WORKERS worker processes, no access log, proxy_pass (HTTP/1.0 upstream, its
#            default), keepalive_requests NGINX_KEEPALIVE_REQUESTS, client_body_buffer_size
#            32k, Upgrade headers on /ws/
#   haproxy  mode http, nbthread WORKERS, option http-server-close, no log, replace-path,
#            timeout tunnel for WebSocket
# and, with GATEWAY_BIN_BEFORE, a second gateway ("before") run the same way.
# Upstreams: an nginx of its own (no access log) and `ws_load echo-server`.
#
# CPUs: with 8 or more CPUs in this script's affinity, every forwarder runs on the same two
# CPUs of its own (FORWARDER_CPUS: the gateway's loops, as many as it may use CPUs, nginx's
# workers, HAProxy's threads), the upstreams on two others (UPSTREAM_CPUS) and wrk, ws_load
# and the health probe on two more (LOAD_CPUS); by default the 3rd and 4th, 5th and 6th,
# 7th and 8th CPU of the affinity (plan_cpus in lib.sh). WORKERS and UPSTREAM_WORKERS then
# default to the number of those CPUs. On fewer CPUs (or with PIN=0) all share every CPU.
# The header says which it is, and the CPUs each forwarder's threads kept.
#
# Cases (CASES picks some; idle runs first, then the rounds of the load cases, then
# start-up, then the instruction counts):
#   small big post  wrk -tWRK_THREADS -cWRK_CONNECTIONS --latency to /m/small (2 bytes),
#                   /m/big (64 KiB file), /m/post (16 KiB body): req/s, p50, p99
#   ws16            ws_load pingpong, WS_CLIENTS sessions each sending a 16-byte message and
#                   waiting for its echo: round trips/s, p50, p99
#   ws64k           ws_load throughput, WS_BIG_CLIENTS sessions each keeping WS_WINDOW 64 KiB
#                   binary messages in flight: echoed messages (round trips)/s, beside the log
#                   floor (log_floor: the same records alone, one thread per gateway loop)
#   idle            IDLE_SESSIONS idle sessions through each forwarder, once, before any load:
#                   resident memory added per session
#   cookie          gateways only: wrk to /api/nocookie, /api/samecookie (the same Set-Cookie
#                   on every answer) and /api/newcookie (a new value on every answer), with
#                   health_probe sending GET /quorvel/health at PROBE_RATE/s on connections
#                   of its own during each; .cookie.json must hold the last value set
#   startup         launch to accepting (launch_time: fork+exec, connect() polled every
#                   100 us), STARTUP_RUNS times each, beside bare_listener as the floor
#   instructions    gateways only: bench/instructions.sh's callgrind count per small GET,
#                   16 KiB POST and 16-byte WebSocket message each way (one loop, a
#                   keep-alive client, INSTR_N1 and INSTR_N2 requests per count): the figure
#                   the machine's noise does not move
# Every round runs each case through every forwarder in turn, the order rotated per round;
# the figures are the medians over the rounds.
#
# Environment (defaults in brackets):
#   ROUNDS [3]  DURATION [10] (seconds per measured run)  WARMUP_DURATION [2]
#   CASES [small big post ws16 ws64k idle cookie startup instructions]
#   WRK_THREADS [1]  WRK_CONNECTIONS [64]  WS_CLIENTS [64]  WS_BIG_CLIENTS [8]  WS_WINDOW [4]
#   IDLE_SESSIONS [1000]  IDLE_HOLD [5]  PROBE_RATE [100]  STARTUP_RUNS [20]
#   INSTR_N1 [100]  INSTR_N2 [300]
#   FORWARDER_CPUS  UPSTREAM_CPUS  LOAD_CPUS (taskset lists)  PIN [1] (0: pin nothing)
#   WORKERS [2, or the forwarder's CPUs] (nginx worker processes, HAProxy threads)
#   UPSTREAM_WORKERS [2, or the upstreams' CPUs]  NGINX_KEEPALIVE_REQUESTS [1000000]
#   BUILD_DIR [build-bench]  BENCH_NO_BUILD [0]  GATEWAY_BIN  GATEWAY_BIN_BEFORE  WS_LOAD_BIN
#   BENCH_KEEP [0] (1 keeps the temp directory: configurations, logs, raw wrk/ws_load output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
duration="$(seconds_of "${DURATION:-10}")"
warmup="$(seconds_of "${WARMUP_DURATION:-2}")"
all_cases="small big post ws16 ws64k idle cookie startup instructions"
cases="${CASES:-$all_cases}"
wrk_threads="${WRK_THREADS:-1}"
wrk_conns="${WRK_CONNECTIONS:-64}"
ws_clients="${WS_CLIENTS:-64}"
ws_big_clients="${WS_BIG_CLIENTS:-8}"
ws_window="${WS_WINDOW:-4}"
idle_count="${IDLE_SESSIONS:-1000}"
idle_hold="${IDLE_HOLD:-5}"
probe_rate="${PROBE_RATE:-100}"
startup_runs="${STARTUP_RUNS:-20}"
instr_n1="${INSTR_N1:-100}"
instr_n2="${INSTR_N2:-300}"
plan_cpus
workers="${WORKERS:-$( [ -n "$forwarder_cpus" ] && cpu_count "$forwarder_cpus" || echo 2)}"
upstream_workers="${UPSTREAM_WORKERS:-$( [ -n "$upstream_cpus" ] && cpu_count "$upstream_cpus" || echo 2)}"
keepalive_requests="${NGINX_KEEPALIVE_REQUESTS:-1000000}"
build_dir="${BUILD_DIR:-build-bench}"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
before_bin="${GATEWAY_BIN_BEFORE:-}"
load_bin="${WS_LOAD_BIN:-$root/$build_dir/ws_load}"
start_timeout_s=10
ws16_size=16
ws64k_size=65536
idle_goal_kib=5
# bench/instructions.sh's cases and the most instructions each may take.
instr_cases="small post ws"
declare -A instr_goal=([small]=30000 [post]=120000 [ws]=5000)
# The gateway logs every WebSocket payload; its log is emptied after a run once it is this
# large, so that a run does not fill the disk (the file is opened for appending).
log_trim_bytes=$(( 64 * 1024 * 1024 ))
log_max_size="${GATEWAY_LOG_MAX_SIZE:-64M}"

for v in rounds duration warmup wrk_threads wrk_conns ws_clients ws_big_clients ws_window \
  idle_count idle_hold probe_rate startup_runs workers upstream_workers keepalive_requests \
  instr_n1 instr_n2; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive integer, got '${!v}'"
done
(( instr_n2 > instr_n1 )) || die "INSTR_N2 must be above INSTR_N1"
for c in $cases; do
  [[ " $all_cases " == *" $c "* ]] || die "unknown case '$c' in CASES ($all_cases)"
done
[ -n "${cases// /}" ] || die "CASES is empty"
wants() { [[ " $cases " == *" $1 "* ]]; }
# Command prefixes for the load tools run here, and for the start-up case's launches.
set_pin "$load_cpus"; load_pin=("${pin[@]}")
set_pin "$forwarder_cpus"; forwarder_pin=("${pin[@]}")

case_title() {
  case "$1" in
    small) echo "small GET" ;;
    big) echo "64 KiB GET" ;;
    post) echo "16 KiB POST" ;;
    ws16) echo "WS 16 B round trips" ;;
    ws64k) echo "WS 64 KiB messages" ;;
    nocookie) echo "no Set-Cookie" ;;
    samecookie) echo "same cookie" ;;
    newcookie) echo "new cookie" ;;
  esac
}

# ---- tools and build ---------------------------------------------------------------
require_tools wrk nginx haproxy curl python3 cmp cc timeout taskset
if wants instructions; then require_tools valgrind callgrind_control callgrind_annotate; fi
build_gateway "$build_dir"
[ -n "${WS_LOAD_BIN:-}" ] || build_targets "$build_dir" ws_load
log_floor_bin="$root/$build_dir/log_floor"
if wants ws64k; then build_targets "$build_dir" log_floor; fi
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"
[ -z "$before_bin" ] || [ -x "$before_bin" ] || die "no gateway binary at $before_bin (GATEWAY_BIN_BEFORE)"
[ -x "$load_bin" ] || die "no ws_load binary at $load_bin"
# The servers start from directories of their own: the binaries by absolute path.
gateway_bin="$(realpath "$gateway_bin")"; load_bin="$(realpath "$load_bin")"
[ -z "$before_bin" ] || before_bin="$(realpath "$before_bin")"

work="$(mktemp -d /tmp/bench-compare.XXXXXX)"
install_cleanup
mkdir -p "$work/bin"
for tool in bare_listener launch_time health_probe; do
  cc -O2 -Wall -Wextra -Werror -o "$work/bin/$tool" "$root/bench/$tool.c" ||
    die "cannot compile bench/$tool.c"
done
allow_time_wait_reuse
run_started=$SECONDS

# ---- upstreams -----------------------------------------------------------------------
declare -A pid_of
# /conn answers how many requests its connection has carried: 1 through every forwarder
# shows that each opens a new upstream connection per request. The back-end paths keep
# their /api prefix, which the gateway forwards with the full path.
upstream_port="$(free_port)"
udir="$work/upstream"
write_upstream "$udir" "$upstream_workers" "$upstream_port" <<'EOF'
    location = /conn { return 200 "$connection_requests"; }
    location = /api/nocookie { return 200 "ok"; }
    location = /api/samecookie { add_header Set-Cookie "sid=fixed; Path=/"; return 200 "ok"; }
    location = /api/newcookie { add_header Set-Cookie "sid=$request_id; Path=/"; return 200 "ok"; }
EOF
run_cpus="$upstream_cpus" start_nginx upstream "$udir" "http://127.0.0.1:$upstream_port/small"
pid_of[upstream]="$started_pid"

ws_port="$(free_port)"
run_cpus="$upstream_cpus" start_ws_echo "$load_bin" "$ws_port" "$work/ws-echo.log"
pid_of[echo]="$started_pid"

# ---- forwarders ----------------------------------------------------------------------
# Each gateway and peer gets its own port; the peers' configurations are written by these
# functions so that the start-up case launches exactly what the load cases measure.
write_nginx_forwarder() {
  local dir="$1" port="$2"
  # Each idle session holds two connections in one worker, and nothing says the sessions
  # spread evenly: every worker gets room for all of them.
  write_nginx_conf "$dir" "$workers" $(( 2 * idle_count + 1024 )) <<EOF
  access_log off;
  keepalive_requests $keepalive_requests;
  client_body_buffer_size 32k;
  server {
    listen 127.0.0.1:$port;
    location /m/ { proxy_pass http://127.0.0.1:$upstream_port/; }
    location /ws/ {
      proxy_pass http://127.0.0.1:$ws_port/;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
    }
  }
EOF
}

write_haproxy_forwarder() {
  local dir="$1" port="$2"
  mkdir -p "$dir"
  cat >"$dir/haproxy.cfg" <<EOF
global
  nbthread $workers
  maxconn $(( 4 * idle_count + 4096 ))

defaults
  mode http
  option http-server-close
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
  timeout tunnel 3600s

frontend forwarder
  bind 127.0.0.1:$port
  use_backend echo if { path_beg /ws/ }
  default_backend upstream

backend upstream
  http-request replace-path ^/m(/.*)\$ \1
  server upstream 127.0.0.1:$upstream_port

backend echo
  http-request replace-path ^/ws(/.*)\$ \1
  server echo 127.0.0.1:$ws_port
EOF
}

contenders=(gateway)
[ -n "$before_bin" ] && contenders+=(before)
gateways=("${contenders[@]}")
contenders+=(nginx haproxy)
declare -A port_of dir_of loops_of bin_of=([gateway]="$gateway_bin" [before]="$before_bin")

for g in "${gateways[@]}"; do
  port_of[$g]="$(free_port)"
  dir_of[$g]="$work/$g"
  # The log bounded as the log floor's file is: a file that only grows costs a fresh page
  # of memory per 4 KiB written, one that is renamed away and deleted reuses its pages.
  GATEWAY_LOG_MAX_SIZE="$log_max_size" run_cpus="$forwarder_cpus" \
    start_gateway "${bin_of[$g]}" release "${port_of[$g]}" "${dir_of[$g]}" \
    -remoteHost "127.0.0.1:$upstream_port"
  pid_of[$g]="$started_pid"
  loops_of[$g]="$(gateway_loops "$started_pid")"
  register_module "${port_of[$g]}" m "$upstream_port"
  register_module "${port_of[$g]}" ws "$ws_port"
done

port_of[nginx]="$(free_port)"
dir_of[nginx]="$work/nginx"
write_nginx_forwarder "${dir_of[nginx]}" "${port_of[nginx]}"
run_cpus="$forwarder_cpus" start_nginx nginx "${dir_of[nginx]}" "http://127.0.0.1:${port_of[nginx]}/m/small"
pid_of[nginx]="$started_pid"

port_of[haproxy]="$(free_port)"
dir_of[haproxy]="$work/haproxy"
write_haproxy_forwarder "${dir_of[haproxy]}" "${port_of[haproxy]}"
run_cpus="$forwarder_cpus" start_haproxy haproxy "${dir_of[haproxy]}" "http://127.0.0.1:${port_of[haproxy]}/m/small"
pid_of[haproxy]="$started_pid"

http_url() { echo "http://127.0.0.1:${port_of[$1]}$2"; }
ws_url() { echo "ws://127.0.0.1:${port_of[$1]}/ws/echo"; }

# ---- checks before any load ----------------------------------------------------------
# The same answers from every forwarder, byte for byte; a new upstream connection for each
# request while the client connection stays open (curl's second transfer makes no new
# connection); for the gateways, the cookie relay at work, which also leaves sid=fixed in
# every jar so that all three cookie cases carry the same injected Cookie header.
cookie_file_holds() {  # DIR VALUE: .cookie.json in DIR holds sid=VALUE for the upstream
  python3 - "$1/.cookie.json" "127.0.0.1:$upstream_port" "sid=$2" <<'EOF'
import json, sys
try:
    with open(sys.argv[1]) as f:
        jar = json.load(f)
    sys.exit(0 if jar[sys.argv[2]]["sid"]["key_value"] == sys.argv[3] else 1)
except (OSError, ValueError, KeyError, TypeError):
    sys.exit(1)
EOF
}

wait_cookie_file() {  # NAME DIR VALUE: fails unless the file holds the value within 5 s
  local deadline=$(( SECONDS + 5 ))
  until cookie_file_holds "$2" "$3"; do
    (( SECONDS < deadline )) ||
      die "$1: .cookie.json does not hold sid=$3 5 s after the answer that set it"
    sleep 0.05
  done
}

for c in "${contenders[@]}"; do
  check_answers "$c" "$(http_url "$c" /m)" "$udir"
  got="$(curl -s --max-time 5 -w '/%{num_connects}\n' "$(http_url "$c" /m/conn)" "$(http_url "$c" /m/conn)" || true)"
  [ "$got" = $'1/1\n1/0' ] ||
    die "$c: two requests on one client connection should each reach the upstream on a new connection (expected '1/1 1/0' as requests-on-upstream-connection/new-client-connections), got '${got//$'\n'/ }'"
done
for g in "${gateways[@]}"; do
  body="$(curl -s --max-time 5 -D "$work/check-cookie.head" "$(http_url "$g" /api/samecookie)" || true)"
  [ "$body" = ok ] || die "$g: GET /api/samecookie answered '$body', not 'ok'"
  grep -qi '^set-cookie: sid=fixed; Path=/' "$work/check-cookie.head" ||
    die "$g: the answer to /api/samecookie lacks the upstream's Set-Cookie line"
  wait_cookie_file "$g" "${dir_of[$g]}" fixed
done

# ---- measuring ---------------------------------------------------------------------
declare -A vals   # "case:contender:metric" -> the figures of the rounds, space-separated
ws_failed=0

add() { vals[$1]+="$2 "; }
# shellcheck disable=SC2086  # the lists are space-separated numbers
med() { [ -n "${vals[$1]:-}" ] && median ${vals[$1]} || echo 0; }

# The gateway's log holds every WebSocket payload: emptied once it is large.
trim_gateway_log() {
  local log="${dir_of[$1]}/logs/route.log"
  if [ -f "$log" ] && (( $(stat -c %s "$log") > log_trim_bytes )); then
    : >"$log"
  fi
}

# The order of the contenders in round R: rotated by one per round.
rotated() {
  local r="$1" n i
  shift
  n=$#
  local list=("$@")
  for (( i = 0; i < n; i++ )); do echo "${list[$(( (i + r - 1) % n ))]}"; done
}

# The run_* functions run in this shell, never in a command substitution, so that a
# failure ends the script (and stops the probe they may have started); each leaves its
# figures in `result`.

# run_http CASE CONTENDER SECONDS FILE PATH: one wrk run; fails on answers of 400 or more.
# result: "RPS P50_US P99_US SOCKET_ERRORS".
run_http() {
  local c="$1" who="$2" secs="$3" file="$4" path="$5" script="" out rps p50 p99 sock bad
  if [ "$c" = post ]; then script="$root/bench/post16k.lua"; fi
  run_wrk "$(http_url "$who" "$path")" "${secs}s" "$file" "$script"
  out="$(parse_wrk "$file")"
  read -r rps p50 p99 sock bad <<<"$out"
  (( bad == 0 )) || die "$who, $(case_title "$c"): $bad answers were not 2xx/3xx (wrk output: $file, BENCH_KEEP=1 keeps it)"
  result="$rps $p50 $p99 $sock"
}

# run_ws CASE CONTENDER SECONDS FILE: one ws_load run. result: "RATE P50_US P99_US FAILED"
# (no latency for ws64k).
run_ws() {
  local c="$1" who="$2" secs="$3" file="$4" args rate failed p50=0 p99=0
  if [ "$c" = ws16 ]; then
    args=(pingpong "$(ws_url "$who")" "$ws_clients" "$secs" "$ws16_size")
  else
    args=(throughput "$(ws_url "$who")" "$ws_big_clients" "$secs" "$ws64k_size" "$ws_window")
  fi
  timeout --kill-after=5 $(( secs + 60 )) "${load_pin[@]}" "$load_bin" "${args[@]}" >"$file" 2>&1 ||
    die "ws_load ${args[0]} through $who failed: $(tail -5 "$file")"
  rate="$(result_of "$file" rate)"
  failed="$(result_of "$file" failed)"
  if [ "$c" = ws16 ]; then
    p50="$(result_of "$file" p50_us)"
    p99="$(result_of "$file" p99_us)"
  fi
  result="$rate $p50 $p99 $failed"
}

# run_cookie SUB GATEWAY SECONDS FILE: wrk on /api/SUB with the health probe beside it;
# after a new-cookie run, the cookie file must hold the value of the last answer.
# result: "RPS P50_US P99_US SOCKET_ERRORS PROBE_P99_US PROBE_ERRORS".
run_cookie() {
  local sub="$1" g="$2" secs="$3" file="$4" probe_pid probe_p99 probe_errors last
  timeout --kill-after=5 $(( secs + 30 )) "${load_pin[@]}" "$work/bin/health_probe" "${port_of[$g]}" \
    /quorvel/health "$probe_rate" "$secs" >"$file.probe" 2>&1 &
  probe_pid=$!
  bench_pids+=("$probe_pid"); bench_signals+=(TERM)
  run_http "$sub" "$g" "$secs" "$file" "/api/$sub"
  wait "$probe_pid" || die "health probe of $g failed: $(tail -3 "$file.probe")"
  probe_p99="$(result_of "$file.probe" p99_us)"
  probe_errors=$(( $(result_of "$file.probe" errors) + $(result_of "$file.probe" timeouts) ))
  result+=" $probe_p99 $probe_errors"
  if [ "$sub" = newcookie ]; then
    curl -s --max-time 5 -o /dev/null -D "$file.head" "$(http_url "$g" /api/newcookie)" ||
      die "$g: GET /api/newcookie failed after the load"
    last="$(sed -n 's/^[Ss]et-[Cc]ookie: sid=\([^;]*\);.*/\1/p' "$file.head" | head -1)"
    [ -n "$last" ] || die "$g: no Set-Cookie on the answer to /api/newcookie"
    wait_cookie_file "$g" "${dir_of[$g]}" "$last"
  fi
}

fmt_rate() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }
fmt_count() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }
instr_title() {
  case "$1" in
    small) echo "small GET" ;;
    post) echo "16 KiB POST" ;;
    ws) echo "WS 16 B each way" ;;
  esac
}

echo "forwarders: gateway $gateway_bin${before_bin:+, before $before_bin} (GATEWAY_MODE=release, logs on, stdout to a file);"
echo "            $(nginx -v 2>&1 | sed 's/.*version: //'), $workers workers, keepalive_requests $keepalive_requests, no access log;"
echo "            HAProxy $(haproxy -v | awk 'NR == 1 { print $3 }'), nbthread $workers, http-server-close, no log"
echo "upstreams:  nginx ($upstream_workers workers, no access log) on :$upstream_port, ws_load echo-server on :$ws_port"
echo "load:       wrk -t$wrk_threads -c$wrk_conns --latency; WebSocket $ws_clients x ${ws16_size} B pingpong," \
  "$ws_big_clients x 64 KiB window $ws_window; health probe $probe_rate/s; $rounds rounds of ${duration} s"
if [ -n "$forwarder_cpus" ]; then
  echo "CPUs:       pinned: every forwarder on $forwarder_cpus, the upstreams on $upstream_cpus, the load" \
    "(wrk, ws_load, health probe) on $load_cpus; this script and its checks anywhere"
else
  echo "CPUs:       not pinned ($(usable_cpus | wc -l) CPUs in this script's affinity$([ "${PIN:-1}" = 0 ] && echo ", PIN=0"; true)):" \
    "forwarders, upstreams and load share them"
fi
threads_on=""
for who in "${contenders[@]}" upstream echo; do
  threads_on+="${threads_on:+, }$who $(tree_affinity "${pid_of[$who]}")"
  if [[ " ${gateways[*]} " == *" $who "* ]]; then threads_on+=" (${loops_of[$who]} loops)"; fi
done
echo "            threads may run on: $threads_on"
echo "loopback:   $tw_note, ephemeral ports $port_range"
echo

# ---- idle sessions -------------------------------------------------------------------
if wants idle; then
  echo "idle WebSocket sessions: $idle_count through each forwarder, held ${idle_hold} s, before any load"
  for who in "${contenders[@]}"; do
    measure_idle "$load_bin" "$(ws_url "$who")" "$idle_count" "$idle_hold" "${pid_of[$who]}" \
      "$work/idle-$who.txt"
    (( idle_open > 0 )) || die "no idle session opened through $who: $(grep failure "$work/idle-$who.txt" | head -3)"
    kib="$(awk -v a="$idle_held" -v b="$idle_before" -v n="$idle_open" 'BEGIN { printf "%.2f", (a - b) / n }')"
    add "idle:$who:kib" "$kib"
    printf '  %-8s %5d open (%d dropped), RSS %d -> %d kB (%d processes), %d kB after closing: %s KiB per session\n' \
      "$who" "$idle_open" "$idle_dropped" "$idle_before" "$idle_held" "$idle_procs" "$idle_after" "$kib"
    (( idle_open == idle_count && idle_dropped == 0 )) ||
      echo "  warning: $who kept $(( idle_open - idle_dropped )) of $idle_count sessions"
    [[ " ${gateways[*]} " == *" $who "* ]] && trim_gateway_log "$who"
  done
  echo
fi

# ---- warm-up -------------------------------------------------------------------------
for c in small big post ws16 ws64k; do
  wants "$c" || continue
  for who in "${contenders[@]}"; do
    file="$work/warmup-$c-$who.txt"
    case "$c" in
      ws*)
        run_ws "$c" "$who" "$warmup" "$file"
        read -r _ _ _ failed <<<"$result"
        (( failed == 0 )) || die "warm-up $(case_title "$c") through $who had failed clients: $(grep failure "$file" | head -3)"
        ;;
      *) run_http "$c" "$who" "$warmup" "$file" "/m/$c" ;;
    esac
  done
done
if wants cookie; then
  for g in "${gateways[@]}"; do
    run_cookie nocookie "$g" "$warmup" "$work/warmup-cookie-$g.txt"
  done
fi

# ---- rounds --------------------------------------------------------------------------

row() {  # NAME FIGURES...: one line of a round's table
  printf '  %-26s' "$1"; shift
  printf ' %12s' "$@"; echo
}

for r in $(seq "$rounds"); do
  echo "round $r/$rounds"
  for c in small big post ws16 ws64k; do
    wants "$c" || continue
    case "$c" in
      ws16) row "$(case_title "$c")" "round trips/s" p50 p99 ;;
      ws64k) row "$(case_title "$c")" "round trips/s" ;;
      *) row "$(case_title "$c")" "req/s" p50 p99 "sock.err" ;;
    esac
    for who in $(rotated "$r" "${contenders[@]}"); do
      file="$work/round$r-$c-$who.txt"
      case "$c" in
        ws*)
          run_ws "$c" "$who" "$duration" "$file"
          read -r rate p50 p99 failed <<<"$result"
          add "$c:$who:rate" "$rate"
          ws_failed=$(( ws_failed + failed ))
          note=""; (( failed == 0 )) || note="   ($failed clients failed)"
          if [ "$c" = ws16 ]; then
            add "$c:$who:p50" "$p50"; add "$c:$who:p99" "$p99"
            echo "$(row "  $who" "$(fmt_rate "$rate")" "$(fmt_us "$p50")" "$(fmt_us "$p99")")$note"
          else
            echo "$(row "  $who" "$(fmt_rate "$rate")")$note"
          fi
          ;;
        *)
          run_http "$c" "$who" "$duration" "$file" "/m/$c"
          read -r rps p50 p99 sock <<<"$result"
          add "$c:$who:rate" "$rps"; add "$c:$who:p50" "$p50"; add "$c:$who:p99" "$p99"
          add "$c:$who:sock" "$sock"
          row "  $who" "$(fmt_rate "$rps")" "$(fmt_us "$p50")" "$(fmt_us "$p99")" "$sock"
          ;;
      esac
      [[ " ${gateways[*]} " == *" $who "* ]] && trim_gateway_log "$who"
    done
    if [ "$c" = ws64k ]; then
      # What the log alone allows, on the gateway's CPUs and file system, with its loops.
      run_cpus="$forwarder_cpus" log_floor "${dir_of[gateway]}/logs" "${loops_of[gateway]}" "$ws64k_size" "$duration"
      if [ -n "$log_floor_rate" ]; then
        add "ws64k:floor:rate" "$log_floor_rate"
        row "  log floor" "$(fmt_rate "$log_floor_rate")"
      fi
    fi
  done
  if wants cookie; then
    row "back-end cookies" "req/s" p50 p99 "probe p99"
    for g in $(rotated "$r" "${gateways[@]}"); do
      for sub in $(rotated "$r" nocookie samecookie newcookie); do
        file="$work/round$r-$sub-$g.txt"
        run_cookie "$sub" "$g" "$duration" "$file"
        read -r rps p50 p99 sock probe_p99 probe_errors <<<"$result"
        add "$sub:$g:rate" "$rps"; add "$sub:$g:p50" "$p50"; add "$sub:$g:p99" "$p99"
        add "$sub:$g:probe" "$probe_p99"
        note=""; (( probe_errors == 0 && sock == 0 )) || note="   ($sock socket errors, $probe_errors probe errors or time-outs)"
        echo "$(row "  $g, $(case_title "$sub")" "$(fmt_rate "$rps")" "$(fmt_us "$p50")" "$(fmt_us "$p99")" "$(fmt_us "$probe_p99")")$note"
        trim_gateway_log "$g"
      done
    done
  fi
  echo
done

# ---- start-up ------------------------------------------------------------------------
starters=()
if wants startup; then
  starters=("${gateways[@]}" nginx haproxy bare)
  declare -A start_port start_dir
  for s in "${starters[@]}"; do
    start_port[$s]="$(free_port)"
    start_dir[$s]="$work/startup-$s"
    mkdir -p "${start_dir[$s]}"
  done
  write_nginx_forwarder "${start_dir[nginx]}" "${start_port[nginx]}"
  write_haproxy_forwarder "${start_dir[haproxy]}" "${start_port[haproxy]}"
  set_start_command() {  # sets `cmd` to the command line that starts S on its start-up port
    local d="${start_dir[$1]}" p="${start_port[$1]}"
    case "$1" in
      nginx) cmd=(nginx -p "$d" -e "$d/logs/error.log" -c "$d/nginx.conf" -g "daemon off;") ;;
      haproxy) cmd=(haproxy -db -f "$d/haproxy.cfg") ;;
      bare) cmd=("$work/bin/bare_listener" "$p") ;;
      *) cmd=("${bin_of[$1]}" -port "$p" -remoteHost "127.0.0.1:$upstream_port") ;;
    esac
  }
  for i in $(seq "$startup_runs"); do
    for s in $(rotated "$i" "${starters[@]}"); do
      set_start_command "$s"
      us="$(GATEWAY_MODE=release timeout --kill-after=5 30 "${forwarder_pin[@]}" "$work/bin/launch_time" \
        -C "${start_dir[$s]}" -o "${start_dir[$s]}/output.log" "${start_port[$s]}" -- "${cmd[@]}")" ||
        { show_logs "$s" "${start_dir[$s]}/output.log"; die "$s did not start (run $i)"; }
      add "startup:$s:us" "$us"
    done
  done
fi

# ---- instructions ------------------------------------------------------------------
# Counted last, with the forwarders idle: each gateway under callgrind on the forwarders'
# first CPU (so with one loop), beside upstreams of its own.
if wants instructions; then
  instr_cpu=""
  if [ -n "$forwarder_cpus" ]; then instr_cpu="$(expand_cpus "$forwarder_cpus" | head -1)"; fi
  echo "instructions under callgrind: one loop${instr_cpu:+ on CPU $instr_cpu}, a keep-alive client, ($instr_n2 - $instr_n1) requests' difference"
  for g in "${gateways[@]}"; do
    file="$work/instructions-$g.txt"
    CASES="$instr_cases" N1="$instr_n1" N2="$instr_n2" CPU="$instr_cpu" PHASES=0 GATEWAY_BIN="${bin_of[$g]}" \
      WS_LOAD_BIN="$load_bin" BENCH_NO_BUILD=1 "$root/bench/instructions.sh" >"$file" 2>&1 ||
      die "bench/instructions.sh failed for $g: $(tail -3 "$file")"
    line=""
    for k in $instr_cases; do
      v="$(awk -v k="$k" '$1 == k { print $2 }' "$file")"
      [ -n "$v" ] || die "no count for $k in $file: $(tail -3 "$file")"
      add "instr:$g:$k" "$v"
      line+="$(instr_title "$k") $(fmt_count "$v");  "
    done
    printf '  %-8s %s\n' "$g" "${line%;  }"
  done
  echo
fi

# ---- results ------------------------------------------------------------------------
# Verdicts use the exact medians; ratios print with two decimals.
has_before() { [ -n "$before_bin" ]; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) print a / b; else print 0 }'; }
x() { local r; r="$(ratio "$1" "$2")"; if [ "$r" = n/a ]; then echo n/a; else echo "${r}x"; fi; }
better_of() {  # METRIC A B: the higher rate, or the lower latency, memory or time
  if [ "$1" = rate ]; then awk -v a="$2" -v b="$3" 'BEGIN { print (a > b) ? a : b }'
  else awk -v a="$2" -v b="$3" 'BEGIN { print (a < b) ? a : b }'; fi
}
verdict() {  # VALUE OP LIMIT
  awk -v v="$1" -v op="$2" -v lim="$3" 'BEGIN {
    if (op == ">=") ok = v >= lim; else if (op == "<=") ok = v <= lim; else ok = v < lim
    print ok ? "met" : "MISSED" }'
}

goals=()    # "TEXT|GATEWAY FIGURE|VERDICT|BEFORE FIGURE|BEFORE VERDICT"
summary=()  # "FIGURE|GW/NGINX|GW/HAPROXY|GW/BETTER|GW/BEFORE|GOAL|VERDICT"

# peer_goal CASE METRIC LABEL OP LIMIT REF: the gateway's median over REF's, goal OP
# LIMIT; REF is "better" (the better peer's median) or "floor" (the log floor's); adds
# the goal line and the row of the summary. A reference not measured gives no verdict.
peer_goal() {
  local c="$1" m="$2" label="$3" op="$4" lim="$5" ref="$6" n h refv refname g v b="" bv="" bx=""
  n="$(med "$c:nginx:$m")"; h="$(med "$c:haproxy:$m")"; g="$(med "$c:gateway:$m")"
  if [ "$ref" = floor ]; then
    refv="$(med "$c:floor:$m")"; refname="the log floor"
  else
    refv="$(better_of "$m" "$n" "$h")"
    refname="the better peer ($( [ "$refv" = "$n" ] && echo nginx || echo haproxy))"
  fi
  if [ "$refv" = 0 ]; then
    v="not measured"
    if has_before; then bv="$v"; fi
  else
    v="$(verdict "$(div "$g" "$refv")" "$op" "$lim")"
    if has_before; then
      b="$(med "$c:before:$m")"; bv="$(verdict "$(div "$b" "$refv")" "$op" "$lim")"; bx="$(x "$b" "$refv")"
    fi
  fi
  goals+=("$label: gateway / $refname, goal $op ${lim}x|$(x "$g" "$refv")|$v|$bx|$bv")
  summary+=("$label|$(x "$g" "$n")|$(x "$g" "$h")|$(x "$g" "$(better_of "$m" "$n" "$h")")|$(if has_before; then x "$g" "$(med "$c:before:$m")"; fi)|$op ${lim}x ${refname%% (*}|$v")
}

echo "results: medians over $rounds rounds (rates: above 1 the gateway does more; latency,"
echo "memory and time: below 1 it needs less)"
for c in small big post ws16 ws64k; do
  wants "$c" || continue
  unit="requests/s"; [[ $c == ws* ]] && unit="round trips/s"
  metrics=(rate p50 p99); [ "$c" = ws64k ] && metrics=(rate)
  echo "  $(case_title "$c")"
  printf '    %-14s' ""
  printf ' %12s' "${contenders[@]}" gw/nginx gw/haproxy gw/better
  if has_before; then printf ' %12s' gw/before; fi
  echo
  for m in "${metrics[@]}"; do
    label="$m"; [ "$m" = rate ] && label="$unit"
    printf '    %-14s' "$label"
    for who in "${contenders[@]}"; do
      v="$(med "$c:$who:$m")"
      if [ "$m" = rate ]; then printf ' %12s' "$(fmt_rate "$v")"; else printf ' %12s' "$(fmt_us "$v")"; fi
    done
    g="$(med "$c:gateway:$m")"; n="$(med "$c:nginx:$m")"; h="$(med "$c:haproxy:$m")"
    printf ' %12s' "$(x "$g" "$n")" "$(x "$g" "$h")" "$(x "$g" "$(better_of "$m" "$n" "$h")")"
    if has_before; then printf ' %12s' "$(x "$g" "$(med "$c:before:$m")")"; fi
    echo
  done
  if [ "$c" = ws64k ]; then
    floor="$(med ws64k:floor:rate)"
    if [ "$floor" = 0 ]; then
      echo "    log floor: not measured (no bench/log_floor binary)"
    else
      echo "    log floor: $(fmt_rate "$floor") round trips/s (${loops_of[gateway]} threads); gateway / floor $(x "$(med ws64k:gateway:rate)" "$floor")"
    fi
  fi
  case "$c" in
    small)
      peer_goal small rate "small GET requests/s" ">=" 1.10 better
      peer_goal small p99 "small GET p99" "<=" 1.00 better
      ;;
    big | post) peer_goal "$c" rate "$(case_title "$c") requests/s" ">=" 1.00 better ;;
    ws16) peer_goal "$c" rate "$(case_title "$c")/s" ">=" 1.00 better ;;
    ws64k) peer_goal "$c" rate "$(case_title "$c")/s" ">=" 0.80 floor ;;
  esac
done

if wants idle; then
  echo "  idle WebSocket session ($idle_count sessions)"
  printf '    %-14s' ""; printf ' %12s' "${contenders[@]}"; echo
  printf '    %-14s' "KiB each"
  for who in "${contenders[@]}"; do printf ' %12s' "$(med "idle:$who:kib")"; done
  echo
  g="$(med idle:gateway:kib)"; n="$(med idle:nginx:kib)"; h="$(med idle:haproxy:kib)"; b=""
  if has_before; then b="$(med idle:before:kib)"; fi
  goals+=("idle WebSocket session: gateway KiB, goal <= $idle_goal_kib|$g KiB|$(verdict "$g" "<=" "$idle_goal_kib")|${b:+$b KiB}|$(if has_before; then verdict "$b" "<=" "$idle_goal_kib"; fi)")
  summary+=("idle WS session memory|$(x "$g" "$n")|$(x "$g" "$h")|$(x "$g" "$(better_of kib "$n" "$h")")|$(if has_before; then x "$g" "$b"; fi)|<= $idle_goal_kib KiB ($g)|$(verdict "$g" "<=" "$idle_goal_kib")")
fi

cookie_rows=()  # "FIGURE|GATEWAY|BEFORE|GOAL|VERDICT"
if wants cookie; then
  echo "  back-end cookies (gateways only; the health probe at $probe_rate/s on connections of its own)"
  printf '    %-24s %12s %12s %12s %12s %14s %16s\n' "" "req/s" p50 p99 "probe p99" "req/s ratio" "probe p99 ratio"
  declare -A cookie_ratio
  for g in "${gateways[@]}"; do
    base_rate="$(med "nocookie:$g:rate")"; base_probe="$(med "nocookie:$g:probe")"
    for sub in nocookie samecookie newcookie; do
      cookie_ratio[$sub:$g:rate]="$(div "$(med "$sub:$g:rate")" "$base_rate")"
      cookie_ratio[$sub:$g:probe]="$(div "$(med "$sub:$g:probe")" "$base_probe")"
      printf '    %-24s %12s %12s %12s %12s %14s %16s\n' "$g, $(case_title "$sub")" \
        "$(fmt_rate "$(med "$sub:$g:rate")")" "$(fmt_us "$(med "$sub:$g:p50")")" \
        "$(fmt_us "$(med "$sub:$g:p99")")" "$(fmt_us "$(med "$sub:$g:probe")")" \
        "$(x "$(med "$sub:$g:rate")" "$base_rate")" "$(x "$(med "$sub:$g:probe")" "$base_probe")"
    done
  done
  echo "    after every new-cookie run .cookie.json held the value of the last answer"
  for goal in "samecookie rate >= 0.90" "newcookie rate >= 0.50" "samecookie probe <= 2.00" "newcookie probe <= 2.00"; do
    read -r sub m op lim <<<"$goal"
    if [ "$m" = rate ]; then label="$(case_title "$sub") requests/s"; else label="health p99 during $(case_title "$sub")"; fi
    gv="${cookie_ratio[$sub:gateway:$m]}"; bv=""
    if has_before; then bv="${cookie_ratio[$sub:before:$m]}"; fi
    goals+=("$label: against no Set-Cookie, goal $op ${lim}x|$(printf '%.2fx' "$gv")|$(verdict "$gv" "$op" "$lim")|${bv:+$(printf '%.2fx' "$bv")}|$(if has_before; then verdict "$bv" "$op" "$lim"; fi)")
    cookie_rows+=("$label|$(printf '%.2fx' "$gv")|${bv:+$(printf '%.2fx' "$bv")}|$op ${lim}x|$(verdict "$gv" "$op" "$lim")")
  done
fi

if wants startup; then
  echo "  start-up, launch to accepting ($startup_runs runs each)"
  printf '    %-14s %12s %12s\n' "" median fastest
  for s in "${starters[@]}"; do
    # shellcheck disable=SC2086  # a space-separated list of numbers
    printf '    %-14s %12s %12s\n' "$s" "$(fmt_us "$(med "startup:$s:us")")" \
      "$(fmt_us "$(printf '%s\n' ${vals[startup:$s:us]} | sort -g | head -1)")"
  done
  g="$(med startup:gateway:us)"; n="$(med startup:nginx:us)"; h="$(med startup:haproxy:us)"
  bare="$(med startup:bare:us)"; b=""
  if has_before; then b="$(med startup:before:us)"; fi
  goals+=("start-up: gateway below nginx ($(fmt_us "$n"))|$(fmt_us "$g")|$(verdict "$g" "<" "$n")|${b:+$(fmt_us "$b")}|$(if has_before; then verdict "$b" "<" "$n"; fi)")
  over="$(awk -v a="$g" -v b="$bare" 'BEGIN { print a - b }')"
  bover=""; if has_before; then bover="$(awk -v a="$b" -v b="$bare" 'BEGIN { print a - b }')"; fi
  goals+=("start-up: gateway within 5 ms of the bare listener ($(fmt_us "$bare"))|+$(fmt_us "$over")|$(verdict "$over" "<=" 5000)|${bover:+"+$(fmt_us "$bover")"}|$(if has_before; then verdict "$bover" "<=" 5000; fi)")
  both=MISSED
  if [ "$(verdict "$g" "<" "$n")" = met ] && [ "$(verdict "$over" "<=" 5000)" = met ]; then both=met; fi
  summary+=("start-up time|$(x "$g" "$n")|$(x "$g" "$h")|$(x "$g" "$(better_of us "$n" "$h")")|$(if has_before; then x "$g" "$b"; fi)|< nginx, <= bare + 5 ms|$both")
fi

if wants instructions; then
  echo "  instructions per request under callgrind (one loop; per message and direction for WS)"
  printf '    %-18s' ""; printf ' %12s' "${gateways[@]}" goal; if has_before; then printf ' %12s' gw/before; fi; echo
  for k in $instr_cases; do
    g="$(med "instr:gateway:$k")"; lim="${instr_goal[$k]}"; b=""
    printf '    %-18s' "$(instr_title "$k")"
    for who in "${gateways[@]}"; do printf ' %12s' "$(fmt_count "$(med "instr:$who:$k")")"; done
    printf ' %12s' "<= $(fmt_count "$lim")"
    if has_before; then b="$(med "instr:before:$k")"; printf ' %12s' "$(x "$g" "$b")"; fi
    echo
    goals+=("instructions per $(instr_title "$k"): gateway, goal <= $(fmt_count "$lim")|$(fmt_count "$g")|$(verdict "$g" "<=" "$lim")|${b:+$(fmt_count "$b")}|$(if has_before; then verdict "$b" "<=" "$lim"; fi)")
    summary+=("instr. $(instr_title "$k")|-|-|-|$(if has_before; then x "$g" "$b"; fi)|<= $(fmt_count "$lim") ($(fmt_count "$g"))|$(verdict "$g" "<=" "$lim")")
  done
fi

echo
nginx_spills="$(grep -c 'buffered to a temporary file' "${dir_of[nginx]}/logs/error.log" 2>/dev/null || true)"
if (( ${nginx_spills:-0} > 0 )); then
  echo "note: nginx buffered $nginx_spills request or answer bodies to temporary files (see its error log)"
fi
if (( ws_failed > 0 )); then
  echo "warning: $ws_failed WebSocket clients failed across the measured runs:"
  grep -h 'failure' "$work"/round*-ws*.txt | sort | uniq -c | sort -rn | head -5 | sed 's/^/  /'
fi

echo "goals"
for line in "${goals[@]}"; do
  IFS='|' read -r text figure verdict_g bfigure bverdict <<<"$line"
  printf '  %-76s %12s  %s' "$text" "$figure" "$verdict_g"
  if has_before; then
    pad=$(( 6 - ${#verdict_g} )); (( pad > 0 )) || pad=0
    printf '%*s  (before: %s%s)' "$pad" "" "${bfigure:+$bfigure }" "$bverdict"
  fi
  echo
done
echo
echo "summary: ratios of the medians, gateway / other (rates: above 1 is better; latency, memory, time: below 1)"
before_head=""; if has_before; then before_head=gw/before; fi
if (( ${#summary[@]} > 0 )); then
  printf '  %-24s %10s %10s %10s %10s  %-24s %s\n' figure gw/nginx gw/haproxy gw/better "$before_head" goal verdict
  for line in "${summary[@]}"; do
    IFS='|' read -r f a b c d e v <<<"$line"
    printf '  %-24s %10s %10s %10s %10s  %-24s %s\n' "$f" "$a" "$b" "$c" "$d" "$e" "$v"
  done
fi
if (( ${#cookie_rows[@]} > 0 )); then
  before_head=""; if has_before; then before_head=before; fi
  printf '  %-46s %10s %10s  %-24s %s\n' "against no Set-Cookie, same gateway" gateway "$before_head" goal verdict
  for line in "${cookie_rows[@]}"; do
    IFS='|' read -r f a b e v <<<"$line"
    printf '  %-46s %10s %10s  %-24s %s\n' "$f" "$a" "$b" "$e" "$v"
  done
fi
echo
echo "took $(( (SECONDS - run_started) / 60 )) min $(( (SECONDS - run_started) % 60 )) s after the build"
exit 0
