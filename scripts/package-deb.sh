#!/usr/bin/env bash
# Builds the Debian package on Debian 12, as root for the packages it installs:
#   scripts/package-deb.sh
# makes dist/route-gateway_<version>_<arch>.deb and its debug symbols beside it
# (route-gateway-dbgsym_...). The version is the one that project() in CMakeLists.txt sets.
#
# dpkg-buildpackage builds from debian/ with debhelper, in a copy of the tree
# (build-deb/route-gateway-<version>: it writes its results beside the tree it builds),
# into which debian/changelog is written with that version. The binary links Debian's
# shared libraries (-DGATEWAY_SHARED_LIBS=ON), and the package depends on them through
# their shlibs. CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: every core).
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# What debian/control's Build-Depends name, with debhelper for its compatibility level.
mapfile -t build_depends < <(
  sed -n '/^Build-Depends:/,/^[A-Z][-A-Za-z]*:/p' debian/control | sed '1s/^Build-Depends://; $d' |
    tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g; /^$/d; s/^debhelper-compat$/debhelper/')
. "$root/scripts/packages.sh"
install_missing package-deb git build-essential dpkg-dev "${build_depends[@]}"

version="$(project_version "$root")"

work="$root/build-deb"
src="$work/route-gateway-$version"
rm -rf "$work"
mkdir -p "$src"
# The tree as it is checked out, with changes not yet committed, without what git ignores
# (build directories, dist/, node_modules).
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - | tar -C "$src" -xf -

# The date of the last commit, not the time of the build: dpkg takes the changelog's date
# as the time stamp of every file in the package.
maintainer="$(sed -n 's/^Maintainer: //p' debian/control)"
cat >"$src/debian/changelog" <<EOF
route-gateway ($version) unstable; urgency=medium

  * Version $version; its changes are in the repository's history.

 -- $maintainer  $(git log -1 --format=%cD 2>/dev/null || date -R)
EOF

# debhelper gives the build a home of its own; ccache keeps using the caller's cache.
if command -v ccache >/dev/null; then
  CCACHE_DIR="$(ccache --get-config cache_dir)"
  export CCACHE_DIR
fi
echo "package-deb: building route-gateway $version (log: $work/build.log)"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -j"$jobs") >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "package-deb: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
fi

mkdir -p dist
rm -f dist/route-gateway_*.deb dist/route-gateway-dbgsym_*.deb
mv "$work"/route-gateway_"$version"_*.deb "$work"/route-gateway-dbgsym_"$version"_*.deb dist/
for deb in dist/route-gateway*_"$version"_*.deb; do
  echo "package-deb: $root/$deb ($(du -h "$deb" | cut -f1))"
done
