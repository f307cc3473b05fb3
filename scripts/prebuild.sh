#!/usr/bin/env bash
# Builds the prebuilt modules into prebuilds/<platform>-<arch>/ in the
# prebuildify layout, stripped: linux-x64 natively and linux-arm64 with the
# distribution's cross compiler (installed here when missing, as root), both
# for glibc 2.17 and newer, and the WebAssembly module (scripts/build-wasm.sh); writes prebuilds/manifest.json, which the loader
# checks, with a digest of the sources, which packing compares; and reports
# what each needs from the system. A release step: npm pack only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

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
# The WebAssembly module, for every other host.
bash scripts/build-wasm.sh >/dev/null

node scripts/prebuilds.js write

for target in prebuilds/*/tightpng.napi.node; do
  echo "$target: $(stat -c %s "$target") bytes"
  echo "  exports:   $(nm -D --defined-only "$target" | awk '{print $3}' | tr '\n' ' ')"
  echo "  needs:     $(objdump -p "$target" | awk '/NEEDED/ {print $2}' | tr '\n' ' ')"
  echo "  glibc:     $(objdump -T "$target" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
  echo "  libstdc++: $(objdump -T "$target" | grep -o 'GLIBCXX_[0-9.]*' | sort -uV | tail -n 1)"
done
