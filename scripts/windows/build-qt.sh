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
# Only what the collector links is built: Core, Gui, Widgets (and the OpenGL module the Windows
# plugin needs), the Windows platform plugin and the windowsvista style. The other plugins and
# modules of qtbase (image formats, offscreen, Direct2D, ...) are neither built nor installed.
QT_TARGETS=(EntryPointImplementation Widgets QWindowsIntegrationPlugin QWindowsVistaStylePlugin)
QT_NOT_INSTALLED=(config.tests config.tests/* doc src/3rdparty/libjpeg src/openglwidgets
  src/platformsupport/* src/plugins/imageformats/* src/plugins/platforms/minimal
  src/plugins/platforms/offscreen src/plugins/platforms/direct2d)
KEY_TEXT="$(printf '%s\n' "${QT_OPTIONS[@]}"; cat "$WIN_TOOLCHAIN")"
DIR="$(cache_dir qt6-base "$QT_VERSION" "$KEY_TEXT")"
PREFIX="$DIR/prefix"

if [ -f "$PREFIX/.complete" ]; then echo "$PREFIX"; exit 0; fi
# One build per cache folder at a time; a second caller waits and then finds it done.
mkdir -p "$WIN_CACHE"
exec 9>"$DIR.lock"
if ! flock -n 9; then
  log "waiting for another build of $DIR"
  flock 9
fi
if [ -f "$PREFIX/.complete" ]; then echo "$PREFIX"; exit 0; fi

apt_install qt6-base-dev-tools qt6-base-dev g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev
ensure_deb_src
mkdir -p "$DIR"
fetch_source qt6-base "$(src_version "$QT_VERSION")" "$DIR"
# Qt records the toolchain file in its own; a copy in the cache keeps it valid on its own.
cmp -s "$WIN_TOOLCHAIN" "$DIR/mingw-w64.cmake" || cp "$WIN_TOOLCHAIN" "$DIR/mingw-w64.cmake"

# An interrupted build resumes where it stopped.
if [ ! -f "$DIR/build/build.ninja" ]; then
  log "configuring qt6-base $QT_VERSION in $DIR/build"
  rm -rf "$DIR/build"
  cmake -G Ninja -S "$DIR/src" -B "$DIR/build" \
    -DCMAKE_TOOLCHAIN_FILE="$DIR/mingw-w64.cmake" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    "${QT_OPTIONS[@]}" >&2
fi
# A static Qt installs the object libraries of its modules' resources and of its plugins'
# registration with them; nothing the targets above build depends on those, so name them too.
mapfile -t QT_OBJECT_TARGETS < <(ninja -C "$DIR/build" -t targets all \
  | sed -n -E 's/^((Gui|Widgets|OpenGL|QWindowsIntegrationPlugin|QWindowsVistaStylePlugin)_(resources_[0-9]+|init)): phony$/\1/p' \
  | sort -u)
log "building qt6-base (long: about an hour on two cores)"
nice -n 19 cmake --build "$DIR/build" -j"$WIN_JOBS" --target "${QT_TARGETS[@]}" "${QT_OBJECT_TARGETS[@]}" >&2
# Install what was built, folder by folder (a whole install would want every target built).
rm -rf "$PREFIX"
cmake -E make_directory "$PREFIX"
(cd "$DIR/build" && find . -name cmake_install.cmake | LC_ALL=C sort) | while read -r script; do
  folder="${script#./}"
  folder="${folder%/cmake_install.cmake}"
  [ "$folder" = cmake_install.cmake ] && folder=.
  skip=no
  for pattern in "${QT_NOT_INSTALLED[@]}"; do
    # shellcheck disable=SC2053
    if [[ "$folder" == $pattern ]]; then skip=yes; fi
  done
  [ "$skip" = no ] || continue
  cmake -DCMAKE_INSTALL_LOCAL_ONLY=ON -DCMAKE_INSTALL_CONFIG_NAME=Release \
    -P "$DIR/build/$folder/cmake_install.cmake" >&2
done
touch "$PREFIX/.complete"
echo "$PREFIX"
