# Shared helpers for the Windows package scripts (sourced, not run).
# shellcheck shell=bash

WIN_TRIPLE=x86_64-w64-mingw32
WIN_CACHE="${TALLYFERN_WINDOWS_CACHE:-$HOME/.cache/tallyfern-windows}"
WIN_TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
# Parallel jobs for the library builds; niced so interactive work keeps the machine.
WIN_JOBS="${TALLYFERN_WINDOWS_JOBS:-2}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { echo "package-windows: $*" >&2; }

apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Adds deb-src entries mirroring the machine's own Debian sources, once.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/tallyfern-deb-src.sources tmp
  if ! command -v python3 >/dev/null 2>&1; then
    $SUDO apt-get update -q
    apt_install python3
  fi
  tmp="$(mktemp)"
  python3 "$ROOT/scripts/windows/debsrc.py" >"$tmp"
  if ! cmp -s "$tmp" "$list"; then
    log "adding source package entries ($list)"
    $SUDO install -m 0644 "$tmp" "$list"
    $SUDO apt-get update -q
  fi
  rm -f "$tmp"
}

# Version of an installed binary package, or the candidate version if not installed.
pkg_version() {
  local v
  v="$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true)"
  if [ -z "$v" ]; then v="$(apt-cache policy "$1" | awk '/Candidate:/ {print $2}')"; fi
  [ -n "$v" ] && [ "$v" != "(none)" ] || { log "no version known for $1"; return 1; }
  echo "$v"
}

# Source version that builds a given binary package version (binNMU suffixes dropped).
src_version() { echo "${1%+b[0-9]*}"; }

# Cache folder for one library: name, source version and a hash of the build options.
cache_dir() {
  local name="$1" version="$2" options="$3" hash
  hash="$(printf '%s\n' "$options" "$(x86_64-w64-mingw32-g++-posix -dumpfullversion)" | sha256sum | cut -c1-12)"
  echo "$WIN_CACHE/$name-${version//[:~]/_}-$hash"
}

# Unpacks Debian's source package <src>=<version> into <dir>/src (patches applied).
fetch_source() {
  local src="$1" version="$2" dir="$3"
  if [ -f "$dir/src/.unpacked" ]; then return 0; fi
  rm -rf "$dir/download" "$dir/src"
  mkdir -p "$dir/download"
  (cd "$dir/download" && apt-get source -q "$src=$version") >&2
  local tree
  tree="$(find "$dir/download" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  [ -n "$tree" ] || { log "apt-get source $src=$version unpacked nothing"; return 1; }
  mv "$tree" "$dir/src"
  rm -rf "$dir/download"
  touch "$dir/src/.unpacked"
}
