#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on):
#   fuzz/build.sh [OUT_DIR]      (default build-fuzz/)
# Each target is fuzz/NAME_fuzz.cpp linked with one archive of the project's sources
# (OUT_DIR/libgateway_fuzz.a), from which the linker takes only what the target reaches.
# The sources the targets exercise are compiled with coverage and the sanitizers; every
# other source is compiled plainly and quickly: it is there to satisfy the linker (the
# forwarding proxy's translation unit, for one, brings in the client transport, its
# dialer and TLS) and never runs under the fuzzer. Taking all of src/ the way
# CMakeLists.txt does keeps the link working as sources are added or split.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj"
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

# Exercised by some target (fuzz/*_fuzz.cpp). Boost.JSON (json_impl.cpp) is among them:
# its parser's branches guide the cookie file target towards well-formed files.
exercised=(
  src/platform/websocket/frame_parser.cpp
  src/registry_req.cpp src/platform/json_writer.cpp
  src/proxy/cookie_store.cpp src/platform/json_impl.cpp src/platform/http/headers.cpp
  src/platform/json_escape.cpp src/platform/file_replace.cpp
  src/platform/text.cpp src/platform/unicode_printable.cpp
  src/command_line.cpp src/platform/flags.cpp
  src/proxy/http_proxy.cpp src/proxy/options.cpp src/platform/http/reverse_proxy.cpp
  src/platform/http/request.cpp src/platform/url.cpp src/platform/url_impl.cpp src/platform/printf.cpp
  src/platform/http/server.cpp src/platform/http/engine.cpp src/platform/http/access_log.cpp
  src/platform/http/recovery.cpp src/platform/http/client_ip.cpp src/dispatcher.cpp src/cors.cpp
  src/proxy/cookie_relay.cpp src/proxy/http_transport.cpp src/proxy/ws_proxy.cpp
  src/platform/websocket/handshake.cpp
)
# Every fuzz/NAME_fuzz.cpp is a target.
targets=($(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//'))

# The definitions and libraries of the gateway library (see CMakeLists.txt); the
# pkg-config modules are the ones it asks for.
common=(-std=c++20 -Wall -Wextra -I"$root/src"
        -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
        -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_COROUTINE)
modules=($(sed -n 's/^pkg_check_modules([A-Za-z0-9_]* REQUIRED IMPORTED_TARGET \(.*\))$/\1/p' \
           "$root/CMakeLists.txt"))
libs=($(pkg-config --libs "${modules[@]}") -lfmt -lssl -lcrypto -lz -lpthread -ldl)
# UBSan's "function" check is left out: clang 14 cannot emit it for coroutines ("Cannot
# represent a difference across sections"), and nothing here calls through cast
# function pointers.
checked=("${common[@]}" -O1 -g -fno-omit-frame-pointer
         -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
         -fno-sanitize-recover=undefined)
plain=("${common[@]}" -O0)

# Compiles run side by side, FUZZ_BUILD_JOBS at a time (default: the number of cores).
jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
pids=()
waited=0

# object KIND SRC: the object file of SRC (relative to the root) compiled as KIND.
object() { echo "$out/obj/$1/${2%.cpp}.o"; }

# compile KIND SRC: starts compiling SRC with the flags named KIND; a failed compile
# fails the build when its turn to be waited for comes.
compile() {
  local -n flags="$1"
  local obj
  obj="$(object "$1" "$2")"
  mkdir -p "$(dirname "$obj")"
  "${launcher[@]}" clang++-14 "${flags[@]}" -c "$root/$2" -o "$obj" &
  pids+=($!)
  if (( ${#pids[@]} - waited >= jobs )); then
    wait "${pids[waited]}"
    waited=$((waited + 1))
  fi
}

finish() {
  while (( waited < ${#pids[@]} )); do
    wait "${pids[waited]}"
    waited=$((waited + 1))
  done
}

objects=()
while IFS= read -r src; do
  kind=plain
  for e in "${exercised[@]}"; do [[ "$src" == "$e" ]] && kind=checked; done
  compile "$kind" "$src"
  objects+=("$(object "$kind" "$src")")
done < <(cd "$root" && find src -name '*.cpp' ! -path src/main.cpp | LC_ALL=C sort)
for target in "${targets[@]}"; do compile checked "fuzz/${target}_fuzz.cpp"; done
finish

archive="$out/libgateway_fuzz.a"
rm -f "$archive"
ar qc "$archive" "${objects[@]}"
ranlib "$archive"

for target in "${targets[@]}"; do
  clang++-14 -fsanitize=fuzzer,address,undefined -o "$out/${target}_fuzz" \
    "$(object checked "fuzz/${target}_fuzz.cpp")" "$archive" "${libs[@]}"
  echo "fuzz: built $out/${target}_fuzz"
done
