# Sourced by the set-up and packaging scripts. install_missing WHO PACKAGE...: installs
# those of the Debian packages that are not installed yet, refreshing the package lists
# only then; WHO names the caller in its messages.
install_missing() {
  local who="$1" p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "$who: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# project_version ROOT: prints the version that project() sets in ROOT/CMakeLists.txt, the
# one version of the build and of every package.
project_version() {
  local version
  version="$(sed -n 's/^project(route_gateway VERSION \([0-9][0-9.]*\) .*/\1/p' "$1/CMakeLists.txt")"
  if [ -z "$version" ]; then
    echo "no version in the project() of $1/CMakeLists.txt" >&2
    return 1
  fi
  echo "$version"
}
