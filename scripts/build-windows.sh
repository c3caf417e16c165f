#!/usr/bin/env bash
# Builds the Windows executable, dist/route-gateway.exe (x86-64, one static file that
# needs only the system's own DLLs), and what users get it in, on Debian 12, as root for
# the packages:
#   dist/route-gateway-<version>-windows-x86_64.zip   the executable, the README as text
#                                                     and a note on the first start
#   dist/route-gateway-<version>-setup.exe            the installer, made with NSIS
#                                                     (packaging/windows/installer.nsi)
# with the version that project() in CMakeLists.txt sets.
#   scripts/build-windows.sh            the executable, the archive and the installer
#   BUILD_TESTS=1 scripts/build-windows.sh   also the unit tests, as build-windows/unit_tests.exe
#
# The cross-compilers, zlib and Wine (which runs the result here) are Debian packages. The
# C and C++ libraries that Debian does not ship for Windows (OpenSSL, RE2, nghttp2) are
# built from Debian's own source packages, with Debian's patches applied, and kept in a
# cache outside the clone (GATEWAY_WINDOWS_CACHE, by default ~/.cache/route-gateway-windows),
# keyed by their versions: a rebuild happens only when Debian publishes a new version.
# Boost and fmt come from Debian's headers, GoogleTest from /usr/src/googletest.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${GATEWAY_WINDOWS_CACHE:-$HOME/.cache/route-gateway-windows}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64
  dpkg-dev unicode-data python3 perl make cmake ninja-build
  libboost1.81-dev libfmt-dev googletest nsis zip
)
. "$root/scripts/packages.sh"
install_missing build-windows "${packages[@]}"

# Source packages come through apt state of our own, so that the machine's apt
# configuration (which may list no deb-src at all) is left alone. apt checks what it
# downloads against the archive's signed indexes.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$cache/src" "$cache/build"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Get::Only-Source=true"
  -o "APT::Sandbox::User=root")
# The indexes are refreshed at most once a day; a machine offline builds from the cache.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -n 1)" ]; then
  apt-get "${apt_opts[@]}" update -qq || echo "build-windows: could not refresh the source indexes; using the cached ones" >&2
fi

# The versions of a source package in the indexes, newest first (dpkg's ordering).
source_versions() {
  local sorted=() v i
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -u); do
    i=0
    while [ "$i" -lt "${#sorted[@]}" ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  printf '%s\n' "${sorted[@]}"
}

# Makes $cache/src/NAME-VERSION hold the unpacked source of the newest version of NAME
# that is either cached already or can be downloaded (a mirror may lack the newest one),
# and sets the variable NAME_version (dashes as underscores) to that version.
fetch_source() {
  local name="$1" version dir
  for version in $(source_versions "$name"); do
    dir="$cache/src/$name-$version"
    if [ ! -f "$dir/.unpacked" ]; then
      rm -rf "$dir" "$cache/src/download"
      mkdir -p "$cache/src/download"
      if ! (cd "$cache/src/download" && apt-get "${apt_opts[@]}" source --download-only -qq "$name=$version" >/dev/null 2>&1); then
        echo "build-windows: $name $version could not be downloaded; trying an older version" >&2
        continue
      fi
      # dpkg-source applies Debian's patches, its security fixes among them. It cannot check
      # the uploader's signature without Debian's keyring of developers, and says so; apt
      # has checked every file against the archive's signed index already.
      if ! dpkg-source -x "$cache/src/download/${name}_${version#*:}.dsc" "$dir" >"$cache/src/unpack.log" 2>&1; then
        cat "$cache/src/unpack.log" >&2
        exit 1
      fi
      rm -rf "$cache/src/download"
      touch "$dir/.unpacked"
    fi
    printf -v "${name//-/_}_version" '%s' "$version"
    return 0
  done
  echo "build-windows: no version of the source package $name could be had" >&2
  exit 1
}

fetch_source openssl
fetch_source re2
fetch_source nghttp2
# One prefix per set of versions: a new version of any of them builds a new prefix.
prefix="$cache/prefix/openssl-$openssl_version.re2-$re2_version.nghttp2-$nghttp2_version"
mkdir -p "$prefix/include" "$prefix/lib"
host=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

if [ ! -f "$prefix/.openssl" ]; then
  src="$cache/src/openssl-$openssl_version"
  echo "build-windows: OpenSSL $openssl_version"
  build="$cache/build/openssl"; rm -rf "$build"; cp -a "$src" "$build"
  (cd "$build" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$host-" \
      --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
  rm -rf "$build"
  touch "$prefix/.openssl"
fi

if [ ! -f "$prefix/.re2" ]; then
  src="$cache/src/re2-$re2_version"
  echo "build-windows: RE2 $re2_version"
  build="$cache/build/re2"; rm -rf "$build"; cp -a "$src" "$build"
  # Debian's source leaves out the generated Unicode tables and makes them again from the
  # Unicode data package, as done here.
  (cd "$build/re2" &&
    python3 make_unicode_casefold.py >unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc &&
    perl make_perl_groups.pl >perl_groups.cc)
  cmake -S "$build" -B "$build/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DRE2_BUILD_TESTING=OFF >/dev/null
  cmake --build "$build/out" >/dev/null
  cmake --install "$build/out" >/dev/null
  rm -rf "$build"
  touch "$prefix/.re2"
fi

if [ ! -f "$prefix/.nghttp2" ]; then
  src="$cache/src/nghttp2-$nghttp2_version"
  echo "build-windows: nghttp2 $nghttp2_version"
  build="$cache/build/nghttp2"; rm -rf "$build"
  # clock_gettime is found in the posix compiler's pthread library, which the library
  # would then need at link time; its fallback is the Windows clock.
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  touch "$prefix/.nghttp2"
fi

# Boost and fmt are header libraries here (Boost.JSON and Boost.URL are compiled into the
# gateway); only their own directories are put on the include path, never /usr/include,
# whose C library headers are Linux's.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/fmt "$prefix/include/fmt"

out="$root/build-windows"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DGATEWAY_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DGATEWAY_TESTS="$([ "${BUILD_TESTS:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
cmake --build "$out"
mkdir -p "$root/dist"
cp "$out/route-gateway.exe" "$root/dist/route-gateway.exe"

# What the archive and the installer hold, with Windows' line ends in the texts, every
# file dated by the last commit so that the same tree makes the same archive.
version="$(project_version "$root")"
stage="$out/package/route-gateway-$version"
rm -rf "$out/package"
mkdir -p "$stage"
cp "$out/route-gateway.exe" "$stage/"
sed 's/$/\r/' "$root/README.md" >"$stage/README.txt"
sed 's/$/\r/' "$root/packaging/windows/first-start.txt" >"$stage/FIRST-START.txt"
touch -d "$(git -C "$root" log -1 --format=%cI 2>/dev/null || date -Iseconds)" "$stage" "$stage"/*
archive="$root/dist/route-gateway-$version-windows-x86_64.zip"
installer="$root/dist/route-gateway-$version-setup.exe"
rm -f "$archive" "$installer"
(cd "$out/package" && zip -q -X -r "$archive" "route-gateway-$version")
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$installer" \
  "$root/packaging/windows/installer.nsi"
for file in "$root/dist/route-gateway.exe" "$archive" "$installer"; do
  echo "build-windows: $file ($(du -h "$file" | cut -f1))"
done
