'use strict';
// The command's defaults, which the build-tool plugins take too, so that
// every tool makes the same file of the same input: the level (-o/--level),
// the pixel limit (--max-pixels) and the chunks kept unless --strip-all,
// those that set what an image looks like beyond its pixel numbers (its
// colour profile and rotation).
const DEFAULT_LEVEL = 4;
const DEFAULT_MAX_PIXELS = 100e6;
const APPEARANCE_CHUNKS = ['iCCP', 'sRGB', 'gAMA', 'cHRM', 'cICP', 'eXIf'];

module.exports = { DEFAULT_LEVEL, DEFAULT_MAX_PIXELS, APPEARANCE_CHUNKS };
