#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on), compiling the few project sources each one needs:
#   fuzz/build.sh [OUT_DIR]      (default build-fuzz/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I"$root/src")

clang++-14 "${flags[@]}" -o "$out/ws_frame_reader_fuzz" \
  "$root/fuzz/ws_frame_reader_fuzz.cpp" "$root/src/platform/websocket/frame_parser.cpp"
echo "fuzz: built $out/ws_frame_reader_fuzz"
