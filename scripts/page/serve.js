'use strict';
// npm run web [-- --port N] [-- --no-isolation]: serves the page in page/ and
// the browser entry's files on 127.0.0.1, cross-origin isolated (so the
// module runs on many threads) unless --no-isolation is given. Only the
// folders the page needs are served, read-only, and a path never leaves them.
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..');
const SERVED = ['page', 'lib/web', 'lib/wasm', 'lib/options.js', 'lib/png.js', 'lib/units.js', 'prebuilds/wasm32', 'prebuilds/wasm32-web'];
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.png': 'image/png', '.svg': 'image/svg+xml',
};

// The file a request's path names, or null when it is not one we serve
// (SERVED and the folders in `also`).
function fileFor(urlPath, also = []) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const relative = path.posix.normalize(decoded).replace(/^\/+/, '');
  if (relative.split('/').includes('..')) return null;
  const allowed = [...SERVED, ...also].some((p) => relative === p || relative.startsWith(`${p}/`));
  if (!allowed) return null;
  const file = path.join(root, relative.endsWith('/') || relative === 'page' ? path.join(relative, 'index.html') : relative);
  try {
    // Links are not followed out of the served folders.
    const real = fs.realpathSync(file);
    if (!real.startsWith(fs.realpathSync(root) + path.sep) || !fs.statSync(real).isFile()) return null;
    return real;
  } catch {
    return null;
  }
}

// A folder of `also` imported as a package (`import '../../../'`, which
// bundlers resolve through its package.json): the URL of its "module" file.
function packageEntry(urlPath, also) {
  if (!urlPath.endsWith('/')) return null;
  const relative = path.posix.normalize(urlPath).replace(/^\/+|\/+$/g, '');
  if (relative.split('/').includes('..') || !also.some((p) => relative === p || relative.startsWith(`${p}/`))) return null;
  try {
    const { module } = JSON.parse(fs.readFileSync(path.join(root, relative, 'package.json'), 'utf8'));
    return typeof module === 'string' && !module.includes('..') ? `/${relative}/${module}` : null;
  } catch {
    return null;
  }
}

// `also`: more folders to serve, relative to the package (the benchmark's
// page of a peer and its package).
function serve({ port = 8080, isolated = true, host = '127.0.0.1', also = [] } = {}) {
  const server = http.createServer((req, res) => {
    const headers = { 'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff' };
    if (isolated) Object.assign(headers, { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' });
    const urlPath = new URL(req.url, 'http://localhost').pathname;
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { ...headers, Allow: 'GET, HEAD' }).end();
      return;
    }
    if (urlPath === '/') {
      res.writeHead(302, { ...headers, Location: '/page/' }).end();
      return;
    }
    const entry = packageEntry(urlPath, also);
    if (entry) {
      res.writeHead(302, { ...headers, Location: entry }).end();
      return;
    }
    const file = fileFor(urlPath, also);
    if (!file) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
      return;
    }
    const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
    res.writeHead(200, { ...headers, 'Content-Type': type, 'Content-Length': fs.statSync(file).size });
    if (req.method === 'HEAD') res.end();
    else fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const portAt = args.indexOf('--port');
  const port = portAt >= 0 ? Number(args[portAt + 1]) : 8080;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error('tightpng web: --port takes a port number from 0 to 65535');
    process.exit(2);
  }
  const isolated = !args.includes('--no-isolation');
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32-web'))) {
    console.error('tightpng web: the browser modules are not built; run npm run build:wasm first');
    process.exit(1);
  }
  serve({ port, isolated }).then((server) => {
    const { port: bound } = server.address();
    console.log(`tightpng web: http://127.0.0.1:${bound}/page/ (${isolated ? 'cross-origin isolated: many threads' : 'not isolated: one thread per image'}); Ctrl-C stops`);
  }, (e) => {
    console.error(`tightpng web: cannot listen on 127.0.0.1:${port}: ${e.message}`);
    process.exit(1);
  });
}

module.exports = { serve };
