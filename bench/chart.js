'use strict';
// Draws the benchmark chart as a plain SVG: bytes saved against total time for
// each tool (time on a log scale), and the promise API's speed-up per job count.

const { summarise } = require('./summary');
const COLOURS = ['#d62728', '#e377c2', '#1f77b4', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#17becf', '#7f7f7f'];
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');

function axis(x1, y1, x2, y2) {
  return `<line x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}" stroke="#333"/>`;
}

function text(x, y, s, opts = '') {
  return `<text x="${x}" y="${y}" ${opts}>${esc(s)}</text>`;
}

function savedPanel(results, summary, left, top, width, height) {
  const out = [];
  const maxPct = Math.max(1, ...summary.map((s) => s.savedPct)) * 1.15;
  const minPct = Math.min(0, ...summary.map((s) => s.savedPct)) * 1.15;
  const times = summary.map((s) => Math.max(s.ms / 1000, 0.01));
  const lo = Math.floor(Math.log10(Math.min(...times)));
  const hi = Math.ceil(Math.log10(Math.max(...times)));
  const x = (sec) => left + ((Math.log10(Math.max(sec, 0.01)) - lo) / Math.max(hi - lo, 1)) * width;
  const y = (pct) => top + height - ((pct - minPct) / (maxPct - minPct)) * height;
  out.push(text(left, top - 12, `Bytes saved against total time (${results.corpus.length} images, ${results.mode} mode)`, 'font-weight="bold"'));
  out.push(axis(left, y(0), left + width, y(0)), axis(left, top, left, top + height));
  for (let e = lo; e <= hi; e++) {
    out.push(`<line x1="${x(10 ** e)}" y1="${top}" x2="${x(10 ** e)}" y2="${top + height}" stroke="#ddd"/>`);
    out.push(text(x(10 ** e), top + height + 16, `${10 ** e >= 1 ? 10 ** e : (10 ** e).toFixed(-e)} s`, 'text-anchor="middle"'));
  }
  const step = maxPct - minPct > 40 ? 10 : maxPct - minPct > 20 ? 5 : 2;
  for (let p = Math.ceil(minPct / step) * step; p <= maxPct; p += step) {
    out.push(text(left - 6, y(p) + 4, `${p}%`, 'text-anchor="end"'));
  }
  out.push(text(left + width / 2, top + height + 34, 'total seconds (log scale)', 'text-anchor="middle"'));
  // Labels that would overlap are moved down, one line at a time.
  let lastLabel = -Infinity;
  summary
    .map((s, i) => ({ s, colour: COLOURS[i % COLOURS.length], cx: x(s.ms / 1000), cy: y(s.savedPct) }))
    .sort((a, b) => a.cy - b.cy)
    .forEach(({ s, colour, cx, cy }) => {
      out.push(`<circle cx="${cx}" cy="${cy}" r="6" fill="${colour}" fill-opacity="0.8"/>`);
      const ly = Math.max(cy + 4, lastLabel + 15);
      lastLabel = ly;
      const label = `${s.tool}: ${s.savedPct.toFixed(1)}%, ${(s.ms / 1000).toFixed(1)} s${s.broken.length ? ' (changes pixels)' : ''}`;
      out.push(text(cx + 10, ly, label, `fill="${colour}"`));
    });
  return out.join('\n');
}

function scalingPanel(results, left, top, width, height) {
  const out = [];
  const rows = results.scaling;
  const maxJobs = Math.max(...rows.map((r) => r.jobs));
  const maxY = Math.max(maxJobs, ...rows.map((r) => r.speedup));
  const x = (j) => left + ((j - 1) / Math.max(maxJobs - 1, 1)) * width;
  const y = (v) => top + height - ((v - 1) / Math.max(maxY - 1, 1)) * height;
  out.push(text(left, top - 12, 'Promise API speed-up against one job', 'font-weight="bold"'));
  out.push(axis(left, top + height, left + width, top + height), axis(left, top, left, top + height));
  out.push(`<line x1="${x(1)}" y1="${y(1)}" x2="${x(maxJobs)}" y2="${y(maxJobs)}" stroke="#aaa" stroke-dasharray="4 4"/>`);
  out.push(text(x(maxJobs) - 4, y(maxJobs) - 6, 'ideal', 'text-anchor="end" fill="#888"'));
  const points = rows.map((r) => `${x(r.jobs)},${y(r.speedup)}`).join(' ');
  out.push(`<polyline points="${points}" fill="none" stroke="${COLOURS[0]}" stroke-width="2"/>`);
  for (const r of rows) {
    out.push(`<circle cx="${x(r.jobs)}" cy="${y(r.speedup)}" r="4" fill="${COLOURS[0]}"/>`);
    out.push(text(x(r.jobs), y(r.speedup) - 9, `${r.speedup.toFixed(1)}×`, 'text-anchor="middle"'));
    out.push(text(x(r.jobs), top + height + 16, r.jobs, 'text-anchor="middle"'));
  }
  out.push(text(left + width / 2, top + height + 34, `jobs in flight (${results.cores} cores)`, 'text-anchor="middle"'));
  return out.join('\n');
}

function drawChart(results) {
  const summary = summarise(results);
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="1100" height="420" font-family="sans-serif" font-size="12">',
    '<rect width="100%" height="100%" fill="white"/>',
    savedPanel(results, summary, 70, 50, 520, 300),
    scalingPanel(results, 720, 50, 340, 300),
    text(70, 405, `${results.date}, ${results.cores} cores, Node.js ${results.node}`, 'fill="#666"'),
    '</svg>',
    '',
  ].join('\n');
}

module.exports = { drawChart };
