'use strict';
// The command line: options, their checks, and the help text. A usage error
// is found before any file is touched.
const os = require('os');
const { parseArgs } = require('util');
const { parseSize, DEFAULT_SHARE } = require('./budget');
const { MAX_LEVEL, FILTER_LETTERS } = require('../options');

const MAX_INT32 = 2 ** 31 - 1;

const usage = () => `Usage: tightpng [options] <file|dir>...

Optimises each PNG named, and every *.png below each directory named, without
changing a pixel. Files are rewritten in place unless --out-dir is given.

A file named - is standard input: the result goes to standard output.

Options:
  -o, --level N            0 (fastest) to 9 (smallest, as --best), or max;
                           default: ${DEFAULT_LEVEL} (see the README's levels)
  -d, --out-dir DIR        write results under DIR, leaving the sources alone
  -n, --dry-run            write nothing; report what would be saved
      --check              write nothing; list the files that would get
                           smaller and exit 1 if there is one (for CI)
      --cache              skip files whose content is known to be done
      --cache-location P   the cache file (default: .tightpngcache; implies --cache)
      --stdout             write the result of the one file named to standard output
      --shard I/N          do only shard I of N of the files found (1-based),
                           split by path, the same on every machine
  -j, --jobs N             files optimised at once (default: ${os.availableParallelism()})
      --threads N          threads one file may use (default: ${os.availableParallelism()})
      --memory SIZE        start a file only while the memory the running ones
                           are expected to need fits in SIZE, such as 4G or
                           512M (default: ${Math.round(DEFAULT_SHARE * 100)}% of the memory available)
      --iterations N       zopfli iterations (default: 15 small images, 5 large)
      --filters LETTERS    compress fully with each of these filter strategies
                           and keep the smallest, instead of the quick trials:
                           0-4 (one filter for every row), m (minimum sum),
                           e (entropy), p (the input's own), b (brute force)
      --more               more iterations for a slightly smaller file
      --best               the smallest file the module can make: every filter
                           strategy (or those of --filters), several colour
                           and palette forms, more iterations on the winner;
                           several times the CPU of the default
      --lossy-transparent  allow the colour of fully transparent pixels to change
      --lossy-8bit         allow 16-bit channels to be stored with 8 bits
      --keep-chunks LIST   more chunks to keep, comma-separated (e.g. tEXt,pHYs)
      --strip-all          keep no chunk but those of --keep-chunks. By default
                           iCCP, sRGB, gAMA, cHRM, cICP (how colour-managed
                           viewers show the colours) and eXIf (its rotation,
                           which browsers apply) are kept
      --max-pixels N       skip files declaring more pixels (default: ${DEFAULT_MAX_PIXELS};
                           0 for no limit)
      --timeout SECONDS    stop a file's job after SECONDS and write the
                           smallest verified result found by then (or leave
                           the file as it was); the summary names such files
  -p, --preserve           keep each file's access and modification times
      --split-hard-links   replace a file that has other hard links under this
                           name alone (by default such a file is skipped)
      --follow-symlinks    follow a symlink met in a folder wherever it leads
                           (by default only to a file inside a folder named)
      --json               one JSON record per file on stdout, no summary
  -q, --quiet              no progress line and no summary
  -h, --help               show this help
  -v, --version            show the version

oxipng's options: -P/--pretend is --dry-run, -a/--alpha --lossy-transparent,
--strip all --strip-all, -p --preserve; -r/--recursive is always the case.
`;

class UsageError extends Error {}

// What an image looks like, beyond its pixel numbers: kept unless --strip-all.
// The default level and pixel limit are the plugins' too.
const { APPEARANCE_CHUNKS, DEFAULT_LEVEL, DEFAULT_MAX_PIXELS } = require('../defaults');

function shard(text) {
  const m = /^(\d+)\/(\d+)$/.exec(text);
  if (!m || Number(m[2]) < 1 || Number(m[1]) < 1 || Number(m[1]) > Number(m[2])) {
    throw new UsageError(`--shard takes I/N with 1 <= I <= N, such as 2/4, not '${text}'`);
  }
  return { index: Number(m[1]), count: Number(m[2]) };
}

// The levels of the module's `level` option, 0 to MAX_LEVEL. The command's
// default, DEFAULT_LEVEL, is not the library's (the README says why).

function level(text) {
  if (text === 'max') return MAX_LEVEL;
  if (!/^\d+$/.test(text) || Number(text) > MAX_LEVEL) {
    throw new UsageError(`-o/--level takes a level from 0 to ${MAX_LEVEL} (or max), not '${text}'`);
  }
  return Number(text);
}

function wholeNumber(name, text, { min = 1, max = MAX_INT32 } = {}) {
  if (!/^\d+$/.test(text || '') || Number(text) < min || Number(text) > max) {
    throw new UsageError(`${name} takes a whole number from ${min} to ${max}, not '${text}'`);
  }
  return Number(text);
}

function memorySize(text) {
  try {
    return parseSize('--memory', text);
  } catch (e) {
    throw new UsageError(e.message);
  }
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

// Seconds for --timeout: a positive number, decimals allowed, up to a day.
const MAX_TIMEOUT_SECONDS = 86400;

function timeoutSeconds(text) {
  const seconds = Number(text);
  if (!/^\d*\.?\d+$/.test(text) || !(seconds > 0) || seconds > MAX_TIMEOUT_SECONDS) {
    throw new UsageError(`--timeout takes a number of seconds above 0 and up to ${MAX_TIMEOUT_SECONDS}, such as 30 or 2.5, not '${text}'`);
  }
  return seconds;
}

// oxipng's options (as of its version 8). Those that mean exactly what one of
// ours does are taken as it; the others are refused with what to do instead.
const OXIPNG_ALIASES = { pretend: 'dry-run', alpha: 'lossy-transparent' };
const OXIPNG_REFUSALS = {
  'strip-safe': () =>
    'is oxipng\'s --strip safe; tightpng strips by default, keeping only iCCP, sRGB, gAMA, cHRM, cICP and eXIf: ' +
    'leave it out (add --keep-chunks pHYs to keep pHYs too, as oxipng does)',
  interlace: () =>
    'has no equivalent: tightpng writes its results without interlacing (as oxipng\'s -i 0), but an interlaced ' +
    'file stays interlaced where that is smaller (its own image data kept, or at level 9 (-o max) encoded ' +
    'interlaced), and an interlaced file that cannot be made smaller is left as it is; leave it out',
  fix: () =>
    'has no equivalent: tightpng always reads past damage in the chunks it drops (an ancillary chunk with a bad ' +
    'checksum, bytes after the image data), and reports a file whose image data is damaged, leaving it as it is',
  force: () =>
    'has no equivalent: tightpng never writes a result larger than its input, nor one it could not verify pixel ' +
    'for pixel',
};

// --strip all is --strip-all; oxipng's other modes have none.
function stripMode(value) {
  if (value === 'all') return;
  if (value === 'safe') throw new UsageError(`--strip safe ${OXIPNG_REFUSALS['strip-safe']()}`);
  throw new UsageError(
    `--strip takes only 'all' (the same as --strip-all), not '${value}': tightpng drops every chunk it does not ` +
      'keep; name those to keep with --keep-chunks',
  );
}

const OPTIONS = {
  'out-dir': { type: 'string', short: 'd' },
  level: { type: 'string', short: 'o' },
  'dry-run': { type: 'boolean', short: 'n' },
  check: { type: 'boolean' },
  cache: { type: 'boolean' },
  'cache-location': { type: 'string' },
  stdout: { type: 'boolean' },
  shard: { type: 'string' },
  'strip-all': { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  threads: { type: 'string' },
  memory: { type: 'string' },
  iterations: { type: 'string' },
  filters: { type: 'string' },
  more: { type: 'boolean' },
  best: { type: 'boolean' },
  'lossy-transparent': { type: 'boolean' },
  'lossy-8bit': { type: 'boolean' },
  'keep-chunks': { type: 'string' },
  'max-pixels': { type: 'string' },
  'split-hard-links': { type: 'boolean' },
  'follow-symlinks': { type: 'boolean' },
  preserve: { type: 'boolean', short: 'p' },
  timeout: { type: 'string' },
  pretend: { type: 'boolean', short: 'P' },
  alpha: { type: 'boolean', short: 'a' },
  recursive: { type: 'boolean', short: 'r' },
  strip: { type: 'string' },
  'strip-safe': { type: 'boolean', short: 's' },
  interlace: { type: 'string', short: 'i' },
  fix: { type: 'boolean' },
  force: { type: 'boolean' },
  json: { type: 'boolean' },
  quiet: { type: 'boolean', short: 'q' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'v' },
};

// The edit distance of two option names, for suggestions.
function distance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const up = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = up;
    }
  }
  return row[b.length];
}

// parseArgs's complaint in plain words, with the nearest option when there is one.
function plainParseError(e) {
  const unknown = /Unknown option '([^']*)'/.exec(e.message);
  if (unknown) {
    const given = unknown[1].replace(/^-+/, '').split('=')[0];
    const nearest = Object.keys(OPTIONS)
      .map((name) => [name, distance(given, name)])
      .sort((a, b) => a[1] - b[1])[0];
    const hint = nearest && nearest[1] <= (given.length >= 6 ? 2 : 1) ? ` (did you mean --${nearest[0]}?)` : '';
    return `unknown option ${unknown[1]}${hint}`;
  }
  const missing = /Option '(-\w, )?(--[\w-]+) <value>' argument missing/.exec(e.message);
  if (missing?.[2] === '--strip') return '--strip needs a value: --strip all is --strip-all';
  if (missing) return `${missing[2]} needs a value`;
  return e.message;
}

// `--iterations -1`: a value that looks like an option is taken as the
// value when it is a number, so that its range is what gets reported.
function joinNegativeNumbers(argv) {
  const out = [];
  for (let i = 0; i < argv.length; i++) {
    const name = /^--([\w-]+)$/.exec(argv[i])?.[1];
    if (OPTIONS[name]?.type === 'string' && /^-\d/.test(argv[i + 1] ?? '')) out.push(`${argv[i]}=${argv[++i]}`);
    else out.push(argv[i]);
  }
  return out;
}

// Returns the run's configuration, { help } or { version }; throws UsageError.
// `positionals` are the paths as bytes, in the order given.
function parseCommandLine(argv, rawPaths = (names) => names.map((n) => Buffer.from(n))) {
  let parsed;
  const joined = joinNegativeNumbers(argv);
  try {
    parsed = parseArgs({ args: joined, allowPositionals: true, options: OPTIONS, tokens: true });
  } catch (e) {
    throw new UsageError(plainParseError(e));
  }
  // Positional indexes below refer to `argv`; joining moved none of them
  // unless a value was joined before them.
  const indexOf = joined.length === argv.length ? (i) => i : mapIndexes(argv, joined);
  const v = parsed.values;
  if (v.help || v.version) return { help: v.help, version: v.version };
  takeOxipngOptions(parsed.tokens, v);
  if (parsed.positionals.length === 0) throw new UsageError('no file or directory given');
  if (v['out-dir'] === '') throw new UsageError('--out-dir takes a directory, not an empty name');
  if (/^\d+$/.test(v['out-dir'] ?? '')) {
    throw new UsageError(
      `--out-dir takes a directory, not the number '${v['out-dir']}': the level is -o ${v['out-dir']} or ` +
        `--level ${v['out-dir']}; for a folder of that name write ./${v['out-dir']}`,
    );
  }
  if (v['cache-location'] === '') throw new UsageError('--cache-location takes a file name, not an empty name');
  const notes = [];
  const options = {};
  if (v['lossy-transparent']) options.lossyTransparent = true;
  if (v['lossy-8bit']) options.lossy8bit = true;
  if (v.more) options.more = true;
  options.level = v.level === undefined ? (v.best ? MAX_LEVEL : DEFAULT_LEVEL) : level(v.level);
  if (v.best && options.level !== MAX_LEVEL) {
    throw new UsageError(`--best is level ${MAX_LEVEL}, so it does not go with --level ${v.level}`);
  }
  if (v.iterations !== undefined) {
    options.iterations = wholeNumber('--iterations', v.iterations);
    if (v.more) notes.push('--more is ignored, since --iterations is given');
  }
  const extra = v['keep-chunks'] === undefined ? [] : chunkNames(v['keep-chunks']);
  const kept = v['strip-all'] ? extra : [...new Set([...APPEARANCE_CHUNKS, ...extra])];
  if (kept.length > 0) options.keepChunks = kept;
  if (v.filters !== undefined) {
    const bad = [...v.filters].find((c) => !FILTER_LETTERS.includes(c));
    if (v.filters === '' || bad !== undefined) {
      throw new UsageError(`--filters takes letters of ${FILTER_LETTERS}, not '${v.filters}'`);
    }
    options.filters = v.filters;
  }
  // The module refuses larger images before decoding them; 0 means no limit.
  const maxPixels = v['max-pixels'] === undefined
    ? DEFAULT_MAX_PIXELS
    : wholeNumber('--max-pixels', v['max-pixels'], { min: 0, max: Number.MAX_SAFE_INTEGER });
  if (maxPixels > 0) options.maxPixels = maxPixels;
  // Whole milliseconds, at least one: the module's 0 would mean no limit.
  if (v.timeout !== undefined) options.timeout = Math.max(1, Math.round(timeoutSeconds(v.timeout) * 1000));
  if (v.threads !== undefined) options.threads = wholeNumber('--threads', v.threads, { max: 1024 });
  // Which argv entries are positionals, so their raw bytes can be used.
  const positionalIndexes = parsed.tokens.filter((t) => t.kind === 'positional').map((t) => indexOf(t.index));
  const stream = parsed.positionals.includes('-') || Boolean(v.stdout);
  if (stream && parsed.positionals.length !== 1) {
    throw new UsageError(v.stdout ? '--stdout takes exactly one file' : '- (standard input) must be the only file');
  }
  if (stream && v['out-dir'] !== undefined) throw new UsageError('--out-dir does not go with standard output');
  if (v.check && v['out-dir'] !== undefined) throw new UsageError('--check writes nothing, so --out-dir does not go with it');
  if (v['dry-run'] && v['out-dir'] !== undefined) notes.push('--out-dir is ignored: --dry-run writes nothing');
  if (v.preserve && (v['dry-run'] || v.check || stream)) notes.push('--preserve is ignored: no file is written');
  return {
    paths: rawPaths(positionalIndexes),
    stream,
    check: Boolean(v.check),
    cacheFile: v['cache-location'] ?? (v.cache ? '.tightpngcache' : null),
    shard: v.shard === undefined ? null : shard(v.shard),
    outDir: v['out-dir'],
    dryRun: Boolean(v['dry-run'] || v.check),
    memory: v.memory === undefined ? undefined : memorySize(v.memory),
    jobs: v.jobs === undefined ? os.availableParallelism() : wholeNumber('--jobs', v.jobs, { max: 1024 }),
    splitHardLinks: Boolean(v['split-hard-links']),
    followSymlinks: Boolean(v['follow-symlinks']),
    preserve: Boolean(v.preserve),
    json: Boolean(v.json),
    quiet: Boolean(v.quiet),
    options,
    notes,
  };
}

// oxipng's spellings: an alias sets the option it stands for, a refused one
// is a usage error naming the option as it was written.
function takeOxipngOptions(tokens, values) {
  for (const token of tokens) {
    if (token.kind !== 'option') continue;
    const refusal = OXIPNG_REFUSALS[token.name];
    if (refusal) throw new UsageError(`${token.rawName} ${refusal()}`);
    if (token.name === 'strip') stripMode(token.value);
  }
  for (const [alias, name] of Object.entries(OXIPNG_ALIASES)) if (values[alias]) values[name] = true;
  if (values.strip !== undefined) values['strip-all'] = true;
}

// Index in `joined` -> index in `argv`, where joinNegativeNumbers made one
// entry of two.
function mapIndexes(argv, joined) {
  const map = [];
  for (let i = 0, j = 0; j < joined.length; j++) {
    map.push(i);
    i += joined[j] === argv[i] ? 1 : 2;
  }
  return (j) => map[j];
}

module.exports = { parseCommandLine, usage, UsageError, APPEARANCE_CHUNKS };
