# shellcheck shell=bash disable=SC2154,SC2034
# (root, work, wrk_* come from the sourcing script; the helpers set variables it reads)
# Helpers shared by the benchmark scripts; sourced, never run. The sourcing script sets
# `set -euo pipefail` and, before calling the helpers, these variables:
#   root            the repository
#   work            its temp directory (removed on exit unless BENCH_KEEP=1)
#   wrk_threads, wrk_conns   wrk -t and -c
#   start_timeout_s how long a server may take to answer its first request
# Servers started with start_gateway / start_nginx are stopped on exit, in the order they
# were started. A server runs on the CPUs of `run_cpus` when the call sets it
# (`run_cpus=4,5 start_nginx ...`), wrk and the idle sessions' ws_load on `load_cpus`
# (see plan_cpus); unset or empty, anywhere.

bench_name="$(basename "$0")"

die() { echo "$bench_name: $*" >&2; exit 1; }

# wrk's -d accepts a bare number (seconds) or a number with s/m/h.
seconds_of() {
  local d="$1"
  case "$d" in
    *h) echo $(( ${d%h} * 3600 )) ;;
    *m) echo $(( ${d%m} * 60 )) ;;
    *s) echo "${d%s}" ;;
    *) echo "$d" ;;
  esac
}

# ---- tools and build ---------------------------------------------------------------
# Installs what is missing through scripts/setup.sh, then fails if it is still missing.
require_tools() {
  export PATH="$PATH:/usr/sbin"
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      "$root/scripts/setup.sh"
      break
    fi
  done
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool not found"
  done
}

# Builds each TARGET in DIR (Release, two jobs: the machine has two cores) unless
# BENCH_NO_BUILD=1; never the tests, which may be mid-edit.
build_targets() {
  local dir="$1" t
  shift
  [ "${BENCH_NO_BUILD:-0}" = 1 ] && return 0
  export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
  for t in "$@"; do
    echo "building $t in $dir (Release)..." >&2
    BUILD_TARGET="$t" "$root/scripts/build.sh" "$dir" Release -DGATEWAY_BENCH=ON >&2 || die "$t build failed"
  done
}

# Builds the gateway alone in DIR unless GATEWAY_BIN names another binary.
build_gateway() {
  [ -n "${GATEWAY_BIN:-}" ] || build_targets "$1" route-gateway
}

# ---- CPUs --------------------------------------------------------------------------
load_cpus=""

# Expands a CPU list in taskset's notation ("0-3,8") to one CPU per line; fails on
# anything else.
expand_cpus() {
  awk -v list="$1" 'BEGIN {
    n = split(list, parts, ",")
    if (n == 0) exit 1
    for (i = 1; i <= n; i++) {
      if (parts[i] ~ /^[0-9]+$/) print parts[i] + 0
      else if (parts[i] ~ /^[0-9]+-[0-9]+$/) {
        split(parts[i], r, "-")
        if (r[1] + 0 > r[2] + 0) exit 1
        for (c = r[1] + 0; c <= r[2] + 0; c++) print c
      } else exit 1
    } }'
}

# The CPUs this script may run on (its affinity), one per line.
usable_cpus() { expand_cpus "$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$$/status")"; }

cpu_count() { expand_cpus "$1" | wc -l; }

# Sets the array `pin` to the command prefix that runs a command on the CPU list $1, or to
# nothing when it is empty. taskset execs the command, so a process started through the
# prefix keeps the pid that `$!` gives.
set_pin() {
  pin=()
  if [ -n "${1:-}" ]; then pin=(taskset -c "$1"); fi
}

# plan_cpus: where the forwarder under test, the upstreams and the load run, each on CPUs
# of its own so that no one's load takes time from another. FORWARDER_CPUS, UPSTREAM_CPUS
# and LOAD_CPUS (taskset lists) choose them; those not given default, on an affinity of 8
# or more CPUs, to its 3rd and 4th CPU for the forwarder, 5th and 6th for the upstreams
# and 7th and 8th for the load, leaving the first two to the script, its curl checks and
# the system. On fewer CPUs nothing is pinned unless all three are given; PIN=0 pins
# nothing. Every CPU must be in the script's affinity, and the forwarder's must be its
# alone. Sets forwarder_cpus, upstream_cpus and load_cpus (all empty when unpinned).
plan_cpus() {
  local usable n v list c
  forwarder_cpus=""; upstream_cpus=""; load_cpus=""
  [ "${PIN:-1}" != 0 ] || return 0
  usable="$(usable_cpus)"
  n="$(wc -l <<<"$usable")"
  forwarder_cpus="${FORWARDER_CPUS:-}"; upstream_cpus="${UPSTREAM_CPUS:-}"; load_cpus="${LOAD_CPUS:-}"
  [ -n "$forwarder_cpus$upstream_cpus$load_cpus" ] || (( n >= 8 )) || return 0
  if (( n >= 8 )); then
    : "${forwarder_cpus:=$(sed -n '3p;4p' <<<"$usable" | paste -sd,)}"
    : "${upstream_cpus:=$(sed -n '5p;6p' <<<"$usable" | paste -sd,)}"
    : "${load_cpus:=$(sed -n '7p;8p' <<<"$usable" | paste -sd,)}"
  fi
  for v in forwarder_cpus upstream_cpus load_cpus; do
    list="${!v}"
    [ -n "$list" ] ||
      die "with $n usable CPUs give all of FORWARDER_CPUS, UPSTREAM_CPUS and LOAD_CPUS, or none"
    expand_cpus "$list" >/dev/null || die "${v^^} is not a CPU list: '$list'"
    for c in $(expand_cpus "$list"); do
      grep -qx "$c" <<<"$usable" || die "${v^^}=$list: CPU $c is not in this script's affinity ($(paste -sd, <<<"$usable"))"
    done
  done
  for c in $(expand_cpus "$forwarder_cpus"); do
    if expand_cpus "$upstream_cpus,$load_cpus" | grep -qx "$c"; then
      die "CPU $c is both the forwarder's (FORWARDER_CPUS=$forwarder_cpus) and the upstreams' or the load's"
    fi
  done
}

# The CPUs each thread of PID and of its children may run on, as "LIST" or "LIST1 / LIST2"
# when they differ: shows that a server kept the CPUs it was started on.
tree_affinity() {
  local p
  for p in $(tree_pids "$1"); do
    cat "/proc/$p/task/"*/status 2>/dev/null | awk '/^Cpus_allowed_list:/ { print $2 }'
  done | sort -u | paste -sd/ | sed 's|/| / |g'
}

# The gateway's event loops: its main thread and each "gateway-loop" thread.
gateway_loops() {
  echo $(( 1 + $(cat "/proc/$1/task/"*/comm 2>/dev/null | grep -cx gateway-loop || true) ))
}

# ---- servers -----------------------------------------------------------------------
bench_pids=()     # servers to stop on exit, in start order
bench_signals=()  # the signal that stops each one gracefully
bench_on_exit=()  # further commands run on exit, after the servers stopped

stop_pid() {
  local pid="$1" sig="$2"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local i cmd
  for i in "${!bench_pids[@]}"; do
    stop_pid "${bench_pids[$i]}" "${bench_signals[$i]}"
  done
  bench_pids=(); bench_signals=()
  for cmd in "${bench_on_exit[@]}"; do
    eval "$cmd" || true
  done
  bench_on_exit=()
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}

# Installs the exit and signal traps; call once `work` exists.
install_cleanup() {
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# A port that was free a moment ago on loopback; the kernel picks it.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until URL answers 200 while PID lives; fails after start_timeout_s.
wait_ready() {
  local name="$1" pid="$2" url="$3" deadline=$(( SECONDS + start_timeout_s ))
  while (( SECONDS < deadline )); do
    kill -0 "$pid" 2>/dev/null || die "$name exited during start-up; its output:"
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url")" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  die "$name did not answer 200 on $url within ${start_timeout_s}s"
}

# Prints the tail of each log file that exists, prefixed with the server's name.
show_logs() {
  local name="$1" f
  shift
  for f in "$@"; do
    [ -s "$f" ] && tail -n 20 "$f" | sed "s/^/  $name: /" >&2
  done
  return 0
}

# start_gateway BIN MODE PORT DIR [OPTION...]: starts BIN -port PORT [OPTION...] with DIR
# as working directory (its logs/route.log lands there), standard output to
# DIR/stdout.log, and waits for its health probe. Sets `started_pid`. A script that sets
# the array `gateway_launcher` (e.g. valgrind and its options) has BIN run through it.
# The gateway runs as many event loops as it may use CPUs: run_cpus sets their number.
gateway_launcher=()
start_gateway() {
  local bin="$1" mode="$2" port="$3" dir="$4"
  shift 4
  case "$bin" in /*) ;; *) bin="$PWD/$bin" ;; esac  # it runs from DIR
  mkdir -p "$dir"
  set_pin "${run_cpus:-}"
  (
    cd "$dir" || exit 1
    GATEWAY_MODE="$mode" exec "${pin[@]}" "${gateway_launcher[@]}" "$bin" -port "$port" "$@" \
      >>"$dir/stdout.log" 2>"$dir/stderr.log"
  ) &
  started_pid=$!
  bench_pids+=("$started_pid"); bench_signals+=(TERM)
  if ! ( wait_ready gateway "$started_pid" "http://127.0.0.1:$port/quorvel/health" ); then
    show_logs gateway "$dir/stderr.log" "$dir/stdout.log"
    exit 1
  fi
}

# register_module GATEWAY_PORT NAME PORT: registers module NAME on 127.0.0.1:PORT with the
# gateway, so that /NAME/... reaches the module without the key; fails otherwise.
register_module() {
  local gateway_port="$1" name="$2" port="$3" status
  status="$(curl -s -o "$work/registry.out" -w '%{http_code}' --max-time 5 \
    -d "{\"module_name\":\"$name\",\"port\":\"$port\"}" \
    "http://127.0.0.1:$gateway_port/quorvel/registry" || true)"
  [ "$status" = 200 ] ||
    die "registering module $name gave HTTP $status: $(cat "$work/registry.out" 2>/dev/null)"
}

# Writes DIR/nginx.conf: WORKERS worker processes of CONNECTIONS connections each
# (default 1024), pid, error log and temp paths inside DIR, then an http block made of
# the lines read from standard input.
write_nginx_conf() {
  local dir="$1" workers="$2" connections="${3:-1024}" user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$dir/logs" "$dir/tmp"
  {
    cat <<EOF
$user_line
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections $connections; }
http {
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
EOF
    cat
    echo "}"
  } >"$dir/nginx.conf"
}

# Runs nginx in the foreground on DIR/nginx.conf and waits until URL answers 200.
# Sets `started_pid` (the master).
start_nginx() {
  local name="$1" dir="$2" url="$3"
  set_pin "${run_cpus:-}"
  "${pin[@]}" nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" -g 'daemon off;' \
    >"$dir/stdout.log" 2>&1 &
  started_pid=$!
  bench_pids+=("$started_pid"); bench_signals+=(QUIT)  # graceful: the master stops its workers
  if ! ( wait_ready "$name" "$started_pid" "$url" ); then
    show_logs "$name" "$dir/stdout.log" "$dir/logs/error.log"
    exit 1
  fi
}

# Runs HAProxy in the foreground on DIR/haproxy.cfg, output to DIR/haproxy.log, and waits
# until URL answers 200. Sets `started_pid`.
start_haproxy() {
  local name="$1" dir="$2" url="$3"
  haproxy -c -q -f "$dir/haproxy.cfg" >"$dir/check.log" 2>&1 ||
    { show_logs "$name" "$dir/check.log"; die "$name: haproxy refused its configuration"; }
  set_pin "${run_cpus:-}"
  "${pin[@]}" haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
  started_pid=$!
  bench_pids+=("$started_pid"); bench_signals+=(TERM)
  if ! ( wait_ready "$name" "$started_pid" "$url" ); then
    show_logs "$name" "$dir/haproxy.log"
    exit 1
  fi
}

# ---- the upstream ------------------------------------------------------------------
# write_upstream DIR WORKERS PORT: an nginx that answers straight from its configuration
# or a cached static file, no access log, so that its own cost stays small next to what
# forwarding adds: /small "ok", /big a 64 KiB file of random bytes (DIR/big.bin), /post
# "ok" after a 16 KiB body (a sample body in DIR/post.bin), and the locations read from
# standard input. Start it with start_nginx.
write_upstream() {
  local dir="$1" workers="$2" port="$3" extra
  extra="$(cat)"
  mkdir -p "$dir"
  head -c 65536 /dev/urandom >"$dir/big.bin"
  head -c 16384 /dev/zero | tr '\0' x >"$dir/post.bin"
  write_nginx_conf "$dir" "$workers" <<EOF
  access_log off;
  client_body_buffer_size 32k;
  default_type text/plain;
  server {
    listen 127.0.0.1:$port;
    location /small { return 200 "ok"; }
    location = /big { alias $dir/big.bin; default_type application/octet-stream; }
    location /post { return 200 "ok"; }
$extra
  }
EOF
}

# check_answers NAME BASE_URL UPSTREAM_DIR: BASE_URL/small and a 16 KiB POST to
# BASE_URL/post answer "ok", BASE_URL/big the upstream's file byte for byte; fails
# otherwise. Run before any load, so that no figure comes from wrong answers.
check_answers() {
  local name="$1" u="$2" udir="$3" body
  body="$(curl -s --max-time 5 "$u/small" || true)"
  [ "$body" = ok ] || die "$name: GET /small answered '$body', not 'ok'"
  curl -s --max-time 5 -o "$work/check-big.bin" "$u/big" || die "$name: GET /big failed"
  cmp -s "$work/check-big.bin" "$udir/big.bin" || die "$name: GET /big is not the upstream's file"
  body="$(curl -s --max-time 5 -H 'Content-Type: application/octet-stream' \
    --data-binary "@$udir/post.bin" "$u/post" || true)"
  [ "$body" = ok ] || die "$name: POST /post answered '$body', not 'ok'"
}

# ---- loopback ports ----------------------------------------------------------------
# A forwarder that opens a connection to the upstream per request and closes it leaves
# TIME_WAIT entries to 127.0.0.1:UPSTREAM at a few thousand per second; without reuse of
# those the ephemeral range runs dry within seconds and connects fail. Linux's default
# (2) already allows reuse on loopback; 0 is raised to 1 for the run when the kernel lets
# us, and put back on exit. Sets `tw_note` (what was done) and `port_range`.
allow_time_wait_reuse() {
  local file=/proc/sys/net/ipv4/tcp_tw_reuse value
  value="$(cat "$file" 2>/dev/null || echo unknown)"
  tw_note="tcp_tw_reuse=$value (kept)"
  if [ "$value" = 0 ]; then
    if { echo 1 >"$file"; } 2>/dev/null; then
      tw_note="tcp_tw_reuse raised 0 -> 1 for the run"
      bench_on_exit+=("echo 0 >$file")
    else
      tw_note="tcp_tw_reuse=0 (could not raise it: connect errors may follow)"
    fi
  fi
  port_range="$(tr '\t' '-' </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo unknown)"
}

# ---- load --------------------------------------------------------------------------
# Runs wrk for DURATION against URL, output to FILE, with an optional Lua SCRIPT, on
# load_cpus; bounded by `timeout` in case a server stalls with connections open.
run_wrk() {
  local url="$1" duration="$2" file="$3" script="${4:-}" secs
  local args=("-t$wrk_threads" "-c$wrk_conns" "-d$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  secs="$(seconds_of "$duration")"
  set_pin "$load_cpus"
  timeout --kill-after=5 $(( secs + 30 )) "${pin[@]}" wrk "${args[@]}" "$url" >"$file" 2>&1 ||
    die "wrk failed against $url: $(tail -3 "$file")"
}

# Converts wrk's latency notation (e.g. 812.00us, 1.25ms, 2.00s) to microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); print v + 0 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
    else if (v ~ /m$/) { sub(/m$/, "", v); print v * 60e6 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1e6 }
    else print "nan" }'
}

# Prints "RPS P50_US P99_US SOCKET_ERRORS NON2XX" from a wrk output file. SOCKET_ERRORS
# adds up connect, read, write and time-out errors; NON2XX counts the answers wrk saw
# with a status of 400 or more (its "Non-2xx or 3xx responses" line).
parse_wrk() {
  local file="$1" rps p50 p99 errors
  rps="$(awk '/^Requests\/sec:/ { print $2 }' "$file")"
  p50="$(awk '$1 == "50%" { print $2; exit }' "$file")"
  p99="$(awk '$1 == "99%" { print $2; exit }' "$file")"
  errors="$(awk '
    /Socket errors:/ { gsub(",", ""); s += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { n += $NF }
    END { print s + 0, n + 0 }' "$file")"
  if [ -z "$rps" ] || [ -z "$p50" ] || [ -z "$p99" ]; then
    die "cannot parse wrk output $file"
  fi
  echo "$rps $(to_us "$p50") $(to_us "$p99") $errors"
}

# Prints wrk's socket error breakdown ("connect 0, read 0, write 0, timeout 0"), or
# nothing when it saw none.
socket_errors_of() {
  awk '/Socket errors:/ { sub(/^ *Socket errors: */, ""); print }' "$1"
}

fmt_us() { awk -v u="$1" 'BEGIN { if (u >= 1000) printf "%.2fms", u / 1000; else printf "%.0fus", u }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- memory ------------------------------------------------------------------------
# Peak resident memory of one process in kB, read while it still runs.
vmhwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# A process and its children: an nginx master and its workers, or a process alone.
tree_pids() { echo "$1"; pgrep -P "$1" || true; }

# Prints "KB PROCESSES": the VmHWM of an nginx master and its workers, summed.
nginx_tree_hwm() {
  local total=0 procs=0 p kb
  for p in $(tree_pids "$1"); do
    kb="$(vmhwm_kb "$p")"
    total=$(( total + ${kb:-0} )); procs=$(( procs + 1 ))
  done
  echo "$total $procs"
}

# Prints "KB PROCESSES": the VmRSS of PID and its children, summed.
tree_rss_kb() {
  local total=0 procs=0 p kb
  for p in $(tree_pids "$1"); do
    kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)"
    total=$(( total + ${kb:-0} )); procs=$(( procs + 1 ))
  done
  echo "$total $procs"
}

# utime + stime in clock ticks, summed over PID and its children (threads included).
tree_cpu_ticks() {
  local total=0 p t
  for p in $(tree_pids "$1"); do
    # The command name in the second field may hold spaces: count from after its ')'.
    t="$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }' || true)"
    total=$(( total + ${t:-0} ))
  done
  echo "$total"
}

# ---- WebSocket load (bench/ws_load.cpp) --------------------------------------------
# The value of KEY on the "RESULT key=value ..." line of a ws_load or health_probe output.
result_of() {
  awk -v k="$2" '/^RESULT / { for (i = 2; i <= NF; i++) { split($i, kv, "=");
    if (kv[1] == k) { print kv[2]; found = 1 } } } END { if (!found) exit 1 }' "$1" ||
    die "no $2 in $1: $(tail -3 "$1")"
}

# start_ws_echo BIN PORT LOG: the echo upstream `ws_load echo-server` on 127.0.0.1:PORT,
# output to LOG; waits until it answers its probe. Sets `started_pid`.
start_ws_echo() {
  local bin="$1" port="$2" log="$3"
  set_pin "${run_cpus:-}"
  "${pin[@]}" "$bin" echo-server "$port" >"$log" 2>&1 &
  started_pid=$!
  bench_pids+=("$started_pid"); bench_signals+=(TERM)
  if ! ( wait_ready ws-echo "$started_pid" "http://127.0.0.1:$port/" ); then
    show_logs ws-echo "$log"
    exit 1
  fi
}

# measure_idle BIN URL SESSIONS HOLD PID FILE: opens SESSIONS sessions through URL with
# `ws_load idle` (output to FILE), holds them HOLD seconds and closes them, reading the
# resident memory of the relay PID (with its children) before they open, while they are
# held and after they closed. Sets idle_open, idle_dropped (sessions), idle_before,
# idle_held, idle_after (kB) and idle_procs. Run it on a relay that has carried no load
# yet, so that memory freed by earlier load cannot hide what the sessions take.
measure_idle() {
  local bin="$1" url="$2" sessions="$3" hold="$4" pid="$5" file="$6"
  local load_pid deadline=$(( SECONDS + 90 ))
  read -r idle_before idle_procs <<<"$(tree_rss_kb "$pid")"
  set_pin "$load_cpus"
  timeout --kill-after=5 $(( hold + 120 )) "${pin[@]}" "$bin" idle "$url" "$sessions" "$hold" >"$file" 2>&1 &
  load_pid=$!
  bench_pids+=("$load_pid"); bench_signals+=(TERM)  # stopped with the servers if we fail
  until grep -q '^READY' "$file"; do
    kill -0 "$load_pid" 2>/dev/null || die "ws_load idle through $url ended early: $(tail -5 "$file")"
    (( SECONDS < deadline )) || die "ws_load idle through $url: sessions not open within 90 s"
    sleep 0.1
  done
  # Let the relay finish what the last sessions set off before reading its memory.
  sleep 1
  read -r idle_held _ <<<"$(tree_rss_kb "$pid")"
  wait "$load_pid" || die "ws_load idle through $url failed: $(tail -5 "$file")"
  sleep 1
  read -r idle_after _ <<<"$(tree_rss_kb "$pid")"
  idle_open="$(result_of "$file" open)"
  idle_dropped="$(result_of "$file" dropped)"
}

# ---- the log floor -----------------------------------------------------------------
# log_floor DIR THREADS PAYLOAD SECONDS: the WebSocket round trips per second that the log
# alone allows: THREADS threads (as many as the gateway has loops) append, for SECONDS, the
# records the gateway writes for PAYLOAD-byte binary messages (two per round trip) to a file
# in DIR, on the file system the gateway logs to, on run_cpus when the call sets it. Sets
# `log_floor_rate` (round trips/s), from bench/log_floor.cpp (built
# beside the gateway); empty when the tool is missing.
log_floor() {
  local dir="$1" threads="$2" payload="$3" secs="$4" bin="${log_floor_bin:-}" file
  log_floor_rate=""
  [ -n "$bin" ] && [ -x "$bin" ] || return 0
  file="$dir/../log-floor.txt"
  set_pin "${run_cpus:-}"
  timeout --kill-after=5 $(( secs + 30 )) "${pin[@]}" "$bin" "$dir" "$threads" "$secs" "$payload" >"$file" 2>&1 ||
    die "log_floor failed: $(tail -3 "$file")"
  log_floor_rate="$(result_of "$file" round_trips_per_s)"
}
