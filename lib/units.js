'use strict';
// Sizes and times in words, as the command, the plugins and the page write
// them; sizes in binary units (1 KiB is 1024 bytes, 1 MiB 1024 KiB). Plain
// JavaScript, so Node.js loads this file with require and the page with
// import (then it is self.tightpngUnits).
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

  // Seconds, as minutes and seconds from a minute on.
  function formatSeconds(s) {
    if (s < 60) return `${s.toFixed(1)} s`;
    const whole = Math.round(s);
    return `${Math.floor(whole / 60)} min ${whole % 60} s`;
  }

  exportTo({ formatBytes, formatMemory, formatSeconds });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngUnits = api));
