#!/usr/bin/env bash
# npm run build:wasm: the WebAssembly module, from the same pinned sources as
# the native one, into prebuilds/wasm32/ (tightpng.js, tightpng.wasm and the
# pthread worker, listed with their sizes and sha256 in
# prebuilds/manifest.json), with the distribution's emscripten (installed with apt when
# missing and run as root, which it says).
set -euo pipefail
cd "$(dirname "$0")/.."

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
out=build-wasm
# WebAssembly's own exceptions, so that a failed allocation fails the job
# (std::bad_alloc, caught as the native module catches it) instead of
# aborting the module.
emcmake cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS=-pthread "-DCMAKE_CXX_FLAGS=-pthread -fwasm-exceptions" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fwasm-exceptions" >/dev/null
cmake --build "$out" --parallel --target tightpng_wasm >/dev/null
mkdir -p prebuilds/wasm32
for f in tightpng.js tightpng.wasm tightpng.worker.js; do
  cp "$out/$f" prebuilds/wasm32/
done
node scripts/prebuilds.js write-wasm
ls -l prebuilds/wasm32
