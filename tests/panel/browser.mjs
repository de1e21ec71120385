// What the browser tests here share: headless Chromium through puppeteer-core
// (installed into WORK_DIR by run.sh), timed steps, and failures that set the
// exit status and let the test go on. A test starts like this:
//
//   import { step, fail, check, launchBrowser, openPage, offsiteRequests } from './browser.mjs';
//   const [url, chromium, work] = process.argv.slice(2);
//   const { browser, close } = await launchBrowser(chromium, work);
//   try {
//     const page = await openPage(browser);
//     ...
//   } finally {
//     await close();
//   }
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const t0 = Date.now();

// A line with the seconds since the test began.
export function step(what) {
  console.log(((Date.now() - t0) / 1000).toFixed(1) + ' s: ' + what);
}

export function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

export function check(ok, message) {
  if (!ok) fail(message);
}

// Starts headless Chromium (the executable `chromium`) with puppeteer-core
// from `work`'s node_modules and a profile of its own; `args` are further
// Chromium switches. close() ends the browser and removes the profile.
export async function launchBrowser(chromium, work, { args = [] } = {}) {
  const require = createRequire(path.join(path.resolve(work), 'package.json'));
  const puppeteer = require('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pavrino-chromium-'));
  const all = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--window-size=1280,1000',
               '--user-data-dir=' + profile, ...args];
  if (process.getuid?.() === 0) all.push('--no-sandbox');  // Chromium's sandbox refuses root
  step('launching ' + chromium);
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, args: all, headless: true, defaultViewport: null });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = async () => {
    try {
      await browser.close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  return { browser, close };
}

// A new tab of 1280 x 1000 px whose script errors fail the test.
export async function openPage(browser, { width = 1280, height = 1000 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.on('pageerror', (e) => fail('script error: ' + e.message));
  return page;
}

// The URLs `page` asks for that lie outside `origin` (data: URLs aside), as
// they come: a page that works offline leaves it empty.
export function offsiteRequests(page, origin) {
  const offsite = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) offsite.push(r.url());
  });
  return offsite;
}
