#!/usr/bin/env bash
# Builds the module for this platform into prebuilds/<platform>-<arch>/ in the
# prebuildify layout, stripped, and checks what it needs from the system.
set -euo pipefail
cd "$(dirname "$0")/.."

node deps/fetch.js
rm -rf build-prebuild
npx cmake-js configure --out build-prebuild --CDTIGHTPNG_PORTABLE=ON >/dev/null
npx cmake-js build --out build-prebuild >/dev/null
platform="$(node -p 'process.platform + "-" + process.arch')"
mkdir -p "prebuilds/$platform"
target="prebuilds/$platform/tightpng.napi.node"
strip --strip-unneeded -o "$target" build-prebuild/Release/tightpng.node
# The loader checks each prebuild against this before loading it.
node -e '
  const fs = require("fs"), crypto = require("crypto"), path = require("path");
  const manifest = {};
  for (const dir of fs.readdirSync("prebuilds")) {
    const file = path.join("prebuilds", dir, "tightpng.napi.node");
    if (!fs.existsSync(file)) continue;
    const bytes = fs.readFileSync(file);
    manifest[dir] = { size: bytes.length, sha256: crypto.createHash("sha256").update(bytes).digest("hex") };
  }
  fs.writeFileSync("prebuilds/manifest.json", JSON.stringify(manifest, null, 2) + "\n");'

echo "$target: $(stat -c %s "$target") bytes"
echo "exports: $(nm -D --defined-only "$target" | awk '{print $3}' | tr '\n' ' ')"
echo "needs:   $(objdump -p "$target" | awk '/NEEDED/ {print $2}' | tr '\n' ' ')"
echo "glibc:   $(objdump -T "$target" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)"
echo "libstdc++: $(objdump -T "$target" | grep -o 'GLIBCXX_[0-9.]*' | sort -uV | tail -n 1)"
