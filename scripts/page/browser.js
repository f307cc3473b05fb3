'use strict';
// Headless Chromium on the page of npm run web, for the tests and the
// benchmark: finds the browser, serves the page (cross-origin isolated or
// not), drops files into it and reads back what it made.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { serve } = require('./serve');

// The browser: TIGHTPNG_CHROMIUM, else the first of the usual names on PATH.
function findChromium() {
  if (process.env.TIGHTPNG_CHROMIUM) return process.env.TIGHTPNG_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Chromium's own connections go nowhere here, and it will not start as root
// without --no-sandbox (which turns its protection off), so that flag is
// passed only to a browser run as root.
function launchArgs() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return args;
}

// The page served and open in a new browser: { page, browser, url, close }.
// `at` and `also`: another page to open, and the folders it needs served.
async function openPage({ isolated, at = '/page/', also = [] }) {
  const puppeteer = require('puppeteer-core');
  const server = await serve({ port: 0, isolated, also });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-chromium-'));
  let browser;
  try {
    // A long optimisation is one long wait on the page, which the protocol's
    // own timeout (3 minutes) would cut short.
    browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args: launchArgs(), userDataDir, protocolTimeout: 3600000 });
  } catch (e) {
    server.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    throw e;
  }
  const url = `http://127.0.0.1:${server.address().port}${at}`;
  const page = await browser.newPage();
  await page.goto(url);
  const close = async () => {
    await browser.close();
    server.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { page, browser, url, close };
}

// Chooses `files` in the page's file input, as a drop does, and waits until
// each has its row done or failed: the rows' states, what kind of image each
// is, and, for each done row, the bytes of its download and which of the
// row's figures holds it (0 the original, 1 the result).
async function dropFiles(page, files, { timeout = 600000 } = {}) {
  const before = await page.$$eval('.file', (rows) => rows.length);
  const input = await page.$('#pick');
  await input.uploadFile(...files);
  await page.waitForFunction((n) => document.querySelectorAll('.file.done, .file.failed').length >= n,
    { timeout, polling: 100 }, before + files.length);
  const rows = await page.$$eval('.file', (items) => Promise.all(items.map(async (item) => {
    const link = item.querySelector('a.download');
    let bytes = null;
    if (link) {
      const data = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
      let text = '';
      for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
      bytes = btoa(text);
    }
    const downloadIn = link ? [...item.querySelectorAll('figure')].findIndex((f) => f.contains(link)) : null;
    return { name: item.querySelector('.name').textContent, state: item.querySelector('.state').textContent,
      kind: item.querySelector('.kind')?.textContent ?? '', done: item.classList.contains('done'), bytes, downloadIn };
  })));
  return rows.slice(before).map((row) => ({ ...row, bytes: row.bytes && Buffer.from(row.bytes, 'base64') }));
}

module.exports = { findChromium, openPage, dropFiles };
