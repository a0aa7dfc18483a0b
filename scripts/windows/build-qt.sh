#!/usr/bin/env bash
# Cross-builds Debian's qt6-base (Core, Gui, Widgets, the Windows platform plugin and
# the windowsvista style) as static libraries for Windows x64 with MinGW-w64 (posix
# threads), using Debian's own host tools of the same version. Prints the install prefix.
# The result is cached under ~/.cache/tallyfern-windows, keyed by version and options.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=common.sh
source "$ROOT/scripts/windows/common.sh"

QT_VERSION="$(pkg_version qt6-base-dev-tools)"
# Debian's source has no wintab, so tablet events stay off; the Windows plugin of this
# version needs OpenGL on (dynamic OpenGL, resolved at run time). Modules the collector
# does not use are left out to keep the build short; bundled image/text libraries are used
# so the result depends on nothing else from this cache.
QT_OPTIONS=(
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_BUILD_TYPE=Release
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_static_runtime=ON
  -DFEATURE_tabletevent=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_testlib=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_doubleconversion=OFF
)
KEY_TEXT="$(printf '%s\n' "${QT_OPTIONS[@]}"; cat "$WIN_TOOLCHAIN")"
DIR="$(cache_dir qt6-base "$QT_VERSION" "$KEY_TEXT")"
PREFIX="$DIR/prefix"

if [ -f "$PREFIX/.complete" ]; then echo "$PREFIX"; exit 0; fi

apt_install qt6-base-dev-tools qt6-base-dev g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev
ensure_deb_src
mkdir -p "$DIR"
fetch_source qt6-base "$(src_version "$QT_VERSION")" "$DIR"
# Qt records the toolchain file in its own; a copy in the cache keeps it valid on its own.
cp "$WIN_TOOLCHAIN" "$DIR/mingw-w64.cmake"

log "configuring qt6-base $QT_VERSION in $DIR/build"
rm -rf "$DIR/build" "$PREFIX"
cmake -G Ninja -S "$DIR/src" -B "$DIR/build" \
  -DCMAKE_TOOLCHAIN_FILE="$DIR/mingw-w64.cmake" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  "${QT_OPTIONS[@]}" >&2
log "building qt6-base (long: about an hour on two cores)"
nice -n 19 cmake --build "$DIR/build" -j"$WIN_JOBS" >&2
cmake --install "$DIR/build" >&2
touch "$PREFIX/.complete"
echo "$PREFIX"
