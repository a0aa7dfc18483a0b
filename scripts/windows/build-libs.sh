#!/usr/bin/env bash
# Cross-builds the collector's libraries for Windows x64 (MinGW-w64, posix threads) from
# Debian's source packages of the same versions the Linux build uses: zlib, SQLite, libzip,
# pugixml and {fmt}, all static, and nlohmann-json's headers, into one
# prefix. Prints the prefix.
# Cached under ~/.cache/tallyfern-windows, keyed by the versions and these build options.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=common.sh
source "$ROOT/scripts/windows/common.sh"

# Binary packages whose source packages are built; their versions form the cache key.
DEV_PACKAGES=(zlib1g-dev libsqlite3-dev libzip-dev libpugixml-dev libfmt-dev nlohmann-json3-dev)
apt_install "${DEV_PACKAGES[@]}" g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev tcl pkg-config

# SQLite as Debian compiles it (debian/rules), so project files behave the same.
SQLITE_DEFINES="-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
 -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1
 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1
 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
 -DSQLITE_OMIT_LOAD_EXTENSION"
COMMON_CMAKE=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)
LIBZIP_OPTIONS=(-DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
  -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
FMT_OPTIONS=(-DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON)
PUGI_OPTIONS=(-DPUGIXML_BUILD_TESTS=OFF)
JSON_OPTIONS=(-DJSON_BuildTests=OFF -DJSON_Install=ON)

versions=""
for p in "${DEV_PACKAGES[@]}"; do
  versions+="$(dpkg-query -W -f='${source:Package}=${source:Version}' "$p") "
done
KEY_TEXT="$(printf '%s\n' "$versions" "$SQLITE_DEFINES" "${COMMON_CMAKE[@]}" "${LIBZIP_OPTIONS[@]}" \
  "${FMT_OPTIONS[@]}" "${PUGI_OPTIONS[@]}" "${JSON_OPTIONS[@]}"; cat "$WIN_TOOLCHAIN")"
DIR="$(cache_dir libs "$(echo "$versions" | sha256sum | cut -c1-8)" "$KEY_TEXT")"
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
log "building the libraries into $DIR (a few minutes)"

ensure_deb_src
rm -rf "$PREFIX"
mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"
# Our prefix comes before Debian's MinGW folder, so its zlib is the one found.
cat >"$DIR/toolchain.cmake" <<EOT
include("$WIN_TOOLCHAIN")
set(CMAKE_FIND_ROOT_PATH "$PREFIX" /usr/x86_64-w64-mingw32)
EOT
CC_WIN=x86_64-w64-mingw32-gcc-posix
AR_WIN=x86_64-w64-mingw32-ar

source_of() {  # <binary package> -> unpacks its source, prints the tree
  local spec name ver
  spec="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$1")"
  name="${spec% *}"; ver="${spec#* }"
  fetch_source "$name" "$ver" "$DIR/$name" >&2
  echo "$DIR/$name/src"
}

cmake_lib() {  # <name> <source tree> [options...]
  local name="$1" src="$2"; shift 2
  log "building $name"
  rm -rf "$DIR/$name/build"
  cmake "${COMMON_CMAKE[@]}" -S "$src" -B "$DIR/$name/build" \
    -DCMAKE_TOOLCHAIN_FILE="$DIR/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" "$@" >&2
  nice -n 19 cmake --build "$DIR/$name/build" -j"$WIN_JOBS" >&2
  cmake --install "$DIR/$name/build" >&2
}

# zlib: only the static library (its CMake project always adds a DLL too).
src="$(source_of zlib1g-dev)"
log "building zlib"
rm -rf "$DIR/zlib/build"
cmake "${COMMON_CMAKE[@]}" -S "$src" -B "$DIR/zlib/build" \
  -DCMAKE_TOOLCHAIN_FILE="$DIR/toolchain.cmake" >&2
nice -n 19 cmake --build "$DIR/zlib/build" --target zlibstatic -j"$WIN_JOBS" >&2
cp "$DIR/zlib/build/libzlibstatic.a" "$PREFIX/lib/libz.a"
cp "$src/zlib.h" "$DIR/zlib/build/zconf.h" "$PREFIX/include/"
zver="$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")"
cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOT
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $zver
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOT
ZLIB_ARGS=(-DZLIB_ROOT="$PREFIX" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include")

# SQLite: the amalgamation is generated on this machine (needs tclsh), then cross-compiled.
src="$(source_of libsqlite3-dev)"
log "building SQLite"
rm -rf "$DIR/sqlite3/build" && mkdir -p "$DIR/sqlite3/build"
(cd "$DIR/sqlite3/build" && "$src/configure" --disable-tcl >/dev/null && nice -n 19 make -s sqlite3.c sqlite3.h) >&2
# shellcheck disable=SC2086
nice -n 19 $CC_WIN -O2 -fno-strict-aliasing $SQLITE_DEFINES -c "$DIR/sqlite3/build/sqlite3.c" \
  -o "$DIR/sqlite3/build/sqlite3.o"
$AR_WIN rcs "$PREFIX/lib/libsqlite3.a" "$DIR/sqlite3/build/sqlite3.o"
cp "$DIR/sqlite3/build/sqlite3.h" "$src/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null \
  || cp "$DIR/sqlite3/build/sqlite3.h" "$PREFIX/include/"
sqlver="$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$DIR/sqlite3/build/sqlite3.h")"
cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOT
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: $sqlver
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOT

cmake_lib nlohmann-json "$(source_of nlohmann-json3-dev)" "${JSON_OPTIONS[@]}"
cmake_lib fmt "$(source_of libfmt-dev)" "${FMT_OPTIONS[@]}"
cmake_lib pugixml "$(source_of libpugixml-dev)" "${PUGI_OPTIONS[@]}"
cmake_lib libzip "$(source_of libzip-dev)" "${ZLIB_ARGS[@]}" "${LIBZIP_OPTIONS[@]}"

# Only static archives: nothing may pull a DLL into the program.
find "$PREFIX" -name '*.dll' -o -name '*.dll.a' | xargs -r rm -f
touch "$PREFIX/.complete"
echo "$PREFIX"
