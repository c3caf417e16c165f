#!/usr/bin/env bash
# Compares the gateway's WebSocket relay with nginx proxying the same sessions. One echo
# upstream (`ws_load echo-server`, our own codec, one thread) is reached through the
# gateway (module "m", so clients open ws://127.0.0.1:GW/m/echo and the upstream sees
# /echo) and through an nginx reverse proxy (2 workers, access log to a file as the
# gateway keeps one). The gateway runs as users run it: its log on, one JSON record per
# message in each direction, standard output (its access log) to a file.
#
# Cases, all driven by `ws_load` (one thread, coroutines):
#   idle        IDLE_SESSIONS sessions held open, once per relay, first: resident memory
#               of the relay (VmRSS; nginx master and workers summed) before they open and
#               while they are held, divided by the sessions
#   pingpong    PINGPONG_CLIENTS clients, each sending a MESSAGE_SIZE-byte text message and
#               waiting for its echo, over and over: round trips/s, p50/p99 latency
#   throughput  THROUGHPUT_CLIENTS clients, each keeping WINDOW binary messages of
#               BINARY_SIZE bytes in flight: echoed messages/s and MiB/s
# Rounds are interleaved (for each round: pingpong gateway, nginx; throughput gateway,
# nginx) so that drift in the machine's load hits both alike; compare the ratios within
# one run, not the absolute figures. Around every measured run the script also reads the
# relay's CPU time (/proc/PID/stat utime+stime; nginx master and workers summed) and, for
# the gateway, what its log grew by, and checks that the log holds one record per
# message in each direction.
#
# Environment (defaults in brackets):
#   ROUNDS [3]               measured rounds
#   DURATION [10]            seconds of load per measured run
#   WARMUP_DURATION [2]      seconds of each warm-up run (pingpong and throughput, per relay)
#   PINGPONG_CLIENTS [50]    connections of the pingpong case
#   MESSAGE_SIZE [32]        bytes per pingpong message
#   THROUGHPUT_CLIENTS [8]   connections of the throughput case
#   BINARY_SIZE [65536]      bytes per throughput message
#   WINDOW [4]               throughput messages in flight per connection
#   IDLE_SESSIONS [1000]     sessions of the idle case (0 skips it)
#   IDLE_HOLD [5]            seconds the idle sessions are held
#   NGINX_WORKERS [2]        worker_processes of the proxy nginx
#   GATEWAY_MODE [release]   passed to the gateway ("debug" keeps its default mode)
#   BUILD_DIR [build-bench]  where route-gateway and ws_load are built (Release)
#   BENCH_NO_BUILD [0]       1 skips the incremental build
#   GATEWAY_BIN [BUILD_DIR/route-gateway]  another gateway binary (not built then)
#   WS_LOAD_BIN [BUILD_DIR/ws_load]        another ws_load binary (not built then)
#   BENCH_KEEP [0]           1 keeps the temp directory (logs, configs, ws_load output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
duration="${DURATION:-10}"
warmup="${WARMUP_DURATION:-2}"
pp_clients="${PINGPONG_CLIENTS:-50}"
msg_size="${MESSAGE_SIZE:-32}"
tp_clients="${THROUGHPUT_CLIENTS:-8}"
bin_size="${BINARY_SIZE:-65536}"
window="${WINDOW:-4}"
idle_sessions="${IDLE_SESSIONS:-1000}"
idle_hold="${IDLE_HOLD:-5}"
nginx_workers="${NGINX_WORKERS:-2}"
gateway_mode="${GATEWAY_MODE:-release}"
build_dir="${BUILD_DIR:-build-bench}"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
load_bin="${WS_LOAD_BIN:-$root/$build_dir/ws_load}"
start_timeout_s=10

for v in rounds duration warmup pp_clients msg_size tp_clients bin_size window idle_hold \
  nginx_workers; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive integer, got '${!v}'"
done
[[ "$idle_sessions" =~ ^[0-9]+$ ]] || die "IDLE_SESSIONS must be a number, got '$idle_sessions'"

# ---- tools and build ---------------------------------------------------------------
require_tools nginx curl python3 timeout getconf
build_gateway "$build_dir"
[ -n "${WS_LOAD_BIN:-}" ] || build_targets "$build_dir" ws_load
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"
[ -x "$load_bin" ] || die "no ws_load binary at $load_bin"

work="$(mktemp -d /tmp/bench-ws.XXXXXX)"
install_cleanup
hz="$(getconf CLK_TCK)"

# ---- servers -----------------------------------------------------------------------
upstream_port="$(free_port)"
start_ws_echo "$load_bin" "$upstream_port" "$work/upstream.log"
upstream_pid="$started_pid"

gateway_port="$(free_port)"
gdir="$work/gateway"
start_gateway "$gateway_bin" "$gateway_mode" "$gateway_port" "$gdir"
gateway_pid="$started_pid"
register_module "$gateway_port" m "$upstream_port"
gateway_log="$gdir/logs/route.log"

# Each session holds two connections in one worker, and nothing says the sessions spread
# evenly over the workers: every worker gets room for all of them.
nginx_port="$(free_port)"
ndir="$work/nginx"
write_nginx_conf "$ndir" "$nginx_workers" $(( 2 * idle_sessions + 1024 )) <<EOF
  access_log $ndir/logs/access.log;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://127.0.0.1:$upstream_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
    }
  }
EOF
start_nginx nginx "$ndir" "http://127.0.0.1:$nginx_port/"
nginx_pid="$started_pid"

relays=(gateway nginx)
declare -A url=(
  [gateway]="ws://127.0.0.1:$gateway_port/m/echo"
  [nginx]="ws://127.0.0.1:$nginx_port/echo"
)

# ---- measuring helpers -------------------------------------------------------------
declare -A relay_pid=([gateway]="$gateway_pid" [nginx]="$nginx_pid")

file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Runs ws_load MODE against RELAY with ARGS for SECONDS of load, output to FILE; bounded by
# `timeout` (dials and stalls are bounded inside the tool too).
run_load() {
  local relay="$1" mode="$2" secs="$3" file="$4"
  shift 4
  timeout --kill-after=5 $(( secs + 60 )) "$load_bin" "$mode" "${url[$relay]}" "$@" >"$file" 2>&1 ||
    die "ws_load $mode against $relay failed: $(tail -5 "$file")"
}

# Prints "CPU_TICKS LOG_BYTES FROM_RECORDS TO_RECORDS" around one run: the relay's CPU
# time, and for the gateway what its log grew by and the per-message records in it.
measured_run() {
  local relay="$1" mode="$2" file="$3" cpu0 cpu1 log0 log1 from=0 to=0
  shift 3
  cpu0="$(tree_cpu_ticks "${relay_pid[$relay]}")"
  log0="$(file_size "$gateway_log")"
  run_load "$relay" "$mode" "$duration" "$file" "$@"
  cpu1="$(tree_cpu_ticks "${relay_pid[$relay]}")"
  log1="$(file_size "$gateway_log")"
  if [ "$relay" = gateway ]; then
    from="$(tail -c +$(( log0 + 1 )) "$gateway_log" | grep -c '"copyFromBackend recv: ' || true)"
    to="$(tail -c +$(( log0 + 1 )) "$gateway_log" | grep -c '"copyToBackend recv: ' || true)"
  fi
  echo "$(( cpu1 - cpu0 )) $(( log1 - log0 )) $from $to"
}

us_per() { awk -v t="$1" -v hz="$hz" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "n/a" }'; }
per() { awk -v a="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.0f", a / n; else print "n/a" }'; }

echo "upstream:   ws_load echo-server (one thread) pid $upstream_pid on 127.0.0.1:$upstream_port"
echo "gateway:    $gateway_bin (GATEWAY_MODE=$gateway_mode, log on) pid $gateway_pid on :$gateway_port, module m -> :$upstream_port"
echo "nginx:      $(nginx -v 2>&1 | sed 's/.*version: //'), $nginx_workers workers, access log, proxy_pass HTTP/1.1 with Upgrade, pid $nginx_pid on 127.0.0.1:$nginx_port"
echo "load:       pingpong $pp_clients clients x ${msg_size} B text; throughput $tp_clients clients x $bin_size B binary, window $window;" \
  "${duration} s per run, $rounds rounds; idle $idle_sessions sessions; $(nproc) cores shared by all"
echo

# ---- idle sessions -----------------------------------------------------------------
# First, on relays that have served nothing but a probe, so that memory freed by earlier
# load does not hide what the sessions take.
declare -A idle_kib idle_line
if (( idle_sessions > 0 )); then
  echo "idle sessions ($idle_sessions, held ${idle_hold} s)"
  for relay in "${relays[@]}"; do
    file="$work/idle-$relay.txt"
    measure_idle "$load_bin" "${url[$relay]}" "$idle_sessions" "$idle_hold" "${relay_pid[$relay]}" "$file"
    open="$idle_open"; dropped="$idle_dropped"; before="$idle_before"; held="$idle_held"
    after="$idle_after"; procs="$idle_procs"
    (( open > 0 )) || die "no idle session opened through $relay: $(grep failure "$file" | head -3)"
    idle_kib[$relay]="$(awk -v a="$held" -v b="$before" -v n="$open" 'BEGIN { printf "%.1f", (a - b) / n }')"
    idle_line[$relay]="$(printf '%-8s %6d open (%d dropped), RSS %d -> %d kB (%d processes), %d kB after closing: %s KiB per session' \
      "$relay" "$open" "$dropped" "$before" "$held" "$procs" "$after" "${idle_kib[$relay]}")"
    echo "  ${idle_line[$relay]}"
    (( open == idle_sessions && dropped == 0 )) ||
      echo "  warning: $relay kept $(( open - dropped )) of $idle_sessions sessions: $(grep failure "$file" | head -3)"
  done
  echo
fi

# ---- warm-up -----------------------------------------------------------------------
for relay in "${relays[@]}"; do
  for mode in pingpong throughput; do
    file="$work/warmup-$mode-$relay.txt"
    if [ "$mode" = pingpong ]; then
      run_load "$relay" pingpong "$warmup" "$file" "$pp_clients" "$warmup" "$msg_size"
    else
      run_load "$relay" throughput "$warmup" "$file" "$tp_clients" "$warmup" "$bin_size" "$window"
    fi
    (( $(result_of "$file" failed) == 0 )) ||
      die "warm-up $mode through $relay had failures: $(grep failure "$file" | head -3)"
  done
done

# ---- rounds ------------------------------------------------------------------------
declare -A rate_of p50_of p99_of mib_of cpu_of logb_of failures last_pp last_tp
records_ok=1
records_note=()
for r in $(seq "$rounds"); do
  echo "round $r/$rounds"
  printf '  %-28s %12s %10s %10s %12s %12s\n' "pingpong" "round trips/s" p50 p99 "CPU us/msg" "log B/msg"
  for relay in "${relays[@]}"; do
    file="$work/round$r-pingpong-$relay.txt"
    read -r ticks logb from to <<<"$(measured_run "$relay" pingpong "$file" "$pp_clients" "$duration" "$msg_size")"
    rate="$(result_of "$file" rate)"; p50="$(result_of "$file" p50_us)"; p99="$(result_of "$file" p99_us)"
    sent="$(result_of "$file" sent)"; received="$(result_of "$file" received)"
    failed="$(result_of "$file" failed)"
    relayed=$(( sent + received ))
    cpu="$(us_per "$ticks" "$relayed")"
    rate_of[pp:$relay]+="$rate "; p50_of[$relay]+="$p50 "; p99_of[$relay]+="$p99 "
    cpu_of[pp:$relay]+="$cpu "
    failures[pp:$relay]=$(( ${failures[pp:$relay]:-0} + failed ))
    logcol=""
    if [ "$relay" = gateway ]; then
      logcol="$(per "$logb" "$relayed")"
      logb_of[pp]+="$logcol "
      if (( from != sent || to != received )); then
        records_ok=0
        records_note+=("round $r pingpong: $from/$to records for $sent/$received messages")
      fi
    fi
    note=""; (( failed == 0 )) || note="   ($failed clients failed)"
    printf '    %-26s %12.0f %10s %10s %12s %12s%s\n' "$relay" "$rate" "$(fmt_us "$p50")" "$(fmt_us "$p99")" \
      "$cpu" "$logcol" "$note"
    last_pp[$relay]="$rate $p50 $p99"
  done
  read -r grate _ gp99 <<<"${last_pp[gateway]}"
  read -r nrate _ np99 <<<"${last_pp[nginx]}"
  printf '    %-26s %12s %10s %10s\n' "gw/nginx" "$(ratio "$grate" "$nrate")x" "" "$(ratio "$gp99" "$np99")x"

  printf '  %-28s %12s %10s %10s %12s %12s\n' "throughput" "messages/s" "MiB/s" "" "CPU us/msg" "log B/msg"
  for relay in "${relays[@]}"; do
    file="$work/round$r-throughput-$relay.txt"
    read -r ticks logb from to <<<"$(measured_run "$relay" throughput "$file" "$tp_clients" "$duration" "$bin_size" "$window")"
    rate="$(result_of "$file" rate)"; mib="$(result_of "$file" mib_s)"
    sent="$(result_of "$file" sent)"; received="$(result_of "$file" received)"
    failed="$(result_of "$file" failed)"
    relayed=$(( sent + received ))
    cpu="$(us_per "$ticks" "$relayed")"
    rate_of[tp:$relay]+="$rate "; mib_of[$relay]+="$mib "; cpu_of[tp:$relay]+="$cpu "
    failures[tp:$relay]=$(( ${failures[tp:$relay]:-0} + failed ))
    logcol=""
    if [ "$relay" = gateway ]; then
      logcol="$(per "$logb" "$relayed")"
      logb_of[tp]+="$logcol "
      if (( from != sent || to != received )); then
        records_ok=0
        records_note+=("round $r throughput: $from/$to records for $sent/$received messages")
      fi
    fi
    note=""; (( failed == 0 )) || note="   ($failed clients failed)"
    printf '    %-26s %12.0f %10s %10s %12s %12s%s\n' "$relay" "$rate" "$mib" "" "$cpu" "$logcol" "$note"
    last_tp[$relay]="$rate"
  done
  printf '    %-26s %12s\n' "gw/nginx" "$(ratio "${last_tp[gateway]}" "${last_tp[nginx]}")x"
  echo
done

# ---- summary -----------------------------------------------------------------------
# shellcheck disable=SC2086  # the lists are space-separated numbers
m() { median $1; }
echo "summary: medians over $rounds rounds (rates: above 1 means the gateway does more;"
echo "latency, CPU and memory: below 1 means the gateway needs less)"
g_rate="$(m "${rate_of[pp:gateway]}")"; n_rate="$(m "${rate_of[pp:nginx]}")"
g_p50="$(m "${p50_of[gateway]}")"; n_p50="$(m "${p50_of[nginx]}")"
g_p99="$(m "${p99_of[gateway]}")"; n_p99="$(m "${p99_of[nginx]}")"
printf '  %-40s %10s %10s %8s\n' "" gateway nginx gw/nginx
printf '  %-40s %10.0f %10.0f %7sx\n' "pingpong round trips/s" "$g_rate" "$n_rate" "$(ratio "$g_rate" "$n_rate")"
printf '  %-40s %10s %10s %7sx\n' "pingpong p50" "$(fmt_us "$g_p50")" "$(fmt_us "$n_p50")" "$(ratio "$g_p50" "$n_p50")"
printf '  %-40s %10s %10s %7sx\n' "pingpong p99" "$(fmt_us "$g_p99")" "$(fmt_us "$n_p99")" "$(ratio "$g_p99" "$n_p99")"
g_cpu="$(m "${cpu_of[pp:gateway]}")"; n_cpu="$(m "${cpu_of[pp:nginx]}")"
printf '  %-40s %10s %10s %7sx\n' "pingpong CPU us per relayed message" "$g_cpu" "$n_cpu" "$(ratio "$g_cpu" "$n_cpu")"
g_tp="$(m "${rate_of[tp:gateway]}")"; n_tp="$(m "${rate_of[tp:nginx]}")"
g_mib="$(m "${mib_of[gateway]}")"; n_mib="$(m "${mib_of[nginx]}")"
printf '  %-40s %10.0f %10.0f %7sx\n' "throughput messages/s ($((bin_size / 1024)) KiB)" "$g_tp" "$n_tp" "$(ratio "$g_tp" "$n_tp")"
printf '  %-40s %10.1f %10.1f %7sx\n' "throughput MiB/s (each way)" "$g_mib" "$n_mib" "$(ratio "$g_mib" "$n_mib")"
g_tcpu="$(m "${cpu_of[tp:gateway]}")"; n_tcpu="$(m "${cpu_of[tp:nginx]}")"
printf '  %-40s %10s %10s %7sx\n' "throughput CPU us per relayed message" "$g_tcpu" "$n_tcpu" "$(ratio "$g_tcpu" "$n_tcpu")"
if (( idle_sessions > 0 )); then
  printf '  %-40s %10s %10s %7sx\n' "idle session resident memory, KiB" "${idle_kib[gateway]}" \
    "${idle_kib[nginx]}" "$(ratio "${idle_kib[gateway]}" "${idle_kib[nginx]}")"
fi
echo
echo "gateway log: $(per "$(m "${logb_of[pp]}")" 1) bytes per relayed pingpong message (${msg_size}-byte payload)," \
  "$(per "$(m "${logb_of[tp]}")" 1) per relayed throughput message (${bin_size}-byte payload);" \
  "logs/route.log $(file_size "$gateway_log") bytes in all"
if (( records_ok )); then
  echo "gateway log records: one \"copyFromBackend recv\" per client message and one \"copyToBackend recv\" per echo in every measured run"
else
  echo "gateway log records DO NOT MATCH the messages (copyFromBackend/copyToBackend records for sent/echoed messages):"
  printf '  %s\n' "${records_note[@]}"
fi
echo "nginx access log: $(wc -l <"$ndir/logs/access.log") lines (one per session, written when it ends)"
total_failed=0
for k in "${!failures[@]}"; do total_failed=$(( total_failed + failures[$k] )); done
if (( total_failed > 0 )); then
  echo
  echo "warning: $total_failed clients failed across the measured runs:"
  for k in "${!failures[@]}"; do
    if (( failures[$k] > 0 )); then echo "  $k: ${failures[$k]}"; fi
  done
  grep -h 'failure' "$work"/round*.txt | sort | uniq -c | sort -rn | head -5 | sed 's/^/  /'
fi
exit 0
