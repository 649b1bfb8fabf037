#!/bin/sh
# Cross-builds the libraries Debian does not ship for MinGW-w64 (brotli, libzip, curl with
# Schannel) and GoogleTest from Debian's source packages into a prefix under the Windows build
# folder, once: the prefix is kept while this script and the source versions it recorded stay
# the same. Sources are fetched with apt from a sources list and lists folder of our own; the
# system's package lists are never touched.
#
#   scripts/build-win-deps.sh [prefix]     (default: build-win/deps)
set -eu
cd "$(dirname "$0")/.."
ROOT="$PWD"
PREFIX="${1:-build-win/deps}"
case "$PREFIX" in /*) ;; *) PREFIX="$ROOT/$PREFIX" ;; esac
JOBS="${JOBS:-4}"
PACKAGES="brotli libzip curl"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"

script_sum=$(cat "$0" "$TOOLCHAIN" | sha256sum | cut -c1-16)
if [ -f "$PREFIX/.built" ] && [ "$(head -n1 "$PREFIX/.built")" = "$script_sum" ]; then
  exit 0
fi

WORK="$PREFIX.work"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/lists/partial" "$WORK/cache/archives/partial" "$WORK/parts" "$WORK/src" "$PREFIX"

# apt with its own sources list, lists and cache: only deb-src lines for Debian 12.
cat >"$WORK/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
LIST
apt_own() {
  apt-get -q -o Dir::Etc::SourceList="$WORK/sources.list" -o Dir::Etc::SourceParts="$WORK/parts" \
    -o Dir::State::Lists="$WORK/lists" -o Dir::Cache="$WORK/cache" -o APT::Sandbox::User=root \
    -o Debug::NoLocking=1 "$@"
}
apt_own update >"$WORK/apt-update.log" 2>&1 || { cat "$WORK/apt-update.log" >&2; exit 1; }
versions=""
for p in $PACKAGES; do
  (cd "$WORK/src" && apt_own source --only-source "$p" >"$WORK/source-$p.log" 2>&1) ||
    { cat "$WORK/source-$p.log" >&2; exit 1; }
  dsc=$(ls "$WORK/src/${p}_"*.dsc | head -n1)
  versions="$versions $(basename "$dsc" .dsc)"
done

cmake_cross() {
  src="$1"; shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_FIND_ROOT_PATH="$PREFIX;/usr/x86_64-w64-mingw32" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$src/configure.log" 2>&1 ||
    { tail -n 40 "$src/configure.log" >&2; exit 1; }
  cmake --build "$src/build-win" -j "$JOBS" >"$src/build.log" 2>&1 || { tail -n 40 "$src/build.log" >&2; exit 1; }
  cmake --install "$src/build-win" >"$src/install.log" 2>&1 || { tail -n 20 "$src/install.log" >&2; exit 1; }
}
srcdir() { find "$WORK/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

# Only what the client links is built: no tools, tests, examples or documents. curl needs
# brotli; libzip and GoogleTest need nothing of ours, so the three chains build side by side
# (each configure step is mostly single-threaded compiler checks).
brotli_curl() {
  # brotli: its static libraries carry a -static suffix; give them the usual names so that a
  # static link finds them before the import libraries.
  cmake_cross "$(srcdir brotli)" -DBROTLI_DISABLE_TESTS=ON
  for l in common dec enc; do
    if [ -f "$PREFIX/lib/libbrotli$l-static.a" ]; then
      mv "$PREFIX/lib/libbrotli$l-static.a" "$PREFIX/lib/libbrotli$l.a"
    fi
    rm -f "$PREFIX/lib/libbrotli$l.dll.a" "$PREFIX/bin/libbrotli$l.dll"
  done
  # curl: TLS through Schannel and the Windows certificate store; zlib and brotli decoding;
  # HTTP and HTTPS only, the two protocols the client allows. brotli is named outright:
  # curl's own search looks outside the cross prefix and, not finding it, goes on without.
  cmake_cross "$(srcdir curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=ON \
    -DBROTLI_INCLUDE_DIR="$PREFIX/include" -DBROTLICOMMON_LIBRARY="$PREFIX/lib/libbrotlicommon.a" \
    -DBROTLIDEC_LIBRARY="$PREFIX/lib/libbrotlidec.a" \
    -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
}

# libzip: zlib only (Debian ships zlib for MinGW); encryption through Windows' own crypto.
libzip() {
  cmake_cross "$(srcdir libzip)" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON
}

# GoogleTest from Debian's googletest sources on this machine.
googletest() {
  rm -rf "$WORK/src/googletest"
  cp -r /usr/src/googletest "$WORK/src/googletest"
  cmake_cross "$WORK/src/googletest" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

brotli_curl & brotli_curl_pid=$!
libzip & libzip_pid=$!
googletest & googletest_pid=$!
failed=""
wait "$brotli_curl_pid" || failed="$failed brotli/curl"
wait "$libzip_pid" || failed="$failed libzip"
wait "$googletest_pid" || failed="$failed googletest"
if [ -n "$failed" ]; then
  echo "building the Windows libraries failed:$failed" >&2
  exit 1
fi

printf '%s\n%s\n' "$script_sum" "$versions" >"$PREFIX/.built"
rm -rf "$WORK"
echo "Windows libraries built into $PREFIX:$versions"
