'use strict';
// What the module's refusal of one asset means for a build, and the one line
// a build prints about what the plugin did, in the command's words.
const { withPlainCause } = require('../failure-cause');
const { formatBytes, formatSeconds } = require('../units');

// `skipped` for an image declaring more pixels than `maxPixels` (kept as it
// is, as the command skips it), `bad` for a file the module cannot read, with
// the module's message and its plain cause; null for what is no fault of the
// asset (a wrong option, an abort), which the caller throws.
function refusal(error) {
  if (error?.code === 'ERR_MAX_PIXELS') {
    return { kind: 'skipped', text: `${error.message} (the plugin's maxPixels option; 0 for no limit)` };
  }
  if (!(error instanceof Error) || error instanceof TypeError || error instanceof RangeError || error.name === 'AbortError') {
    return null;
  }
  return { kind: 'bad', text: withPlainCause(error.message) };
}

// The files of one build: how many were made smaller, left as they were,
// skipped or failed, and their bytes before and after.
class Tally {
  constructor() {
    this.started = Date.now();
    this.counts = { optimised: 0, unchanged: 0, skipped: 0, failed: 0 };
    this.before = 0;
    this.after = 0;
  }

  add(status, before = 0, after = before) {
    this.counts[status]++;
    if (status === 'failed') return;
    this.before += before;
    this.after += after;
  }

  get total() {
    return Object.values(this.counts).reduce((a, b) => a + b, 0);
  }

  // As the command's summary.
  line() {
    const { optimised, unchanged, skipped, failed } = this.counts;
    const pct = this.before > 0 ? ((100 * (this.before - this.after)) / this.before).toFixed(1) : '0.0';
    return `${optimised} optimised, ${unchanged} unchanged, ${skipped} skipped, ${failed} failed; ` +
      `${formatBytes(this.before)} -> ${formatBytes(this.after)} (${pct}% saved) ` +
      `in ${formatSeconds((Date.now() - this.started) / 1000)}`;
  }
}

module.exports = { refusal, Tally };
