// The worker of the @jsquash/oxipng benchmark page: what the package's own
// init() does in a worker, with its codec imported directly because a worker
// cannot resolve the package's bare import of wasm-feature-detect: the
// threaded codec with a pool of navigator.hardwareConcurrency threads where
// the page is cross-origin isolated, the single-threaded one elsewhere. Then
// optimise(data, level, interlace false, optimiseAlpha false), as the
// package's optimise() calls it.
const codecs = '../../node_modules/@jsquash/oxipng/codec/';
const threaded = self.crossOriginIsolated === true;

const ready = (async () => {
  if (threaded) {
    const codec = await import(`${codecs}pkg-parallel/squoosh_oxipng.js`);
    await codec.default();
    await codec.initThreadPool(navigator.hardwareConcurrency);
    return codec;
  }
  const codec = await import(`${codecs}pkg/squoosh_oxipng.js`);
  await codec.default();
  return codec;
})();

self.onmessage = async ({ data: { id, input, level } }) => {
  try {
    const codec = await ready;
    const output = codec.optimise(input, level, false, false);
    self.postMessage({ id, output: output.buffer }, [output.buffer]);
  } catch (e) {
    self.postMessage({ id, error: String(e?.message ?? e) });
  }
};
