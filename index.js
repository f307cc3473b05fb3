'use strict';
// Loads the native module: a local build first, then the prebuilt module for
// this platform. When neither loads, the error says what was tried.
// TIGHTPNG_ADDON_PATH names another build to load instead (the sanitizer run).
const path = require('path');

const platform = `${process.platform}-${process.arch}`;
const candidates = process.env.TIGHTPNG_ADDON_PATH ? [path.resolve(process.env.TIGHTPNG_ADDON_PATH)] : [
  path.join(__dirname, 'build', 'Release', 'tightpng.node'),
  path.join(__dirname, 'prebuilds', platform, 'tightpng.napi.node'),
];

function loadNative() {
  const tried = [];
  for (const file of candidates) {
    try {
      return require(file);
    } catch (e) {
      tried.push(`  ${file}: ${e.code === 'MODULE_NOT_FOUND' ? 'not found' : e.message}`);
    }
  }
  throw new Error(
    `tightpng: no native module could be loaded for ${platform}. Tried:\n${tried.join('\n')}\n` +
      'Build it from source in the package folder with "npm run compile" ' +
      '(needs a C++ compiler, cmake, and apt or TIGHTPNG_DEPS_DIR; see the README).',
  );
}

const native = loadNative();

module.exports = {
  optimizeZopfliPngSync: native.optimizeZopfliPngSync,
  optimizeZopfliPng: native.optimizeZopfliPng,
};
