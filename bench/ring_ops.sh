#!/usr/bin/env bash
# Instructions and system calls per request of a loop's upstream I/O alone, on each kind
# of loop (bench/ring_ops.cpp): Asio's sockets on epoll, Asio's sockets on a loop that
# waits on its ring, and LoopSocket's ring operations. Each mode runs N1 and N2 requests
# on one connection at a time; the figures are the (N2 - N1) differences, under callgrind
# (instructions, which do not move with the machine's noise) and perf (system calls of
# the process alone, not its upstream's).
#
# Environment: N1 [500], N2 [2500], RING_OPS_BIN [build-bench/ring_ops, built
# incrementally], BENCH_NO_BUILD [0].
# Output: "MODE INSTRUCTIONS_PER_REQUEST SYSTEM_CALLS_PER_REQUEST", one line per mode.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

n1="${N1:-500}"
n2="${N2:-2500}"
[[ "$n1" =~ ^[0-9]+$ && "$n2" =~ ^[0-9]+$ && "$n2" -gt "$n1" ]] || die "N1 and N2 must be whole numbers, N2 > N1"
require_tools valgrind perf
build_targets build-bench ring_ops
bin="${RING_OPS_BIN:-$root/build-bench/ring_ops}"
[ -x "$bin" ] || die "no ring_ops at $bin"

work="$(mktemp -d /tmp/bench-ring-ops.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The total of one run: callgrind's instructions of the process itself (its upstream is
# a child with a file of its own), perf's system calls without the child's.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$bin" "$1" "$2" 2>/dev/null ||
    die "ring_ops $1 $2 failed under callgrind"
  local parent
  parent="$(cd "$work" && ls cg.* | sort -t. -k2 -n | head -1)"
  awk '/^summary:/ { print $2 }' "$work/$parent"
  rm -f "$work"/cg.*
}
system_calls() {
  perf stat --no-inherit -e raw_syscalls:sys_enter -o "$work/perf" -- "$bin" "$1" "$2" || die "ring_ops $1 $2 failed"
  awk '/raw_syscalls:sys_enter/ { gsub(",", "", $1); print $1 }' "$work/perf"
}

for mode in epoll waiter ring; do
  i1="$(instructions "$mode" "$n1")" i2="$(instructions "$mode" "$n2")"
  s1="$(system_calls "$mode" "$n1")" s2="$(system_calls "$mode" "$n2")"
  awk -v m="$mode" -v i1="$i1" -v i2="$i2" -v s1="$s1" -v s2="$s2" -v n="$((n2 - n1))" \
    'BEGIN { printf "%s %.0f %.2f\n", m, (i2 - i1) / n, (s2 - s1) / n }'
done
