// The page: PNG files dropped or chosen are optimised in this browser with
// tightpng's browser entry, a few at a time, each shown with its sizes, the
// original beside the result with its download; all of them as one zip.
import { optimizeZopfliPng, threaded } from '../lib/web/index.mjs';
import { formatBytes as bytes, frameCount } from './units.mjs';

const $ = (id) => document.getElementById(id);
const rows = [];
const queue = [];
// With threads, each image takes every core; without, each image one.
const atOnce = threaded ? 2 : Math.max(1, navigator.hardwareConcurrency || 2);
let running = 0;

$('mode').textContent = threaded
  ? `Many threads per image (${navigator.hardwareConcurrency} cores).`
  : `One thread per image, ${atOnce} images at once (this page is not cross-origin isolated).`;

function element(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
}

function figure(caption, blob, ...extra) {
  const img = element('img', { src: URL.createObjectURL(blob), alt: caption });
  return element('figure', {}, img, element('figcaption', { textContent: caption }, ...extra));
}

// Plain words for what the module reports.
function explain(error) {
  const message = String(error?.message ?? error);
  if (/Decoding error (27|28):/.test(message)) return `not a PNG file (${message})`;
  if (/Decoding error/.test(message)) return `this PNG could not be read: ${message}`;
  return message;
}

function addFile(file) {
  const state = element('span', { className: 'state', textContent: 'waiting' });
  const kind = element('span', { className: 'kind' });
  const item = element('li', { className: 'file' },
    element('header', {}, element('span', { className: 'name', textContent: file.name }), kind, state));
  $('files').append(item);
  const row = { file, item, state, kind, result: null };
  rows.push(row);
  queue.push(row);
  pump();
}

function pump() {
  while (running < atOnce && queue.length > 0) {
    running++;
    optimise(queue.shift()).finally(() => {
      running--;
      summarise();
      pump();
    });
  }
  summarise();
}

async function optimise(row) {
  const started = performance.now();
  const tick = () => (row.state.textContent = `optimising… ${((performance.now() - started) / 1000).toFixed(0)} s`);
  tick();
  row.item.classList.add('running');
  const timer = setInterval(tick, 500);
  try {
    const input = new Uint8Array(await row.file.arrayBuffer());
    const frames = frameCount(input);
    if (frames !== null) row.kind.textContent = `animation, ${frames} ${frames === 1 ? 'frame' : 'frames'}`;
    const level = $('level').value;
    const output = await optimizeZopfliPng(input, level === '' ? {} : { level: Number(level) });
    const seconds = (performance.now() - started) / 1000;
    const saved = input.length - output.length;
    row.result = output;
    row.item.classList.add('done');
    row.item.dataset.before = input.length;
    row.item.dataset.after = output.length;
    row.state.textContent = saved > 0
      ? `${bytes(input.length)} → ${bytes(output.length, input.length)}, ${(100 * saved / input.length).toFixed(1)}% smaller, in ${seconds.toFixed(1)} s`
      : `${bytes(input.length)}: already as small as it gets (kept as it was)`;
    const out = new Blob([output], { type: 'image/png' });
    const download = element('a', { href: URL.createObjectURL(out), download: row.file.name, className: 'download', textContent: 'Download' });
    row.item.append(element('div', { className: 'pair' }, figure(`original, ${bytes(input.length)}`, row.file),
      figure(`optimised, ${bytes(output.length, input.length)} `, out, download)));
  } catch (e) {
    row.item.classList.add('failed');
    row.state.textContent = `failed: ${explain(e)}`;
  } finally {
    clearInterval(timer);
    row.item.classList.remove('running');
  }
}

function summarise() {
  const done = rows.filter((r) => r.result);
  const failed = rows.filter((r) => r.item.classList.contains('failed')).length;
  const before = done.reduce((n, r) => n + Number(r.item.dataset.before), 0);
  const after = done.reduce((n, r) => n + r.result.length, 0);
  const left = rows.length - done.length - failed;
  $('summary').textContent = rows.length === 0 ? '' : `${done.length} of ${rows.length} done` +
    (failed ? `, ${failed} failed` : '') + (left ? `, ${left} to go` : '') +
    (done.length ? `; ${bytes(before)} → ${bytes(after, before)} (${bytes(before - after, before)} saved)` : '');
  $('all').disabled = done.length === 0;
}

// A zip of the results, stored as they are (PNG data is compressed already).
function zip(entries) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (data) => {
    let c = 0xffffffff;
    for (const b of data) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const parts = [];
  const central = [];
  let offset = 0;
  const seen = new Map();
  for (const { name, data } of entries) {
    // Two files of one name keep both.
    const n = seen.get(name) ?? 0;
    seen.set(name, n + 1);
    const unique = n === 0 ? name : name.replace(/(\.png)?$/i, ` (${n})$1`);
    const nameBytes = new TextEncoder().encode(unique);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true); // names in UTF-8
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 20, true);
    entry.setUint16(6, 20, true);
    entry.setUint16(8, 0x0800, true);
    entry.setUint32(16, crc, true);
    entry.setUint32(20, data.length, true);
    entry.setUint32(24, data.length, true);
    entry.setUint16(28, nameBytes.length, true);
    entry.setUint32(42, offset, true);
    parts.push(local, nameBytes, data);
    central.push(entry, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const size = central.reduce((n, p) => n + p.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], { type: 'application/zip' });
}

$('all').addEventListener('click', () => {
  const entries = rows.filter((r) => r.result).map((r) => ({ name: r.file.name, data: r.result }));
  const a = element('a', { href: URL.createObjectURL(zip(entries)), download: 'tightpng-optimised.zip' });
  a.click();
});

$('pick').addEventListener('change', (event) => {
  for (const file of event.target.files) addFile(file);
  event.target.value = '';
});
const drop = $('drop');
for (const type of ['dragenter', 'dragover']) {
  document.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
}
document.addEventListener('dragleave', () => drop.classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  for (const file of event.dataTransfer.files) addFile(file);
});
