#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer on), compiling the few project sources each one needs:
#   fuzz/build.sh [OUT_DIR]      (default build-fuzz/)
# Each source is compiled once per run into OUT_DIR/obj and shared by the targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj"
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

# The definitions the gateway library is built with (see CMakeLists.txt): Asio and Beast
# are compiled in their own translation units, which the targets that need them link.
common=(-std=c++20 -Wall -Wextra -I"$root/src"
        -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
        -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_COROUTINE)
# The code a target exercises: coverage for the fuzzer, and the sanitizers. UBSan's
# "function" check is left out: clang 14 cannot emit it for coroutines ("Cannot represent
# a difference across sections"), and nothing here calls through cast function pointers.
checked=("${common[@]}" -O1 -g -fno-omit-frame-pointer
         -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
         -fno-sanitize-recover=undefined)
# Code a target only links (sockets, TLS, Asio's own sources): it never runs under the
# fuzzer, so it is compiled quickly and plainly.
plain=("${common[@]}" -O0)
libs=($(pkg-config --libs re2) -lfmt -lssl -lcrypto -lz -lpthread)

declare -A built=()
objects=()
# Appends the object of each source (relative to the root) to `objects`, compiling it
# first unless this run already did; KIND is checked or plain.
compile() {
  local kind="$1"; shift
  local -n flags="$kind"
  local src obj
  for src in "$@"; do
    obj="$out/obj/$kind/${src%.cpp}.o"
    if [[ -z "${built[$obj]:-}" ]]; then
      mkdir -p "$(dirname "$obj")"
      "${launcher[@]}" clang++-14 "${flags[@]}" -c "$root/$src" -o "$obj"
      built[$obj]=1
    fi
    objects+=("$obj")
  done
}

# link NAME: links fuzz/NAME_fuzz.cpp with `objects`, then empties the list.
link() {
  compile checked "fuzz/$1_fuzz.cpp"
  clang++-14 -fsanitize=fuzzer,address,undefined -o "$out/$1_fuzz" "${objects[@]}" "${libs[@]}"
  objects=()
  echo "fuzz: built $out/$1_fuzz"
}

compile checked src/platform/websocket/frame_parser.cpp
link ws_frame_reader

compile checked src/registry_req.cpp src/platform/json_writer.cpp
link registry_req

# Boost.JSON is compiled with coverage here: its parser's branches guide the fuzzer
# towards well-formed files.
compile checked src/proxy/cookie_store.cpp src/platform/json_writer.cpp src/platform/json_impl.cpp \
  src/platform/text.cpp src/platform/unicode_printable.cpp src/platform/http/headers.cpp
link cookie_file

compile checked src/command_line.cpp src/platform/flags.cpp src/platform/text.cpp \
  src/platform/unicode_printable.cpp
link command_line

# rpaRewrite() lives beside the forwarding proxy, and cleanQuery() beside the reverse
# proxy engine, so their translation units bring in the client transport and its dialer.
compile checked src/proxy/http_proxy.cpp src/proxy/options.cpp src/platform/http/reverse_proxy.cpp \
  src/platform/http/request.cpp src/platform/http/headers.cpp src/platform/url.cpp \
  src/platform/text.cpp src/platform/printf.cpp src/platform/unicode_printable.cpp
compile checked src/proxy/cookie_store.cpp src/platform/json_writer.cpp src/platform/json_impl.cpp
compile plain src/proxy/cookie_relay.cpp src/proxy/http_transport.cpp src/proxy/logger.cpp \
  src/platform/http/client.cpp src/platform/http/engine.cpp src/platform/http/gzip.cpp \
  src/platform/http/mode.cpp src/platform/http/status.cpp src/platform/time_format.cpp \
  src/platform/console.cpp src/platform/net/dialer.cpp src/platform/net/failure.cpp \
  src/platform/net/prefixed_stream.cpp src/platform/net/proxy_environment.cpp \
  src/platform/net/socks5.cpp src/platform/net/tcp_stream.cpp src/platform/net/tls_stream.cpp \
  src/platform/asio_impl.cpp src/platform/beast_impl.cpp
link rewrite
