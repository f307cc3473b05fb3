// Sizes as the page and the tightpng command write them, in binary units:
// 1 KiB is 1024 bytes, 1 MiB is 1024 KiB. Below 10 KiB a size is given in
// bytes. `scale`, when given, is the size whose unit is used, so that two
// sizes side by side share one.
const UNITS = [[1024 * 1024, 'MiB'], [1024, 'KiB']];

export function formatBytes(n, scale = n) {
  const unit = UNITS.find(([size]) => Math.abs(scale) >= 10 * size);
  return unit ? `${(n / unit[0]).toFixed(1)} ${unit[1]}` : `${n} B`;
}

// The frame count an animated PNG declares (its acTL chunk, before the image
// data), or null for a still image or bytes that are not a PNG.
export function frameCount(bytes) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length < 8 || signature.some((b, i) => bytes[i] !== b)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const type = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  for (let at = 8; at + 12 <= bytes.length;) {
    const length = view.getUint32(at);
    const name = type(at + 4);
    if (name === 'acTL' && length >= 8 && at + 16 <= bytes.length) return view.getUint32(at + 8);
    if (name === 'IDAT' || name === 'IEND') return null;
    at += 12 + length;
  }
  return null;
}
