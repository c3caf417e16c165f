#!/usr/bin/env bash
# Counts the gateway's instructions per request under callgrind, the figure that does not
# move with the machine's noise: for deciding between two versions of the hot path.
#
# The gateway runs under `valgrind --tool=callgrind` beside an nginx upstream, as users run
# it (GATEWAY_MODE=release, logs/route.log on). Each case sends WARMUP requests on one
# keep-alive curl connection, zeroes the counters, sends REQUESTS more and dumps them: the
# dump's total over REQUESTS is the figure, so start-up and warm-up are left out.
#
# Cases (CASES, by default all):
#   small        GET /m/small, module m registered to the upstream: a forwarded small GET
#   api          GET /api/small to the back end (the upstream), which carries the Cookie
#                line of the jar: one cookie set beforehand by /api/setcookie
#   samecookie   GET /api/samecookie, whose answer sets the same cookie again: the capture
#                of an unchanged cookie
#
# Environment (defaults in brackets): REQUESTS [2000], WARMUP [200], CASES
# [small api samecookie], GATEWAY_BIN [build-bench/route-gateway, built incrementally],
# BENCH_NO_BUILD [0], BENCH_KEEP [0] (keeps the temp directory with the dumps), ADMIN_PORT
# [0] (1: the gateway runs with its admin port open, on a free port).
# Output: one line per case, "CASE INSTRUCTIONS_PER_REQUEST".
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

requests="${REQUESTS:-2000}"
warmup="${WARMUP:-200}"
cases="${CASES:-small api samecookie}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=60

[[ "$requests" =~ ^[1-9][0-9]*$ && "$warmup" =~ ^[0-9]+$ ]] || die "REQUESTS and WARMUP must be whole numbers"
for c in $cases; do
  case "$c" in small | api | samecookie) ;; *) die "unknown case '$c' in CASES (small, api, samecookie)" ;; esac
done

require_tools valgrind callgrind_control nginx curl python3
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"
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

gateway_port="$(free_port)"
gdir="$work/gateway"
gateway_launcher=(valgrind --tool=callgrind "--callgrind-out-file=$gdir/callgrind.out.%p")
if [ "${ADMIN_PORT:-0}" = 1 ]; then
  gateway_launcher=(env "GATEWAY_ADMIN_PORT=$(free_port)" "${gateway_launcher[@]}")
fi
start_gateway "$gateway_bin" release "$gateway_port" "$gdir" -remoteHost "127.0.0.1:$upstream_port"
gateway_pid="$started_pid"
register_module "$gateway_port" m "$upstream_port"
curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$gateway_port/api/setcookie" ||
  die "GET /api/setcookie failed"

# N requests for PATH on one keep-alive connection; every answer must be 200.
send() {
  local path="$1" n="$2" codes
  (( n > 0 )) || return 0
  codes="$(curl -s -o /dev/null -w '%{http_code}\n' --max-time 600 \
    "http://127.0.0.1:$gateway_port$path?[1-$n]" | sort -u | tr '\n' ' ')"
  [ "$codes" = "200 " ] || die "GET $path answered $codes"
}

for c in $cases; do
  case "$c" in
    small) path=/m/small ;;
    api) path=/api/small ;;
    samecookie) path=/api/samecookie ;;
  esac
  send "$path" "$warmup"
  callgrind_control --zero "$gateway_pid" >/dev/null 2>&1
  send "$path" "$requests"
  before="$(ls "$gdir"/callgrind.out.* 2>/dev/null | wc -l)"
  callgrind_control --dump="$c" "$gateway_pid" >/dev/null 2>&1
  deadline=$(( SECONDS + 60 ))
  until (( $(ls "$gdir"/callgrind.out.* 2>/dev/null | wc -l) > before )); do
    (( SECONDS < deadline )) || die "callgrind wrote no dump for $c"
    sleep 0.2
  done
  dump="$(ls -t "$gdir"/callgrind.out.* | head -1)"
  total="$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")"
  [ -n "$total" ] || die "no total in $dump"
  echo "$c $(( total / requests ))"
done
