'use strict';
// Progress and reports: a progress line on a terminal, one JSON record per
// file with --json, and the summary. A stream that fails (a closed pipe, a
// full disk) is written to no more; the run itself goes on. Every text for
// a terminal has its control characters escaped (see escapeText): names come
// from the file system, whoever made them.
const { escapeText, escapeBytes } = require('./paths');
function formatBytes(n) {
  if (Math.abs(n) < 10 * 1024) return `${n} B`;
  if (Math.abs(n) < 10 * 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function formatSeconds(s) {
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.round(s);
  return `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

// The statuses of a file that gets (or, in a dry run, would get) smaller.
const SMALLER = new Set(['optimized', 'would-optimize']);

// A stream that stops being written to at its first error.
class Output {
  constructor(stream) {
    this.stream = stream;
    this.broken = false;
    stream.on('error', () => {
      this.broken = true;
    });
  }

  write(text) {
    if (this.broken) return;
    try {
      this.stream.write(text);
    } catch {
      this.broken = true;
    }
  }
}

// A record's name for a terminal: from its bytes where the text lost some.
const terminalName = (record) =>
  (record.pathBytes ? escapeBytes(Buffer.from(record.pathBytes, 'base64')) : escapeText(record.path));

// JSON escapes C0 controls itself; DEL and C1 too, so a record read on a
// terminal cannot command it.
const jsonLine = (value) =>
  `${JSON.stringify(value).replace(/[\x7f-\x9f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)}\n`;

class Report {
  // `totalWeight`: the work of the whole run (the files' declared pixels),
  // by which the time left is estimated; each record brings its `weight`.
  constructor(total, config, streams = { stdout: process.stdout, stderr: process.stderr }, totalWeight = total) {
    this.total = total;
    this.totalWeight = totalWeight;
    this.doneWeight = 0;
    this.config = config;
    this.records = [];
    this.started = Date.now();
    this.out = new Output(streams.stdout);
    this.err = new Output(streams.stderr);
    this.terminal = streams.stderr;
    this.live = !config.quiet && Boolean(streams.stderr.isTTY);
    if (this.live) this.timer = setInterval(() => this.progress(), 1000).unref();
  }

  note(text) {
    this.say(escapeText(text));
  }

  // A line on stderr, already escaped.
  say(escaped) {
    this.clearLine();
    this.err.write(`tightpng: ${escaped}\n`);
  }

  // Standard output, with the progress line on the terminal cleared first so
  // the two never share a line.
  write(text) {
    this.clearLine();
    this.out.write(text);
  }

  add(record, weight = 1) {
    this.records.push(record);
    this.doneWeight += weight;
    if (this.config.json) {
      const { written, ...shown } = record;
      this.write(jsonLine(shown));
    }
    else if (record.status === 'failed' || record.status === 'skipped') {
      this.say(`${terminalName(record)}: ${escapeText(record.error)}`);
    }
    this.progress();
  }

  saved() {
    return this.records.reduce((sum, r) => sum + (SMALLER.has(r.status) ? r.before - r.after : 0), 0);
  }

  clearLine() {
    if (this.live) this.err.write('\r\x1b[K');
  }

  // Kept within the terminal's width, so it never wraps: whole parts are
  // left off from the end, never a word or a unit cut. The time left goes by
  // the work left (pixels), not by files, since the largest go first.
  progress() {
    if (!this.live) return;
    const done = this.records.length;
    const elapsed = (Date.now() - this.started) / 1000;
    const left = this.totalWeight - this.doneWeight;
    const eta = this.doneWeight > 0 ? formatSeconds((elapsed / this.doneWeight) * left) : '?';
    const parts = [`${done}/${this.total} files`, `${formatBytes(this.saved())} saved`,
      `${formatSeconds(elapsed)} elapsed`, `about ${eta} left`];
    const width = Math.max((this.terminal.columns || 80) - 1, 10);
    while (parts.length > 1 && parts.join(', ').length > width) parts.pop();
    this.err.write(`\r\x1b[K${parts.join(', ').slice(0, width)}`);
  }

  // After SIGINT or SIGTERM: what was done before the stop.
  stopped(signal) {
    clearInterval(this.timer);
    const written = this.records.filter((r) => r.written).length;
    const kept = this.records.length - written;
    const left = this.total - this.records.length;
    this.note(`stopped by ${signal} after ${this.records.length} of ${this.total} files: ` +
      `${written} written, ${kept} left as they were, ${left} not looked at`);
  }

  finish() {
    clearInterval(this.timer);
    this.clearLine();
    if (this.config.json || this.config.quiet) return;
    const count = (s) => this.records.filter((r) => r.status === s).length;
    const smaller = this.records.filter((r) => SMALLER.has(r.status)).length;
    const counted = this.records.filter((r) => r.before !== null && r.status !== 'failed');
    const before = counted.reduce((s, r) => s + r.before, 0);
    const after = counted.reduce((s, r) => s + r.after, 0);
    const pct = before > 0 ? ((100 * (before - after)) / before).toFixed(1) : '0.0';
    const verb = this.config.dryRun ? 'would be optimised' : 'optimised';
    this.err.write(
      `${smaller} ${verb}, ${count('unchanged')} unchanged, ${count('skipped')} skipped, ` +
        `${count('failed')} failed; ${formatBytes(before)} -> ${formatBytes(after)} (${pct}% saved) ` +
        `in ${formatSeconds((Date.now() - this.started) / 1000)}\n`,
    );
  }
}

module.exports = { Report, formatBytes, formatSeconds, terminalName };
