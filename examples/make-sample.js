#!/usr/bin/env node
'use strict';
// Draws examples/sample.png, the README's sample: a small "chart" with a
// gradient, bars and a translucent overlay, encoded the way a typical tool
// does (pngjs defaults: zlib with adaptive filters), so there is something to gain.
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');

const width = 240;
const height = 160;
const png = new PNG({ width, height, colorType: 6 });
const bars = [0.35, 0.8, 0.55, 0.95, 0.4, 0.7];
for (let y = 0; y < height; y++) {
  for (let x = 0; x < width; x++) {
    const i = (y * width + x) * 4;
    let rgb = [235 - y / 4, 240 - y / 6, 250];
    const bar = Math.floor((x - 20) / 36);
    if (bar >= 0 && bar < bars.length && (x - 20) % 36 < 26 && y > height - 20 - bars[bar] * 120 && y < height - 20) {
      rgb = [40 + bar * 30, 110 + bar * 15, 200 - bar * 25];
    }
    if (y === height - 20 || (x === 20 && y < height - 20)) rgb = [60, 60, 60];
    const alpha = x > 170 && y < 40 ? 160 : 255;
    png.data.set([...rgb.map(Math.round), alpha], i);
  }
}
const out = path.join(__dirname, 'sample.png');
fs.writeFileSync(out, PNG.sync.write(png));
console.log(`wrote ${out}`);
