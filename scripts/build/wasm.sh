#!/usr/bin/env bash
# npm run build:wasm: the WebAssembly modules, from the same pinned sources as
# the native one: Node.js's into prebuilds/wasm32/ (tightpng.js, tightpng.wasm
# and the pthread worker), the browser's into prebuilds/wasm32-web/ (threaded,
# and single-threaded for pages that are not cross-origin isolated), all
# listed with their sizes and sha256 in prebuilds/manifest.json. Built with the
# distribution's emscripten (installed with apt when missing and run as root,
# which it says).
set -euo pipefail
cd "$(dirname "$0")/../.."

# The distribution's emscripten finds its acorn only here.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
if ! command -v emcmake >/dev/null 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "the WebAssembly build needs emscripten: apt-get install emscripten" >&2
    exit 1
  fi
  echo "installing emscripten with apt-get"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq emscripten >/dev/null \
    || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq emscripten >/dev/null; }
fi

node deps/fetch.js
# WebAssembly's own exceptions, so that a failed allocation fails the job
# (std::bad_alloc, caught as the native module catches it) instead of
# aborting the module. Threaded objects serve Node.js's module and the
# browser's threaded one; the browser's single-threaded one has its own.
build() { # folder, pthread flag, cmake options..., then -- targets...
  local out=$1 pthread=$2
  shift 2
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  emcmake cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release "${options[@]}" \
    "-DCMAKE_C_FLAGS=$pthread" "-DCMAKE_CXX_FLAGS=$pthread -fwasm-exceptions" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fwasm-exceptions" >/dev/null
  for target in "$@"; do cmake --build "$out" --parallel --target "$target" >/dev/null; done
}
build build-wasm -pthread -- tightpng_wasm tightpng_web
build build-wasm-single "" -DTIGHTPNG_WASM_THREADS=OFF -- tightpng_web_single

# The threaded modules differ only in their JavaScript: the browser's loads
# Node.js's tightpng.wasm, which the package carries once.
if ! cmp -s build-wasm/tightpng.wasm build-wasm/tightpng-web.wasm; then
  echo "the browser's threaded tightpng-web.wasm differs from tightpng.wasm; it cannot share it" >&2
  exit 1
fi
rm -rf prebuilds/wasm32 prebuilds/wasm32-web
mkdir -p prebuilds/wasm32 prebuilds/wasm32-web
cp build-wasm/tightpng.js build-wasm/tightpng.wasm build-wasm/tightpng.worker.js prebuilds/wasm32/
cp build-wasm/tightpng-web.js build-wasm/tightpng-web.worker.js \
  build-wasm-single/tightpng-web-single.js build-wasm-single/tightpng-web-single.wasm prebuilds/wasm32-web/
node scripts/build/prebuilds.js write-wasm
ls -l prebuilds/wasm32 prebuilds/wasm32-web
