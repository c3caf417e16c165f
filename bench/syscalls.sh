#!/usr/bin/env bash
# System calls per forwarded request, and (ROUNDS > 0) requests per second, for one or more
# gateway binaries side by side (say one on epoll and one on io_uring):
#
#   bench/syscalls.sh build/route-gateway build-uring/route-gateway
#   N=5000 ROUNDS=3 bench/syscalls.sh A B
#
# Each binary is started from a temp directory of its own (GATEWAY_MODE=release, its log
# on) with an nginx upstream, module m registered, on the CPUs that compare.sh would give
# (FORWARDER_CPUS for the gateways, UPSTREAM_CPUS for nginx, LOAD_CPUS for the client and
# wrk; see plan_cpus in lib.sh). A keep-alive client (bench/keepalive_client.py) sends
# WARMUP GETs to /m/small, then N more while `perf stat -e raw_syscalls:sys_enter` counts
# the system calls of all the gateway's threads (a tracepoint, there where the hardware
# counters are not), and then N more under `strace -c -f` for the calls by name (strace
# slows every call; only its counts are used). Printed: system calls per request from perf,
# and the calls by name per request from strace.
#
# With ROUNDS > 0, wrk -t1 -c64 loads /m/small for DURATION seconds per binary and round,
# the binaries in turn, the order rotated each round, with perf counting the system calls
# under that load too; the median req/s of each is printed. One keep-alive client shows the
# calls of one request with nothing to share a wait with; under wrk's 64 connections one
# wait serves several. The machine is shared: take the rates as a rough guide, the counts
# as the figures.
#
# Environment: N (2000), WARMUP (200), ROUNDS (0), DURATION (10), FORWARDER_CPUS,
# UPSTREAM_CPUS, LOAD_CPUS, PIN, BENCH_KEEP=1.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

[ $# -ge 1 ] || die "usage: syscalls.sh GATEWAY_BIN..."
n="${N:-2000}"
warmup="${WARMUP:-200}"
rounds="${ROUNDS:-0}"
duration="$(seconds_of "${DURATION:-10}")"
client="$root/bench/keepalive_client.py"
start_timeout_s=10
for v in n warmup rounds duration; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || die "$v must be a whole number, got '${!v}'"
done
require_tools perf strace wrk nginx curl python3 taskset
plan_cpus
bins=()
for b in "$@"; do
  [ -x "$b" ] || die "no gateway binary at $b"
  bins+=("$(realpath "$b")")
done

work="$(mktemp -d /tmp/bench-syscalls.XXXXXX)"
install_cleanup
allow_time_wait_reuse
upstream_port="$(free_port)"
write_upstream "$work/upstream" "$( [ -n "$upstream_cpus" ] && cpu_count "$upstream_cpus" || echo 2)" \
  "$upstream_port" </dev/null
run_cpus="$upstream_cpus" start_nginx upstream "$work/upstream" "http://127.0.0.1:$upstream_port/small"

ports=()
gateway_pids=()
for i in "${!bins[@]}"; do
  ports[i]="$(free_port)"
  run_cpus="$forwarder_cpus" start_gateway "${bins[$i]}" release "${ports[$i]}" "$work/gateway.$i" \
    -remoteHost "127.0.0.1:$upstream_port"
  register_module "${ports[$i]}" m "$upstream_port"
  gateway_pids[i]="$started_pid"
done
set_pin "$load_cpus"
load_pin=("${pin[@]}")
client_cmd=("${load_pin[@]}" python3 "$client")

echo "gateways on ${forwarder_cpus:-any CPU} ($(gateway_loops "${gateway_pids[0]}") loops), nginx on ${upstream_cpus:-any CPU}, client and wrk on ${load_cpus:-any CPU}"
for i in "${!bins[@]}"; do
  port="${ports[$i]}" pid="${gateway_pids[$i]}"
  "${client_cmd[@]}" "$port" get /m/small "$warmup" || die "the client failed"
  perf stat -e raw_syscalls:sys_enter -p "$pid" -o "$work/perf.$i" -- \
    "${client_cmd[@]}" "$port" get /m/small "$n" 2>/dev/null || die "the client failed under perf"
  calls="$(awk '/raw_syscalls:sys_enter/ { gsub(",", "", $1); print $1 }' "$work/perf.$i")"
  [ -n "$calls" ] || die "perf counted nothing: $(tail -3 "$work/perf.$i")"
  strace -c -f -p "$pid" -o "$work/strace.$i" 2>/dev/null &
  tracer=$!
  # strace must be attached to every thread before the requests start; it says nothing when
  # it is, so give it a moment.
  sleep 1
  "${client_cmd[@]}" "$port" get /m/small "$n" || die "the client failed under strace"
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  echo "${bins[$i]}: $(awk -v c="$calls" -v n="$n" 'BEGIN { printf "%.2f", c / n }') system calls per request (perf, $n requests)"
  awk -v n="$n" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      printf "    %-16s %7.2f\n", $NF, $4 / n }' "$work/strace.$i" | sort -k2 -rn
done

if (( rounds > 0 )); then
  declare -A rates
  for (( r = 0; r < rounds; r++ )); do
    for (( k = 0; k < ${#bins[@]}; k++ )); do
      i=$(( (k + r) % ${#bins[@]} ))
      out="$work/wrk.$r.$i"
      # perf runs wrk as its workload, so that it counts over exactly wrk's run.
      perf stat -e raw_syscalls:sys_enter -p "${gateway_pids[$i]}" -o "$out.perf" -- \
        "${load_pin[@]}" timeout --kill-after=5 $(( duration + 30 )) wrk -t1 -c64 -d"${duration}s" --latency \
        "http://127.0.0.1:${ports[$i]}/m/small" >"$out" 2>&1 || die "wrk failed: $(tail -3 "$out")"
      read -r rate _ _ sock bad <<<"$(parse_wrk "$out")"
      done_requests="$(awk '/requests in/ { print $1 }' "$out")"
      calls="$(awk '/raw_syscalls:sys_enter/ { gsub(",", "", $1); print $1 }' "$out.perf")"
      echo "round $(( r + 1 )): ${bins[$i]}: $rate req/s, $(awk -v c="$calls" -v n="$done_requests" \
        'BEGIN { printf "%.2f", c / n }') system calls per request under load ($sock socket errors, $bad answers >= 400)"
      rates[$i]="${rates[$i]:-} $rate"
    done
  done
  for i in "${!bins[@]}"; do
    # shellcheck disable=SC2086
    echo "median: ${bins[$i]}: $(median ${rates[$i]}) req/s"
  done
fi
