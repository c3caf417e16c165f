#!/usr/bin/env bash
# Measures what a large upload costs the forwarder that keeps it for re-sending: one
# upstream that reads the whole body and answers with its length (a small Python server),
# reached through the gateway (registered as module "m") and through nginx as reverse
# proxy, which also keeps request bodies (in a temporary file beyond 16 KiB). curl posts a
# file of SIZE_MB MiB with a Content-Length, ROUNDS times through each, in turn.
#
# Reported per forwarder: the time of each upload, and the growth of its peak resident
# memory (VmHWM, nginx's master and workers summed) from after a 2 MiB warm-up to after
# the last upload. The gateway keeps up to 1 MiB of a body in memory and the rest in an
# unnamed temporary file, so its growth should stay within a few MiB whatever SIZE_MB.
#
# Environment (defaults in brackets):
#   SIZE_MB [300]         the upload's size in MiB
#   ROUNDS [2]            uploads through each forwarder
#   NGINX_WORKERS [2]     worker_processes of the proxy nginx
#   GATEWAY_MODE [release] passed to the gateway
#   BENCH_NO_BUILD [0]    1 skips the incremental build of build-bench
#   GATEWAY_BIN [build-bench/route-gateway]  another gateway binary (no build then)
#   BENCH_KEEP [0]        1 keeps the temp directory (logs, configs)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

size_mb="${SIZE_MB:-300}"
rounds="${ROUNDS:-2}"
nginx_workers="${NGINX_WORKERS:-2}"
gateway_mode="${GATEWAY_MODE:-release}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=10

[[ "$size_mb" =~ ^[1-9][0-9]*$ ]] || die "SIZE_MB must be a positive integer, got '$size_mb'"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"

require_tools nginx curl python3
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

work="$(mktemp -d /tmp/bench-upload.XXXXXX)"
install_cleanup

# ---- the upstream ------------------------------------------------------------------
# Reads the request body to its end (Content-Length or chunked) and answers its length.
cat >"$work/upstream.py" <<'EOF'
import socketserver, sys

class Counting(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline()
            if not line:
                return
            length, chunked = 0, False
            while True:
                header = self.rfile.readline()
                if header in (b"\r\n", b"\n", b""):
                    break
                name, _, value = header.decode("latin-1").partition(":")
                name, value = name.strip().lower(), value.strip().lower()
                if name == "content-length":
                    length = int(value)
                elif name == "transfer-encoding" and "chunked" in value:
                    chunked = True
            total = 0
            if chunked:
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    total += self.skip(size)
                    self.rfile.readline()
            else:
                total = self.skip(length)
            body = str(total).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            return

    def skip(self, size):
        done = 0
        while done < size:
            piece = self.rfile.read(min(1 << 20, size - done))
            if not piece:
                break
            done += len(piece)
        return done

class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

Server(("127.0.0.1", int(sys.argv[1])), Counting).serve_forever()
EOF
upstream_port="$(free_port)"
python3 "$work/upstream.py" "$upstream_port" >"$work/upstream.log" 2>&1 &
bench_pids+=("$!"); bench_signals+=(TERM)
deadline=$(( SECONDS + start_timeout_s ))
until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$upstream_port/"; do
  (( SECONDS < deadline )) || die "the upstream did not answer within ${start_timeout_s}s"
  sleep 0.1
done

# ---- the forwarders ----------------------------------------------------------------
gateway_port="$(free_port)"
start_gateway "$gateway_bin" "$gateway_mode" "$gateway_port" "$work/gateway"
gateway_pid="$started_pid"
curl -sS --max-time 10 -o /dev/null -d "{\"module_name\":\"m\",\"port\":\"$upstream_port\"}" \
  "http://127.0.0.1:$gateway_port/quorvel/registry" || die "module registration failed"

proxy_port="$(free_port)"
write_nginx_conf "$work/nginx" "$nginx_workers" <<EOF
  access_log $work/nginx/logs/access.log;
  server {
    listen 127.0.0.1:$proxy_port;
    client_max_body_size 0;
    location = /quorvel/health { return 200 '{"status":"OK"}'; }
    location /m/ { proxy_pass http://127.0.0.1:$upstream_port/; }
  }
EOF
start_nginx nginx "$work/nginx" "http://127.0.0.1:$proxy_port/quorvel/health"
nginx_pid="$started_pid"

# ---- uploads -----------------------------------------------------------------------
head -c $(( 2 << 20 )) /dev/urandom >"$work/warmup.bin"
head -c $(( size_mb << 20 )) /dev/urandom >"$work/upload.bin"
expected="$(( size_mb << 20 ))"

# upload PORT FILE: prints the seconds taken; fails unless the upstream got every byte.
upload() {
  local port="$1" file="$2" out
  out="$(curl -sS --max-time 600 -X POST -T "$file" -H 'Content-Type: application/octet-stream' \
    -w ' %{http_code} %{time_total}' "http://127.0.0.1:$port/m/upload")" || die "upload through :$port failed"
  read -r got code seconds <<<"$out"
  [ "$code" = 200 ] && [ "$got" = "$(stat -c %s "$file")" ] ||
    die "upload through :$port: status $code, upstream got $got bytes of $(stat -c %s "$file")"
  echo "$seconds"
}

hwm_of() {
  if [ "$1" = gateway ]; then vmhwm_kb "$gateway_pid"; else nginx_tree_hwm "$nginx_pid" | cut -d' ' -f1; fi
}
declare -A port=([gateway]="$gateway_port" [nginx]="$proxy_port") idle times
for f in gateway nginx; do
  upload "${port[$f]}" "$work/warmup.bin" >/dev/null
  idle[$f]="$(hwm_of "$f")"
done
for r in $(seq "$rounds"); do
  for f in gateway nginx; do
    times[$f]+="$(upload "${port[$f]}" "$work/upload.bin")s "
  done
done

echo "upload of $size_mb MiB ($expected bytes), $rounds rounds"
for f in gateway nginx; do
  peak="$(hwm_of "$f")"
  printf '%-8s times: %s  peak resident growth: %d MiB (idle %d MiB, peak %d MiB)\n' "$f" "${times[$f]}" \
    $(( (peak - idle[$f]) / 1024 )) $(( idle[$f] / 1024 )) $(( peak / 1024 ))
done
