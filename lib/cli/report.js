'use strict';
// Progress and reports: a progress line on a terminal, one JSON record per
// file with --json, and the summary. A stream that fails (a closed pipe, a
// full disk) is written to no more; the run itself goes on. Every text for
// a terminal has its control characters escaped (see escapeText): names come
// from the file system, whoever made them.
const { escapeText, escapeBytes } = require('./paths');
const { withPlainCause } = require('../failure-cause');
const { formatBytes, formatSeconds } = require('../units');

// The statuses of a file that gets (or, in a dry run, would get) smaller.
const SMALLER = new Set(['optimized', 'would-optimize']);

// A stream that stops being written to at its first error.
// `open` gives the stream, asked at the first write: a run that prints
// nothing never opens the standard streams, whose set-up costs a few
// milliseconds of the start.
class Output {
  constructor(open) {
    this.open = open;
    this.stream = null;
    this.broken = false;
  }

  write(text) {
    if (this.broken) return;
    try {
      if (this.stream === null) {
        this.stream = this.open();
        this.stream.on('error', () => {
          this.broken = true;
        });
      }
      this.stream.write(text);
    } catch {
      this.broken = true;
    }
  }
}

// The process's own streams, each asked for only when used.
const STANDARD_STREAMS = {
  get stdout() {
    return process.stdout;
  },
  get stderr() {
    return process.stderr;
  },
};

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
  // `clock` gives the time in milliseconds.
  constructor(total, config, streams = STANDARD_STREAMS, totalWeight = total, clock = Date.now) {
    this.total = total;
    this.totalWeight = totalWeight;
    this.doneWeight = 0;
    this.config = config;
    this.records = [];
    this.clock = clock;
    this.started = clock();
    // The jobs running, key -> { weight, since }; the seconds and the weight
    // of the jobs finished, whose ratio is their pace; the time left last
    // shown, and when.
    this.running = new Map();
    this.jobSeconds = 0;
    this.jobWeight = 0;
    this.shownLeft = null;
    this.shownAt = 0;
    this.out = new Output(() => streams.stdout);
    this.err = new Output(() => streams.stderr);
    this.streams = streams;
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

  // A job starts on `key`'s file, of `weight`.
  begin(key, weight) {
    this.running.set(key, { weight, since: this.clock() });
  }

  // `key`: the one given to begin, when the job was begun there.
  add(record, weight = 1, key = undefined) {
    this.records.push(record);
    this.doneWeight += weight;
    this.running.delete(key);
    // Only files that were optimised tell what optimising costs.
    if (record.ms > 0 && !record.cached && ['optimized', 'would-optimize', 'unchanged'].includes(record.status)) {
      this.jobSeconds += record.ms / 1000;
      this.jobWeight += weight;
    }
    if (this.config.json) {
      const { written, ...shown } = record;
      this.write(jsonLine(shown));
    }
    else if (record.status === 'failed' || record.status === 'skipped') {
      this.say(`${terminalName(record)}: ${escapeText(withPlainCause(record.error))}`);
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
    const elapsed = (this.clock() - this.started) / 1000;
    const left = this.timeLeft(elapsed);
    const eta = left === null ? '?' : formatSeconds(left);
    const parts = [`${done}/${this.total} files`, `${formatBytes(this.saved())} saved`,
      `${formatSeconds(elapsed)} elapsed`, `about ${eta} left`];
    const width = Math.max((this.streams.stderr.columns || 80) - 1, 10);
    while (parts.length > 1 && parts.join(', ').length > width) parts.pop();
    this.err.write(`\r\x1b[K${parts.join(', ').slice(0, width)}`);
  }

  // Seconds left, or null before anything is known: the work left at the
  // rate the run has gone so far. The work done includes a part of each
  // running job, its time so far at a third of the pace (weight per second)
  // of the jobs finished, up to its whole weight: the jobs that finish first
  // are the quick ones, and a running job counted as nothing (many large
  // files in flight at the start) would put the figure at several times the
  // truth. Never above the figure last shown by more than a quarter a second
  // (or one second a second, for figures of a few seconds), so it does not
  // jump up.
  timeLeft(elapsed) {
    const now = this.clock();
    let done = this.doneWeight;
    if (this.jobWeight > 0) {
      const pace = this.jobWeight / this.jobSeconds / 3;
      for (const { weight, since } of this.running.values()) done += Math.min(weight, ((now - since) / 1000) * pace);
    }
    if (!(done > 0) || !(elapsed > 0)) return null;
    let left = (elapsed / done) * Math.max(this.totalWeight - done, 0);
    if (this.shownLeft !== null) {
      const since = Math.max(now - this.shownAt, 0) / 1000;
      left = Math.min(left, Math.max(this.shownLeft * 1.25 ** since, this.shownLeft + since));
    }
    this.shownLeft = left;
    this.shownAt = now;
    return left;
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
    const timedOut = this.records.filter((r) => r.timedOut);
    if (timedOut.length > 0) {
      const seconds = this.config.options.timeout / 1000;
      const files = timedOut.length === 1 ? '1 file' : `${timedOut.length} files`;
      this.note(`${files} stopped at --timeout ${seconds}, with the smallest verified result found by then ` +
        `(or as it was): ${timedOut.map((r) => r.path).join(', ')}`);
    }
    this.err.write(
      `${smaller} ${verb}, ${count('unchanged')} unchanged, ${count('skipped')} skipped, ` +
        `${count('failed')} failed; ${formatBytes(before, before)} -> ${formatBytes(after, before)} (${pct}% saved) ` +
        `in ${formatSeconds((this.clock() - this.started) / 1000)}\n`,
    );
  }
}

module.exports = { Report, formatSeconds, terminalName };
