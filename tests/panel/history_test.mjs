// The call history from the call log, in headless Chromium, on the panel's
// server alone over a log of 60 prepared calls (history_server.cpp):
//   node history_test.mjs SERVER CHROMIUM WORK_DIR
// The history is paged by the server, newest first, with direction and
// outcome marks, ring and talk times and a playable recording; the search
// form finds by number, line label and date range, its CSV link exports the
// search; the server is stopped and started again on the same log and port,
// and the page shows the same history. Screenshots go to WORK_DIR.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { check, fail, launchBrowser, openPage, step } from './browser.mjs';

const [server, chromium, work] = process.argv.slice(2);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pavrino-history-'));
const db = path.join(tmp, 'calls.sqlite'), rec = path.join(tmp, 'rec');
fs.mkdirSync(rec);

// Starts the server; resolves with it and its URL once it printed one.
function startServer(port, fill, more = []) {
  const child = spawn(server, [db, rec, String(port), ...(fill ? ['--fill', String(fill)] : []), ...more],
                      { stdio: ['ignore', 'inherit', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /panel: (http:\S+)/.exec(err);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error('the server ended (' + code + '): ' + err)));
  });
}
function stopServer(child) {
  return new Promise((resolve) => { child.removeAllListeners('exit'); child.on('exit', resolve); child.kill('SIGTERM'); });
}

let { child, url } = await startServer(0, 60);
const port = Number(new URL(url).port);
step('server at ' + url);
const { browser, close } = await launchBrowser(chromium, work);
try {
  const page = await openPage(browser);
  const info = () => page.$eval('#pageinfo', (e) => e.textContent);
  const waitInfo = (text) => page.waitForFunction((t) => document.querySelector('#pageinfo').textContent === t,
                                                  { timeout: 10000 }, text)
    .catch(async () => fail('page info "' + (await info()) + '", not "' + text + '"'));
  const rows = () => page.$$eval('#calls tbody tr', (trs) => trs.map((tr) => ({
    start: tr.cells[0].title, line: tr.cells[1].textContent, call: tr.cells[2].textContent,
    direction: tr.dataset.direction, outcome: tr.dataset.outcome, caller: tr.cells[3].textContent,
    number: tr.cells[4].textContent, audio: tr.querySelector('audio')?.getAttribute('src') ?? null })));

  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');
  check(await page.$eval('#search', (f) => !f.hidden), 'the search form is hidden with a call log');
  let r = await rows();
  check(r[0].start.startsWith('2026-12-25T08:59:00.000Z'), 'the newest call is not first: ' + r[0].start);
  check(r.every((x, i) => i === 0 || x.start < r[i - 1].start), 'the page is not sorted newest first');
  check(r.some((x) => x.direction === 'outgoing') && r.some((x) => x.outcome === 'missed') &&
        r.some((x) => x.direction === 'incoming' && x.outcome === 'answered'), 'direction or outcome marks missing');
  check(r.every((x) => /ring \d+\.\d s \u00b7 talk \d+\.\d s/.test(x.call)), 'ring and talk times missing: ' + r[0].call);
  await page.screenshot({ path: path.join(work, 'history-page1.png'), fullPage: true });

  // The pages, oldest last; the markup in a caller's name stays text.
  await page.click('#older');
  await waitInfo('26\u201350 of 60 \u00b7 page 2 of 3');
  await page.click('#older');
  await waitInfo('51\u201360 of 60 \u00b7 page 3 of 3');
  r = await rows();
  check(await page.$eval('#older', (b) => b.disabled), 'older is not disabled on the last page');
  check(r.some((x) => x.caller === "O'HARA & <b>SONS</b>"), 'the name with markup is not shown as text');
  check(await page.$$eval('#calls b', (b) => b.length) === 0, 'a caller name became markup');
  check(r.at(-1).start.startsWith('2026-12-25T08:00:00.000Z'), 'the oldest call is not last');
  // The recording plays in the page.
  const recorded = r.find((x) => x.audio);
  check(recorded?.audio === '/recordings/call-2.wav', 'no recording for call 2: ' + recorded?.audio);
  const duration = (sel) => page.$eval(sel, (a) => new Promise((resolve) => {
    a.addEventListener('loadedmetadata', () => resolve(a.duration), { once: true });
    a.addEventListener('error', () => resolve(-1), { once: true });
    a.preload = 'metadata';
    a.load();
  }));
  const wav = await duration('#calls audio');
  check(Math.abs(wav - 0.5) < 0.01, 'the recording does not play: duration ' + wav);
  const flac = await duration('#calls audio[title="call-0.flac"]');
  check(Math.abs(flac - 0.5) < 0.01, 'the FLAC recording does not play: duration ' + flac);
  // A recording in two parts: a button per part, and played from the first
  // the player goes on to the second (0.25 s, then 0.375 s).
  const parts = await page.$$eval('#calls .parts button', (bs) => bs.map((b) => b.title));
  check(parts.join() === 'call-1.wav,call-1-part2.wav', 'the parts of call 1: ' + parts.join());
  await page.$eval('#calls .player audio', (a) => {
    window.played = [];
    a.addEventListener('playing', () => window.played.push(a.title + ' ' + a.duration));
    a.addEventListener('ended', () => window.played.push('ended'));
  });
  await page.click('#calls .parts button');
  await page.waitForFunction(() => window.played.length >= 4, { timeout: 10000 }).catch(() => {});
  const played = await page.evaluate(() => window.played.join());
  check(played === 'call-1.wav 0.25,ended,call-1-part2.wav 0.375,ended', 'the parts played: ' + played);
  const marked = await page.$eval('#calls .parts button[aria-pressed=true]', (b) => b.title).catch(() => null);
  check(marked === 'call-1-part2.wav', 'the part marked as playing: ' + marked);
  await (await page.$('#calls .player')).screenshot({ path: path.join(work, 'history-parts.png') });
  await page.screenshot({ path: path.join(work, 'history-recordings.png'), fullPage: true });

  // Search by number (10 to 19 but the outgoing 14 and 19); the CSV link exports the same search.
  await page.type('#search input[name=number]', '555021');
  await page.click('#search button[type=submit]');
  await waitInfo('1\u20138 of 8 \u00b7 page 1 of 1');
  r = await rows();
  check(r.length === 8 && r.every((x) => x.number.startsWith('555021')), 'the number search found ' + r.length);
  const csvHref = await page.$eval('#csv', (a) => a.href);
  check(csvHref.endsWith('/calls.csv?number=555021'), 'the CSV link: ' + csvHref);
  const csv = await page.evaluate(async (h) => (await fetch(h)).text(), csvHref);
  const records = csv.split('\r\n').filter((l) => l);
  check(records[0].startsWith('id,status,line,device,channel,label,start') && records.length === 9,
        'the CSV of the search has ' + records.length + ' lines');
  await page.screenshot({ path: path.join(work, 'history-search.png'), fullPage: true });

  // By the line's label, and by dates: the calls' day, then the day after.
  await page.click('#search button[type=reset]');
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');
  await page.type('#search input[name=line]', 'front desk');
  await page.click('#search button[type=submit]');
  await waitInfo('1\u20134 of 4 \u00b7 page 1 of 1');
  check((await rows()).every((x) => x.line === 'Front desk'), 'the line search');
  await page.click('#search button[type=reset]');
  const setDate = (name, v) => page.$eval('#search input[name=' + name + ']', (e, x) => { e.value = x; }, v);
  await setDate('from', '2026-12-25');
  await setDate('to', '2026-12-25');
  await page.click('#search button[type=submit]');
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');
  await setDate('from', '2026-12-26');
  await setDate('to', '');
  await page.click('#search button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('#nocalls').hidden, { timeout: 10000 })
    .catch(() => fail('no empty history for a day without calls'));
  check(await page.$eval('#nocalls', (e) => e.textContent) === 'No call matches this search.', 'the empty search text');
  await page.click('#search button[type=reset]');
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');

  // A restart of the server on the same log: the page comes back to the same history.
  await stopServer(child);
  step('server stopped');
  await page.waitForFunction(() => document.title.startsWith('offline'), { timeout: 10000 })
    .catch(() => fail('the page did not notice the server stopped'));
  ({ child } = await startServer(port, 0));
  step('server started again');
  await page.waitForFunction(() => document.querySelector('#link').textContent === 'live', { timeout: 15000 })
    .catch(() => fail('the page did not reconnect'));
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitInfo('1\u201325 of 60 \u00b7 page 1 of 3');
  await page.screenshot({ path: path.join(work, 'history-restart.png'), fullPage: true });

  // At phone width: ten calls a page, each a card, nothing sideways.
  await page.setViewport({ width: 390, height: 844 });
  await waitInfo('1\u201310 of 60 \u00b7 page 1 of 6');
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  check(wide <= 390, 'the page is ' + wide + ' px wide at 390 px');
  await page.screenshot({ path: path.join(work, 'history-phone.png'), fullPage: true });

  // A call that ended while another writer held the log: the server says so,
  // and the page asks again by itself until the call is there.
  await stopServer(child);
  ({ child, url } = await startServer(0, 0, ['--held']));
  step('server started with a call held back');
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await waitInfo('1\u201310 of 60 \u00b7 page 1 of 6');
  await waitInfo('1\u201310 of 61 \u00b7 page 1 of 7');
} finally {
  await close();
  await stopServer(child);
  fs.rmSync(tmp, { recursive: true, force: true });
}
step(process.exitCode ? 'failed' : 'passed');
