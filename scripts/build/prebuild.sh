#!/usr/bin/env bash
# Builds the prebuilt modules into prebuilds/<platform>-<arch>/ in the
# prebuildify layout, stripped: linux-x64 natively and linux-arm64 with the
# distribution's cross compiler (installed here when missing, as root), both
# for glibc 2.17 and newer, win32-x64 with the distribution's mingw-w64, and the WebAssembly module (scripts/build/wasm.sh); writes prebuilds/manifest.json, which the loader
# checks, with a digest of the sources, which packing compares; and reports
# what each needs from the system. A release step: npm pack only checks.
set -euo pipefail
cd "$(dirname "$0")/../.."

node deps/fetch.js

# The cross compiler for arm64.
if ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing the arm64 cross compiler: apt-get install g++-aarch64-linux-gnu" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++-aarch64-linux-gnu >/dev/null \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++-aarch64-linux-gnu >/dev/null; }
  else
    echo "the arm64 prebuild needs a cross compiler: apt-get install g++-aarch64-linux-gnu" >&2; exit 1
  fi
fi

# The cross compiler for win32-x64 (the POSIX thread model).
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing the win32-x64 cross compiler: apt-get install g++-mingw-w64-x86-64-posix" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix >/dev/null \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix >/dev/null; }
  else
    echo "the win32-x64 prebuild needs a cross compiler: apt-get install g++-mingw-w64-x86-64-posix" >&2; exit 1
  fi
fi

# build <platform> <strip> [cmake-js options]
build() {
  local platform="$1" strip="$2"; shift 2
  local out="build-prebuild-$platform"
  rm -rf "$out"
  npx cmake-js configure --out "$out" --CDTIGHTPNG_PORTABLE=ON "$@" >/dev/null
  npx cmake-js build --out "$out" >/dev/null
  mkdir -p "prebuilds/$platform"
  "$strip" --strip-unneeded -o "prebuilds/$platform/tightpng.napi.node" "$out/Release/tightpng.node"
}

build "linux-x64" strip
build "linux-arm64" aarch64-linux-gnu-strip --arch arm64 --CDCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
# win32-x64 with plain CMake: cmake-js would download node.lib, so the import
# library for node.exe is made here from node-api-headers' list of Node-API
# symbols and the five libuv calls the module makes.
build_win32() {
  local out="build-prebuild-win32-x64"
  rm -rf "$out"
  mkdir -p "$out"
  x86_64-w64-mingw32-dlltool -d node_modules/node-api-headers/def/node_api.def -l "$out/node-api.a" -D node.exe
  printf 'NAME NODE.EXE\nEXPORTS\n%s\n' uv_prepare_init uv_prepare_start uv_prepare_stop uv_unref uv_close > "$out/uv.def"
  x86_64-w64-mingw32-dlltool -d "$out/uv.def" -l "$out/uv.a" -D node.exe
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/x86_64-w64-mingw32.cmake" \
    -DTIGHTPNG_NODE_ADDON=ON "-DCMAKE_JS_INC=$PWD/node_modules/node-api-headers/include;$PWD/node_modules/node-addon-api" \
    "-DCMAKE_JS_LIB=$PWD/$out/node-api.a;$PWD/$out/uv.a" >/dev/null
  cmake --build "$out" --parallel --target tightpng >/dev/null
  mkdir -p prebuilds/win32-x64
  x86_64-w64-mingw32-strip --strip-unneeded -o prebuilds/win32-x64/tightpng.napi.node "$out/tightpng.node"
}
build_win32
# The WebAssembly module, for every other host.
bash scripts/build/wasm.sh >/dev/null

node scripts/build/prebuilds.js write

for target in prebuilds/linux-*/tightpng.napi.node; do
  echo "$target: $(stat -c %s "$target") bytes"
  echo "  exports:   $(nm -D --defined-only "$target" | awk '{print $3}' | tr '\n' ' ')"
  echo "  needs:     $(objdump -p "$target" | awk '/NEEDED/ {print $2}' | tr '\n' ' ')"
  echo "  glibc:     $(objdump -T "$target" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
  echo "  libstdc++: $(objdump -T "$target" | grep -o 'GLIBCXX_[0-9.]*' | sort -uV | tail -n 1)"
done
win32="prebuilds/win32-x64/tightpng.napi.node"
echo "$win32: $(stat -c %s "$win32") bytes"
echo "  exports:   $(x86_64-w64-mingw32-objdump -p "$win32" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^\t\[/ {print $3} on && !/^\t\[/ {on=0}' | tr '\n' ' ')"
echo "  needs:     $(x86_64-w64-mingw32-objdump -p "$win32" | awk '/DLL Name/ {print $3}' | tr '\n' ' ')"
