#!/usr/bin/env bash
# Builds every fuzz target and runs each for a bounded time from its seed corpus, as many
# at once as there are cores (FUZZ_JOBS):
#   fuzz/run.sh                   (FUZZ_SECONDS=30 per target by default)
#   FUZZ_SECONDS=600 fuzz/run.sh  (longer; see fuzz/README.md)
#   fuzz/run.sh rewrite cookie_file   (only these targets)
# FUZZ_BUILD_DIR sets where the targets are built (default build-fuzz/).
# New inputs found go to a scratch directory, not into the committed corpus; a crash
# leaves its input (crash-*) in the build directory and fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
# A fixed seed makes the test command's runs repeat the same inputs; FUZZ_SEED=0 lets
# libFuzzer pick one, for exploring by hand.
seed="${FUZZ_SEED:-1}"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=($(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//'))
fi
# The targets are built by CMake with clang and the sanitizers; the test command's
# sanitizer build (build-asan) is such a build, and FUZZ_BUILD_DIR=build-asan reuses it.
"$root/scripts/build.sh" "$out" RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DGATEWAY_FUZZ=ON

jobs="${FUZZ_JOBS:-$(nproc)}"
fuzz_one() {
  local target="$1" scratch status=0
  scratch="$(mktemp -d)"
  (cd "$out" && exec "./${target}_fuzz" -max_total_time="$seconds" -seed="$seed" -rss_limit_mb=2048 \
      "$scratch" "$root/fuzz/corpus/$target") >"$out/$target.log" 2>&1 || status=$?
  rm -rf "$scratch"
  return "$status"
}

echo "fuzz: ${targets[*]}, ${seconds}s each, $jobs at a time"
declare -A pids=()
for target in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  fuzz_one "$target" &
  pids[$target]=$!
done
# Results in a fixed order, whatever order the runs ended in.
failed=()
for target in "${targets[@]}"; do
  log="$out/$target.log"
  if ! wait "${pids[$target]}"; then
    tail -n 60 "$log"
    echo "fuzz: $target FAILED (log: $log)" >&2
    failed+=("$target")
  else
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log" || tail -n 1 "$log")"
  fi
done
# Every target runs even when one fails, so that one run shows all of the failures.
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
