// The webpack and Vite plugins from CommonJS type-check.
import tightpngMinify = require('tightpng/webpack');
import tightpngVite = require('tightpng/vite');

const minimizer = { implementation: tightpngMinify, options: { iterations: 1, threads: 2, stripAll: false } };
const result: Promise<tightpngMinify.WorkerResult | null> = tightpngMinify(
  { filename: 'a.png', data: Buffer.alloc(0), warnings: [], errors: [], info: {} }, minimizer.options);
const plugin: { name: string } = tightpngVite({ iterations: 1 });
void result;
void plugin;
