#!/usr/bin/env node
'use strict';
// node bench/profile.js --label NAME [--levels 0,2,4] [--module DIR] [--image FILE]
//
// Where each level's time and memory go on one large image (the largest of
// the images from elsewhere by default): one synchronous call per level in a
// child process, timed plainly (wall, CPU seconds, peak resident memory, the
// busy-core ratio CPU s / wall s / cores) and once more under `perf record`,
// whose samples are summed by what the symbol does: decoding (LodePNG's and
// libpng's inflate and unfiltering; the input's status, the search's
// decoding and the check of the result), colour statistics and conversion,
// row filtering, libdeflate, zopfli, and the kernel's page faults (memory
// first touched). Results in bench/results/profile-NAME.json; the report,
// bench/results/profile.md, is written from every profile file there.
// --module DIR loads another build of the module (a checkout of an earlier
// commit, for the profile before a change).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');
const { ensureTools } = require('./peers');

const resultsDir = path.join(__dirname, 'results');
const argValue = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};

// Symbol name patterns, tried in order; the first that matches names the share.
const CATEGORIES = [
  ['decoding', /^(inflate|lodepng_inflate|lodepng_zlib_decompress|unfilter|png_read|png_do_|png_combine|decodeGeneric|postProcessScanlines|Adam7|HuffmanTree_make|huffmanDecode|readChunk|adler32_z|png_crc|crc32_z|zng_|png_)/],
  ['colour statistics and conversion', /^(lodepng_compute_color_stats|getPixelColor|lodepng_convert|rgba8ToPixel|color_tree|lodepng_auto_choose|lodepng_color_stats)/],
  ['row filtering and choosers', /^(filter|filterScanline|tightpng::ChooseRowFilters|tightpng::\(anonymous namespace\)::Bigrams|ilog2|flog2|paethPredictor)/],
  ['libdeflate', /^(deflate_|libdeflate_|bt_matchfinder|hc_matchfinder|ht_matchfinder|adler32_|crc32_)/],
  ['zopfli', /^(Zopfli|GetCost|GetBestLengths|LZ77Optimal|TraceBackwards|FollowPath|Calculate|AddLZ77|EstimateCost|SplitCost|Optimize|TryOptimizeHuffman|GetFixedTree|GetDynamic|AddHuffman|Encode|boundaryPM|bpmnode|PatchDistance|OptimizeHuffmanForRle|UpdateHashValue)/],
  ['LodePNG encoding (its own deflate, chunks)', /^(lodepng_|encodeLZ77|writeBits|writeLZ77data|addChunk|HuffmanTree_|hash_|countZeros|updateHashChain|lodepng)/],
  ['memory: page faults and frees (kernel, libc)', /^(__memmove|__memset|__memcmp|_int_|malloc|free|cfree|munmap|mmap|\[k\])/],
];

function categorise(symbol, kernel) {
  if (kernel) return CATEGORIES[CATEGORIES.length - 1][0];
  for (const [name, pattern] of CATEGORIES) {
    if (pattern.test(symbol)) return name;
  }
  return 'other';
}

function largestImage() {
  const all = fetchCorpus(path.join(__dirname, 'elsewhere.json'));
  return all.reduce((a, b) => (a.bytes > b.bytes ? a : b)).file;
}

// One call in a child: its output size, wall and CPU seconds and peak memory.
function callScript(moduleDir, file, level) {
  return `const t = require(${JSON.stringify(moduleDir)}); const fs = require('fs');
    const input = fs.readFileSync(${JSON.stringify(file)});
    const start = process.hrtime.bigint();
    const out = t.optimizeZopfliPngSync(input, { level: ${level} });
    const wall = Number(process.hrtime.bigint() - start) / 1e9;
    const ru = process.resourceUsage();
    console.log(JSON.stringify({ bytes: out.length, wall, cpu: (ru.userCPUTime + ru.systemCPUTime) / 1e6, peak: ru.maxRSS * 1024 }));`;
}

function timed(moduleDir, file, level) {
  const r = spawnSync(process.execPath, ['-e', callScript(moduleDir, file, level)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function sampled(moduleDir, file, level) {
  const data = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-profile-')), 'perf.data');
  try {
    const rec = spawnSync('perf', ['record', '-q', '-F', '499', '-o', data, process.execPath, '-e', callScript(moduleDir, file, level)], { encoding: 'utf8' });
    if (rec.status !== 0) throw new Error(`perf record failed: ${rec.stderr}`);
    const rep = spawnSync('perf', ['report', '-i', data, '--no-children', '--sort', 'symbol', '--stdio', '--percent-limit', '0'], {
      encoding: 'utf8',
      maxBuffer: 64 << 20,
    });
    const shares = {};
    for (const line of rep.stdout.split('\n')) {
      const m = /^\s+([\d.]+)%\s+\[(.)\]\s+(.+?)\s*$/.exec(line);
      if (!m) continue;
      const category = categorise(m[3], m[2] === 'k');
      shares[category] = (shares[category] || 0) + Number(m[1]);
    }
    return shares;
  } finally {
    fs.rmSync(path.dirname(data), { recursive: true, force: true });
  }
}

function report(profiles) {
  const lines = ['# Where the time and memory go', ''];
  for (const p of profiles) {
    lines.push(`## ${p.label}`, '');
    lines.push(`${p.date}, ${p.cores} cores (${p.cpu}), Node.js ${p.node}; ${p.image}, ${p.width}x${p.height} ` +
      `(${(p.pixels / 1e6).toFixed(1)} MP), ${p.input} bytes; one synchronous call per level with every core.`, '');
    lines.push('| level | bytes out | wall s | CPU s | CPU s / MP | busy cores (CPU s / wall s) | of cores | peak MiB | peak bytes / pixel |',
      '| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |');
    for (const l of p.levels) {
      lines.push(`| ${l.level} | ${l.bytes} | ${l.wall.toFixed(2)} | ${l.cpu.toFixed(1)} | ${(l.cpu / (p.pixels / 1e6)).toFixed(2)} | ` +
        `${(l.cpu / l.wall).toFixed(1)} | ${(l.cpu / l.wall / p.cores).toFixed(2)} | ${(l.peak / 1048576).toFixed(0)} | ${(l.peak / p.pixels).toFixed(1)} |`);
    }
    const names = [...new Set(p.levels.flatMap((l) => Object.keys(l.shares)))];
    const order = [...CATEGORIES.map((c) => c[0]), 'other'].filter((n) => names.includes(n));
    lines.push('', 'Share of the CPU samples (perf record) by what the code does:', '');
    lines.push(`| level | ${order.join(' | ')} |`, `| ---: | ${order.map(() => '---:').join(' | ')} |`);
    for (const l of p.levels) lines.push(`| ${l.level} | ${order.map((n) => `${(l.shares[n] || 0).toFixed(1)}%`).join(' | ')} |`);
    if (p.notes) lines.push('', p.notes);
    lines.push('');
  }
  return lines.join('\n');
}

function main() {
  const label = argValue('--label');
  if (label && !process.argv.includes('--report')) {
    ensureTools({ perf: 'linux-perf' });
    const moduleDir = path.resolve(argValue('--module', path.join(__dirname, '..')));
    const file = path.resolve(argValue('--image', '') || largestImage());
    const levels = argValue('--levels', '0,1,2,3,4').split(',').map(Number);
    const input = fs.readFileSync(file);
    const width = input.readUInt32BE(16), height = input.readUInt32BE(20);
    const profile = {
      label, date: new Date().toISOString().slice(0, 10), cores: os.availableParallelism(), cpu: os.cpus()[0].model.trim(),
      node: process.version, image: path.basename(file), width, height, pixels: width * height, input: input.length,
      made: Date.now(), notes: argValue('--notes'), levels: [],
    };
    for (const level of levels) {
      const t = timed(moduleDir, file, level);
      const shares = sampled(moduleDir, file, level);
      console.log(`level ${level}: ${t.bytes} bytes, ${t.wall.toFixed(2)} s wall, ${t.cpu.toFixed(1)} s CPU, ${(t.peak / 1048576).toFixed(0)} MiB`);
      profile.levels.push({ level, ...t, shares });
    }
    fs.mkdirSync(resultsDir, { recursive: true });
    fs.writeFileSync(path.join(resultsDir, `profile-${label}.json`), JSON.stringify(profile, null, 2) + '\n');
  }
  // Oldest first: the profile before a change, then after it.
  const profiles = fs.readdirSync(resultsDir).filter((f) => /^profile-.+\.json$/.test(f))
    .map((f) => JSON.parse(fs.readFileSync(path.join(resultsDir, f), 'utf8')))
    .sort((a, b) => (a.made || 0) - (b.made || 0));
  fs.writeFileSync(path.join(resultsDir, 'profile.md'), report(profiles));
}

main();
