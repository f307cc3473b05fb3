'use strict';
// The options the build-tool plugins (imagemin, webpack, Vite) take: the
// module's own, with the command's defaults (level 4, at most 100,000,000
// declared pixels) and the chunks that set how an image looks (its colour
// profile and rotation) kept, as the command keeps them; `stripAll: true`
// keeps none but those of `keepChunks`; `badAsset` says what a PNG the module
// cannot read does to the build.
const { APPEARANCE_CHUNKS, DEFAULT_LEVEL, DEFAULT_MAX_PIXELS } = require('../defaults');
const { isPng } = require('../png');

// What a damaged PNG does: fails the build naming the file, or is kept as it
// was with a warning naming it.
const BAD_ASSET = ['fail', 'warn'];

// The module's options for a plugin's options (the plugin's own keys taken
// out). `level: null` asks for no level: the library's default, zopflipng's
// recipe, where `iterations`, `more` and `filters` are what set the work. A
// keepChunks that is not an array is handed on as it is, for the module to
// refuse.
function moduleOptions(options = {}) {
  const { stripAll, badAsset, ...rest } = options;
  if (stripAll !== undefined && typeof stripAll !== 'boolean') {
    throw new TypeError("Wrong type for option 'stripAll': expected true or false");
  }
  if (rest.level === undefined && rest.best !== true) rest.level = DEFAULT_LEVEL;
  if (rest.level === null) delete rest.level;
  if (rest.maxPixels === undefined) rest.maxPixels = DEFAULT_MAX_PIXELS;
  if (stripAll) return rest;
  const extra = rest.keepChunks ?? [];
  return { ...rest, keepChunks: Array.isArray(extra) ? [...new Set([...APPEARANCE_CHUNKS, ...extra])] : extra };
}

// The plugin's `badAsset` option, checked.
function badAssetOption(options = {}) {
  const { badAsset = 'fail' } = options;
  if (!BAD_ASSET.includes(badAsset)) {
    throw new TypeError(`Wrong type for option 'badAsset': expected ${BAD_ASSET.map((v) => `'${v}'`).join(' or ')}`);
  }
  return badAsset;
}

module.exports = { APPEARANCE_CHUNKS, isPng, moduleOptions, badAssetOption };
