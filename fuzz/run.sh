#!/usr/bin/env bash
# Builds every fuzz target and runs each for a bounded time from its seed corpus:
#   fuzz/run.sh                   (FUZZ_SECONDS=30 per target by default)
# New inputs found go to a scratch directory, not into the committed corpus; a crash
# leaves its input (crash-*) in build-fuzz/ and fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-30}"
"$root/fuzz/build.sh" "$out"

for target in ws_frame_reader; do
  scratch="$(mktemp -d)"
  log="$out/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if ! (cd "$out" && "./${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
          "$scratch" "$root/fuzz/corpus/$target" >"$log" 2>&1); then
    rm -rf "$scratch"
    tail -n 60 "$log"
    echo "fuzz: $target FAILED (log: $log)" >&2
    exit 1
  fi
  rm -rf "$scratch"
  grep -E '^Done [0-9]+ runs' "$log" || tail -n 1 "$log"
done
