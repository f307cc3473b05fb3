'use strict';
// The levels chart as a plain SVG: total bytes against wall time (log scale)
// for every setting, the levels joined by a line, and each point that another
// point beats on both bytes and time drawn hollow, so the dominated ones show
// at a glance.
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');

function dominated(p, points) {
  return points.some((q) => q !== p && q.bytes <= p.bytes && q.seconds <= p.seconds && (q.bytes < p.bytes || q.seconds < p.seconds));
}

function drawLevelsChart(results) {
  const W = 900, H = 560, left = 90, top = 50, width = 620, height = 440;
  const points = results.runs.map((r) => ({ ...r, level: r.name.startsWith('tightpng') }));
  const times = points.map((p) => Math.max(p.seconds, 0.1));
  const lo = Math.floor(Math.log10(Math.min(...times)));
  const hi = Math.ceil(Math.log10(Math.max(...times)));
  const saved = points.map((p) => (1 - p.bytes / results.input) * 100);
  const minS = Math.floor(Math.min(...saved)), maxS = Math.ceil(Math.max(...saved) + 0.5);
  const x = (s) => left + ((Math.log10(Math.max(s, 0.1)) - lo) / Math.max(hi - lo, 1)) * width;
  const y = (pctSaved) => top + height - ((pctSaved - minS) / Math.max(maxS - minS, 1)) * height;
  const out = [`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" font-family="sans-serif" font-size="12">`,
    '<rect width="100%" height="100%" fill="white"/>',
    `<text x="${left}" y="24" font-weight="bold">${esc(`Bytes saved against wall time, ${results.runs[0].images.length} images, ${results.cores} cores (up and left is better; hollow: beaten on both by another point)`)}</text>`];
  for (let e = lo; e <= hi; e++) {
    out.push(`<line x1="${x(10 ** e)}" y1="${top}" x2="${x(10 ** e)}" y2="${top + height}" stroke="#ddd"/>`);
    out.push(`<text x="${x(10 ** e)}" y="${top + height + 18}" text-anchor="middle">${10 ** e >= 1 ? 10 ** e : (10 ** e).toFixed(-e)} s</text>`);
  }
  for (let s = minS; s <= maxS; s++) {
    out.push(`<line x1="${left}" y1="${y(s)}" x2="${left + width}" y2="${y(s)}" stroke="#eee"/>`);
    out.push(`<text x="${left - 8}" y="${y(s) + 4}" text-anchor="end">${s}%</text>`);
  }
  out.push(`<line x1="${left}" y1="${top + height}" x2="${left + width}" y2="${top + height}" stroke="#333"/>`);
  out.push(`<line x1="${left}" y1="${top}" x2="${left}" y2="${top + height}" stroke="#333"/>`);
  const levels = points.filter((p) => p.name.startsWith('tightpng -o'));
  out.push(`<polyline fill="none" stroke="#d62728" stroke-width="1.5" points="${levels.map((p) => `${x(p.seconds)},${y((1 - p.bytes / results.input) * 100)}`).join(' ')}"/>`);
  for (const p of points) {
    const cx = x(p.seconds), cy = y((1 - p.bytes / results.input) * 100);
    const colour = p.level ? '#d62728' : '#1f77b4';
    const fill = dominated(p, points) ? 'white' : colour;
    out.push(`<circle cx="${cx}" cy="${cy}" r="5" fill="${fill}" stroke="${colour}" stroke-width="2"/>`);
    const label = p.name.replace('tightpng -o ', '').replace('tightpng ', '');
    out.push(`<text x="${cx + 8}" y="${cy + (p.level ? -6 : 14)}" fill="${colour}">${esc(label)}</text>`);
  }
  out.push(`<text x="${left + width + 20}" y="${top + 10}" fill="#d62728">red: tightpng levels (-o N)</text>`);
  out.push(`<text x="${left + width + 20}" y="${top + 28}" fill="#1f77b4">blue: peers</text>`);
  out.push('</svg>');
  return out.join('\n') + '\n';
}

module.exports = { drawLevelsChart };
