'use strict';
// The command line: options, their checks, and the help text. A usage error
// is found before any file is touched.
const os = require('os');
const { parseArgs } = require('util');

const MAX_INT32 = 2 ** 31 - 1;

const usage = () => `Usage: tightpng [options] <file|dir>...

Optimises each PNG named, and every *.png below each directory named, without
changing a pixel. Files are rewritten in place unless --out-dir is given.

Options:
  -o, --out-dir DIR        write results under DIR, leaving the sources alone
  -n, --dry-run            write nothing; report what would be saved
  -j, --jobs N             files optimised at once (default: ${os.availableParallelism()})
      --threads N          threads one file may use (default: ${os.availableParallelism()})
      --iterations N       zopfli iterations (default: 15 small images, 5 large)
      --more               more iterations for a slightly smaller file
      --lossy-transparent  allow the colour of fully transparent pixels to change
      --lossy-8bit         allow 16-bit channels to be stored with 8 bits
      --keep-chunks LIST   chunks to keep, comma-separated (e.g. tEXt,iCCP)
      --max-pixels N       skip files declaring more pixels (default: 100000000;
                           0 for no limit)
      --split-hard-links   replace a file that has other hard links under this
                           name alone (by default such a file is skipped)
      --json               one JSON record per file on stdout, no summary
  -q, --quiet              no progress line and no summary
  -h, --help               show this help
  -v, --version            show the version
`;

class UsageError extends Error {}

function wholeNumber(name, text, { min = 1, max = MAX_INT32 } = {}) {
  if (!/^\d+$/.test(text || '') || Number(text) < min || Number(text) > max) {
    throw new UsageError(`${name} takes a whole number from ${min} to ${max}, not '${text}'`);
  }
  return Number(text);
}

// Four letters, the third upper case (the format reserves lower case there);
// each name once.
function chunkNames(text) {
  const names = text.split(',');
  for (const name of names) {
    if (!/^[A-Za-z]{2}[A-Z][A-Za-z]$/.test(name)) {
      throw new UsageError(
        `--keep-chunks takes four-letter chunk names (the third in upper case) separated by commas, not '${name}'`,
      );
    }
  }
  return [...new Set(names)];
}

const OPTIONS = {
  'out-dir': { type: 'string', short: 'o' },
  'dry-run': { type: 'boolean', short: 'n' },
  jobs: { type: 'string', short: 'j' },
  threads: { type: 'string' },
  iterations: { type: 'string' },
  more: { type: 'boolean' },
  'lossy-transparent': { type: 'boolean' },
  'lossy-8bit': { type: 'boolean' },
  'keep-chunks': { type: 'string' },
  'max-pixels': { type: 'string' },
  'split-hard-links': { type: 'boolean' },
  json: { type: 'boolean' },
  quiet: { type: 'boolean', short: 'q' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'v' },
};

// Returns the run's configuration, { help } or { version }; throws UsageError.
// `positionals` are the paths as bytes, in the order given.
function parseCommandLine(argv, rawPaths = (names) => names.map((n) => Buffer.from(n))) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, allowPositionals: true, options: OPTIONS, tokens: true });
  } catch (e) {
    throw new UsageError(e.message);
  }
  const v = parsed.values;
  if (v.help || v.version) return { help: v.help, version: v.version };
  if (parsed.positionals.length === 0) throw new UsageError('no file or directory given');
  if (v['out-dir'] === '') throw new UsageError('--out-dir takes a directory, not an empty name');
  const notes = [];
  const options = {};
  if (v['lossy-transparent']) options.lossyTransparent = true;
  if (v['lossy-8bit']) options.lossy8bit = true;
  if (v.more) options.more = true;
  if (v.iterations !== undefined) {
    options.iterations = wholeNumber('--iterations', v.iterations);
    if (v.more) notes.push('--more is ignored, since --iterations is given');
  }
  if (v['keep-chunks'] !== undefined) options.keepChunks = chunkNames(v['keep-chunks']);
  if (v.threads !== undefined) options.threads = wholeNumber('--threads', v.threads, { max: 1024 });
  // Which argv entries are positionals, so their raw bytes can be used.
  const positionalIndexes = parsed.tokens.filter((t) => t.kind === 'positional').map((t) => t.index);
  return {
    paths: rawPaths(positionalIndexes),
    outDir: v['out-dir'],
    dryRun: Boolean(v['dry-run']),
    jobs: v.jobs === undefined ? os.availableParallelism() : wholeNumber('--jobs', v.jobs, { max: 1024 }),
    maxPixels: v['max-pixels'] === undefined ? 100e6 : wholeNumber('--max-pixels', v['max-pixels'], { min: 0, max: Number.MAX_SAFE_INTEGER }),
    splitHardLinks: Boolean(v['split-hard-links']),
    json: Boolean(v.json),
    quiet: Boolean(v.quiet),
    options,
    notes,
  };
}

module.exports = { parseCommandLine, usage, UsageError };
