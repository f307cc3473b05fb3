'use strict';
// Sizes in words, in binary units (1 KiB is 1024 bytes, 1 MiB 1024 KiB), as
// the command, the plugins and the page write them. Plain JavaScript, so
// Node.js loads this file with require and the page with import (then it is
// self.tightpngSizes).
(function define(exportTo) {
  const KIB = 2 ** 10;
  const MIB = 2 ** 20;
  const GIB = 2 ** 30;

  const inUnit = (n, [size, name]) => `${(n / size).toFixed(1)} ${name}`;

  // A file's size: below 10 KiB in bytes, else in KiB or MiB. `scale`, when
  // given, is the size whose unit is used, so that two sizes side by side
  // share one.
  const FILE_UNITS = [[MIB, 'MiB'], [KIB, 'KiB']];

  function formatBytes(n, scale = n) {
    const unit = FILE_UNITS.find(([size]) => Math.abs(scale) >= 10 * size);
    return unit ? inUnit(n, unit) : `${n} B`;
  }

  // An amount of memory, up to GiB: below 1 MiB in whole KiB, rounded up, so
  // a need is never written smaller than it is.
  const MEMORY_UNITS = [[GIB, 'GiB'], [MIB, 'MiB']];

  function formatMemory(bytes) {
    const unit = MEMORY_UNITS.find(([size]) => bytes >= size);
    return unit ? inUnit(bytes, unit) : `${Math.ceil(bytes / KIB)} KiB`;
  }

  exportTo({ formatBytes, formatMemory });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngSizes = api));
