#!/usr/bin/env bash
# Builds the libraries vkt.exe links, for x86-64 Windows with mingw-w64, into a prefix that is
# cached outside the clone and keyed by the versions that went into it:
#   OpenSSL, curl and GNU libmicrohttpd from their Debian source packages (Debian ships no mingw
#   builds of them), nlohmann/json's headers, GoogleTest from /usr/src/googletest.
#
#   build-deps.sh            build when missing, then print the prefix
#   build-deps.sh --prefix   only print the prefix this machine's versions map to
#
# The cache root is $VKT_WINDOWS_DEPS_CACHE, else /var/cache/vkt-windows-deps when writable, else
# ${XDG_CACHE_HOME:-~/.cache}/vkt-windows-deps. Build output goes to <prefix>.log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
triplet=x86_64-w64-mingw32
jobs=${JOBS:-2}

if [ -n "${VKT_WINDOWS_DEPS_CACHE:-}" ]; then
  cache_root=$VKT_WINDOWS_DEPS_CACHE
elif mkdir -p /var/cache/vkt-windows-deps 2>/dev/null && [ -w /var/cache/vkt-windows-deps ]; then
  cache_root=/var/cache/vkt-windows-deps
else
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/vkt-windows-deps
fi

run() {
  if ! "$@" >>"${log:-/dev/stderr}" 2>&1; then
    echo "build-deps: failed: $*${log:+; the end of $log:}" >&2
    [ -n "${log:-}" ] && tail -n 40 "$log" >&2
    exit 1
  fi
}

# apt-get source needs a deb-src entry. Mirror the machine's own Debian entry (same URIs, suites
# and components) so the sources come from where its binary packages came from.
ensure_deb_src() {
  if apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
    return
  fi
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed -e 's/^Types:.*/Types: deb-src/' "$src" >/etc/apt/sources.list.d/vkt-deb-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/vkt-deb-src.list
  else
    echo "build-deps: no Debian apt source found to mirror as deb-src" >&2
    exit 1
  fi
  run apt-get update -qq
}

# The versions of a source package that apt knows, newest first. A mirror may list a version whose
# source it does not carry, so fetching tries them in this order.
source_versions() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -rV | tr '\n' ' '
}
installed() {
  dpkg-query -W -f='${Version}' "$1"
}

ensure_deb_src
openssl_version=$(source_versions openssl)
curl_version=$(source_versions curl)
microhttpd_version=$(source_versions libmicrohttpd)
json_version=$(installed nlohmann-json3-dev)
gtest_version=$(installed googletest)
gcc_version=$(installed g++-mingw-w64-x86-64-posix)
for v in openssl_version curl_version microhttpd_version json_version gtest_version gcc_version; do
  if [ -z "${!v}" ]; then
    echo "build-deps: no version for ${v%_version}; run make deps-windows first" >&2
    exit 1
  fi
done

# The key names every input, this script's recipe included, so that a change to any of them
# builds a fresh prefix beside the old one. (The toolchain file's compiler is keyed by its version;
# its other settings concern the project's own build.)
key_text="openssl=$openssl_version curl=$curl_version microhttpd=$microhttpd_version json=$json_version"
key_text+=" gtest=$gtest_version gcc=$gcc_version"
key_text+=" recipe=$(sha256sum <"$0" | cut -c1-12)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache_root/$key

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9  # one build per cache at a time; the others wait and then find it done
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Built in place (the prefix's own path ends up in the .pc and CMake files it installs), one step
# after the other; each finished step leaves a stamp, so an interrupted build goes on from the
# step it was in. Until .complete exists the prefix counts as missing.
log=$prefix.log
echo "build-deps: building the Windows libraries into $prefix (log: $log)" >&2
mkdir -p "$prefix/share/licenses"
work=$(mktemp -d "$cache_root/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== $(date -u) build-deps $key_text" >>"$log"

fetch_source() {  # package "versions" -> prints the unpacked directory
  local v
  for v in $2; do
    if (cd "$work" && apt-get source -qq "$1=$v" >>"$log" 2>&1); then
      echo "$1 $v" >>"$prefix/share/licenses/SOURCES"
      ls -d "$work/$1"-*/ | head -n 1
      return
    fi
  done
  echo "build-deps: no source of $1 could be fetched (tried $2); see $log" >&2
  exit 1
}

step() {  # name: runs build_<name> unless its stamp is there
  [ -f "$prefix/.done-$1" ] && return
  echo "build-deps: $1" >&2
  "build_$1"
  touch "$prefix/.done-$1"
}

cmake_install() {  # source-dir build-name extra-cmake-args...
  local src=$1 build=$work/$2
  shift 2
  run cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DVKT_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$build" -j"$jobs"
  run cmake --install "$build"
}

# OpenSSL: static, no tests; build_sw then install_sw (building libraries and programs as separate
# goals in one make races).
build_openssl() {
  local src
  src=$(fetch_source openssl "$openssl_version")
  (cd "$src" && run ./Configure mingw64 no-shared no-tests "--cross-compile-prefix=$triplet-" \
     "--prefix=$prefix" --libdir=lib &&
   run make -j"$jobs" build_sw && run make install_sw)
  cp "$src/LICENSE.txt" "$prefix/share/licenses/OpenSSL.txt"
}

# curl: static, HTTP only, OpenSSL for TLS, zlib for gzip, linked statically; no CA file of its
# own: vkt trusts the Windows certificate store (and its own bundle where it says so).
build_curl() {
  local src
  src=$(fetch_source curl "$curl_version")
  cmake_install "$src" curl-build -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cp "$src/COPYING" "$prefix/share/licenses/curl.txt"
}

# libmicrohttpd: static, plain HTTP (the login's loopback server); the library alone, with its
# header and pkg-config file. Its configure picks Windows threads by itself (and, in 0.9.75,
# refuses --with-threads=w32 outright).
build_microhttpd() {
  local src
  src=$(fetch_source libmicrohttpd "$microhttpd_version")
  (cd "$src" && run ./configure --host="$triplet" --prefix="$prefix" --enable-static \
     --disable-shared --disable-https --disable-doc --disable-examples --disable-curl \
     --disable-tools &&
   run make -j"$jobs" -C src/microhttpd && run make -C src/microhttpd install &&
   run make -C src/include install && run make install-pkgconfigDATA)
  cp "$src/COPYING" "$prefix/share/licenses/libmicrohttpd.txt"
}

# nlohmann/json: header only; its CMake package finds the headers relative to itself.
build_json() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/share/licenses/nlohmann-json.txt"
}

# GoogleTest, for the unit tests only.
build_gtest() {
  cmake_install /usr/src/googletest gtest-build -DBUILD_GMOCK=ON
}

# The mingw-w64 runtime and zlib, which are linked into vkt.exe too.
build_runtime_licenses() {
  cp /usr/share/doc/mingw-w64-common/copyright "$prefix/share/licenses/mingw-w64.txt"
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$prefix/share/licenses/gcc-runtime.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib.txt"
}

for s in openssl curl microhttpd json gtest runtime_licenses; do step "$s"; done
printf '%s\n' "$key_text" >"$prefix/VERSIONS"
touch "$prefix/.complete"
echo "$prefix"
