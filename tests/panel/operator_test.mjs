// The panel as an operator reads it, in headless Chromium, on a monitor
// serving eight emulated devices that play operator.scn (see run.sh):
//   node operator_test.mjs URL CHROMIUM WORK_DIR     (PANEL_MONITOR_PID set)
// Each line goes through steady states without flipping between them: an
// incoming call rings, then is in call once answered (by its sound or by
// digits); an outgoing one dials, then is in call; an unanswered one rings,
// then is idle. The tab's title and icon name the ringing lines; tone windows
// are one log row per burst; 64 lines fit a row of eight per device, and
// "active lines only" leaves the lines in a call; at 390 px nothing scrolls
// sideways; the history is sorted by start and paged; a lost stream clears
// the meters; a reload shows the call in call with its timer. Screenshots
// go to WORK_DIR.
import path from 'node:path';

import { fail, launchBrowser, offsiteRequests, openPage, step } from './browser.mjs';

const [url, chromium, work] = process.argv.slice(2);
const monitorPid = Number(process.env.PANEL_MONITOR_PID);

const { browser, close } = await launchBrowser(chromium, work);
try {
  const page = await openPage(browser);
  const offsite = offsiteRequests(page, url);
  // Every state each tile shows, in order, as the page changes it.
  await page.evaluateOnNewDocument(() => {
    window.lineStates = {};
    const note = (tile) => {
      const seq = (window.lineStates[tile.id] ??= []);
      if (seq[seq.length - 1] !== tile.dataset.state) seq.push(tile.dataset.state);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && r.target.classList.contains('tile')) note(r.target);
        for (const n of r.addedNodes) if (n.classList?.contains('tile')) note(n);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
  });
  step('loading ' + url);
  await page.goto(url, { waitUntil: 'domcontentloaded' });

  const waitFor = async (what, fn, ...fnArgs) => {
    try {
      await page.waitForFunction(fn, { timeout: 20000, polling: 100 }, ...fnArgs);
      return true;
    } catch {
      fail(what);
      return false;
    }
  };
  const stateOf = (line) => page.$eval('#tile-' + line, (t) => t.dataset.state).catch(() => null);
  const noSideways = async (what) => {
    const w = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth, view: window.innerWidth,
      over: [...document.querySelectorAll('.panel, .lines')].filter((e) => e.scrollWidth > e.clientWidth + 1)
        .map((e) => e.getAttribute('aria-label') ?? e.parentElement.id),
    }));
    if (w.scroll > w.view) fail(what + ': the page is ' + w.scroll + ' px wide in a ' + w.view + ' px window');
    if (w.over.length) fail(what + ': wider than their place: ' + w.over.join(', '));
  };

  // 64 lines in rows of eight, one row per device.
  await waitFor('64 tiles', () => document.querySelectorAll('.tile').length === 64);
  const rows = await page.$$eval('.device', (groups) => groups.map((g) =>
    [...new Set([...g.querySelectorAll('.tile')].map((t) => Math.round(t.getBoundingClientRect().top)))]));
  if (rows.length !== 8 || rows.some((tops) => tops.length !== 1) || new Set(rows.flat()).size !== 8)
    fail('the compact layout is not a row of eight per device: tops ' + JSON.stringify(rows));

  // The incoming call rings with its caller, named in the tab's title and icon.
  await waitFor('line 0 rings', () => document.querySelector('#tile-0')?.dataset.state === 'ringing');
  await waitFor('the caller of the ringing line',
                () => document.querySelector('#tile-0 .cname').textContent === 'CITY LIBRARY' &&
                      document.querySelector('#tile-0').dataset.state === 'ringing');
  await waitFor('the title names the ringing lines', () => /^\(\d+\) ringing: dev0 ch 0\b/.test(document.title));
  const icon = await page.$eval('#favicon', (i) => ({ kind: i.dataset.kind, href: i.getAttribute('href') }));
  if (icon.kind !== 'ringing' || !icon.href.startsWith('data:image/svg+xml,')) fail('the icon while ringing: ' + JSON.stringify(icon));
  step('ringing: ' + await page.title());
  await page.screenshot({ path: path.join(work, 'operator-ringing.png') });
  await page.click('#compact');
  await page.screenshot({ path: path.join(work, 'operator-ringing-tiles.png') });
  await noSideways('1280 px, the full tiles');
  await page.click('#compact');

  // Answered: in call, with a timer that runs.
  await waitFor('line 1 in call after dialling', () => document.querySelector('#tile-1').dataset.state === 'call');
  await waitFor('line 0 in call after ringing', () => document.querySelector('#tile-0').dataset.state === 'call');
  const timer = () => page.$eval('#tile-0 .timer', (e) => e.textContent);
  const before = await timer();
  await new Promise((r) => setTimeout(r, 1200));
  const after = await timer();
  const seconds = (s) => {
    const m = /^(\d+):(\d\d)$/.exec(s);
    return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
  };
  if (!(seconds(after) > seconds(before))) fail('the call timer: ' + before + ', then ' + after);
  step('in call: timer ' + before + ', then ' + after);

  // The history: sorted by start, newest first, a page at a time.
  // All but the two long calls of each device have ended by then: 8 x 36.
  await waitFor('288 calls in the history', () => Number(document.querySelector('#callcount').textContent) >= 288);
  const historyRows = () => page.$$eval('#calls tbody tr', (trs) => trs.map((tr) => ({
    start: tr.cells[0].textContent, utc: tr.cells[0].title, line: tr.cells[1].textContent })));
  const total = Number(await page.$eval('#callcount', (e) => e.textContent));
  const pages = Math.ceil(total / 25);
  const seen = [];
  const first = await historyRows();
  if (first.length !== 25) fail('the first page holds ' + first.length + ' calls');
  seen.push(...first);
  // A page from the monitor's call log comes a moment after the click, and
  // the pager moves with the rows it brings: the next click waits for it.
  const turn = async (button, n) => {
    await page.click(button);
    await page.waitForFunction((k) => document.querySelector('#pageinfo').textContent.includes(' page ' + k + ' of '),
                               { timeout: 5000 }, n).catch(() => {});
  };
  const older = (n) => turn('#older', n);
  await older(2);
  const second = await historyRows();
  seen.push(...second);
  const info = await page.$eval('#pageinfo', (e) => e.textContent);
  if (info !== '26\u201350 of ' + total + ' \u00b7 page 2 of ' + pages) fail('the second page is "' + info + '"');
  for (let i = 2; i < pages; i++) await older(i + 1);
  const last = await historyRows();
  seen.push(...last);
  if (last.length !== total - 25 * (pages - 1)) fail('the last page holds ' + last.length + ' of ' + total + ' calls');
  if (!(await page.$eval('#older', (b) => b.disabled))) fail('"older" on the last page');
  if (seen.some((r) => !/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(r.start))) fail('a start without its date: ' + seen[0].start);
  const starts = seen.map((r) => r.utc);
  if (starts.some((s, i) => i > 0 && s > starts[i - 1])) fail('the history is not sorted by start, newest first');
  const historyHeight = await page.$eval('#calls', (t) => t.getBoundingClientRect().height);
  if (historyHeight > 1400) fail('a page of the history is ' + historyHeight + ' px high');
  for (let n = pages - 1; n >= 1; n--) await turn('#newer', n);
  if (!(await page.$eval('#newer', (b) => b.disabled))) fail('"newer" on the first page');
  step(total + ' calls on ' + pages + ' pages');

  // Active lines only: the lines in a call, a count in each device's heading.
  await page.click('#active-only');
  const active = await page.$$eval('.tile', (ts) => ({
    shown: ts.filter((t) => t.offsetParent !== null).map((t) => t.id),
    busy: ts.filter((t) => t.dataset.state !== 'idle').map((t) => t.id),
  }));
  if (active.shown.join() !== active.busy.join() || !active.shown.includes('tile-0') || active.shown.length >= 64)
    fail('"active lines only" shows ' + active.shown.join() + ' of the busy ' + active.busy.join());
  const heading = await page.$eval('#device-0 .count', (e) => e.textContent);
  if (!/^\d of 8 active$/.test(heading)) fail('the device heading says "' + heading + '"');
  await page.screenshot({ path: path.join(work, 'operator-active.png') });
  await page.click('#active-only');

  // A phone's width: no sideways scrolling, compact or not.
  await page.setViewport({ width: 390, height: 844 });
  await noSideways('390 px, compact');
  // The page of ten may come from the monitor's call log a moment later.
  await page.waitForFunction(() => document.querySelectorAll('#calls tbody tr').length === 10, { timeout: 5000 })
    .catch(() => {});
  const phoneRows = (await historyRows()).length;
  if (phoneRows !== 10) fail('a page of the history at 390 px holds ' + phoneRows + ' calls');
  await page.screenshot({ path: path.join(work, 'operator-390.png') });
  await (await page.$('section[aria-label="Call history"]')).screenshot({ path: path.join(work, 'operator-390-calls.png') });
  await (await page.$('section[aria-label="Event log"]')).screenshot({ path: path.join(work, 'operator-390-events.png') });
  await page.click('#compact');
  await noSideways('390 px, the full tiles');
  await page.screenshot({ path: path.join(work, 'operator-390-tiles.png') });
  await page.click('#compact');
  for (const width of [1024, 1280]) {
    await page.setViewport({ width, height: 1000 });
    await noSideways(width + ' px, compact');
  }

  // The tone bursts and the rings of dev0, one log row per burst.
  const bursts = await page.$$eval('#log li', (lis) => lis.map((li) => li.textContent));
  const toneRows = bursts.filter((t) => t.includes('dev0 ch 3') && t.includes('TONE'));
  if (toneRows.length !== 4 || toneRows.some((t) => !/TONE 450 Hz {2}\d+ windows \(\d+ ms\) {2}power \d+/.test(t)))
    fail('the tone of dev0 ch 3 in the log: ' + JSON.stringify(toneRows));
  const ringRows = bursts.filter((t) => t.includes('dev0 ch 2') && t.includes('RING'));
  if (ringRows.length !== 3) fail('the rings of dev0 ch 2 in the log: ' + JSON.stringify(ringRows));
  const ago = await page.$eval('#tile-2 .last', (e) => e.textContent);
  if (!/^last event \d+ s ago$/.test(ago)) fail('line 2 says "' + ago + '"');

  // Each line's states, on every device: no flipping back and forth.
  await waitFor('line 2 idle after its rings', () => document.querySelector('#tile-2').dataset.state === 'idle');
  const states = await page.evaluate(() => window.lineStates);
  const want = { 0: 'ringing call', 1: 'dialling call', 2: 'ringing idle', 3: 'dialling idle', 4: 'ringing call idle' };
  for (let d = 0; d < 8; d++) {
    for (const [ch, seq] of Object.entries(want)) {
      const id = 'tile-' + (d * 8 + Number(ch));
      const got = (states[id] ?? []).join(' ').replace(/^idle /, '').replace(/ idle$/, ch < 2 ? '' : ' idle');
      if (got !== seq) fail(id + ' went through ' + (states[id] ?? []).join(' -> ') + ', not idle -> ' + seq.replaceAll(' ', ' -> '));
    }
  }
  step('states: ' + JSON.stringify(states['tile-0']) + ' ' + JSON.stringify(states['tile-1']));

  // A reload rebuilds the states from the snapshot: the answered call is in
  // call at once, its timer not reset, the history all there.
  const beforeReload = seconds(await timer());
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitFor('the history after a reload', () => Number(document.querySelector('#callcount')?.textContent) >= 288);
  const reloaded = await page.evaluate(() => ({ states: window.lineStates['tile-0'], timer: document.querySelector('#tile-0 .timer').textContent }));
  if (reloaded.states?.join() !== 'idle,call' && reloaded.states?.join() !== 'call') fail('tile-0 after a reload: ' + reloaded.states);
  if (!(seconds(reloaded.timer) >= beforeReload)) fail('the call timer after a reload: ' + reloaded.timer + ', before ' + beforeReload + ' s');
  step('after a reload: ' + reloaded.timer);

  // The stream lost: no stale levels.
  process.kill(monitorPid, 'SIGTERM');
  if (await waitFor('the page sees the stream lost', () => document.querySelector('#link').textContent === 'reconnecting')) {
    const meters = await page.$$eval('.tile', (ts) => ts.filter((t) =>
      t.querySelector('.rms').style.width !== '100%' || t.querySelector('.db').textContent !== 'RMS \u2013 \u00b7 peak \u2013').length);
    if (meters) fail(meters + ' meters still show levels without the stream');
    if (!(await page.title()).startsWith('offline')) fail('the title without the stream: ' + await page.title());
  }
  await page.screenshot({ path: path.join(work, 'operator-lost.png') });
  if (offsite.length) fail('the page fetched from elsewhere: ' + offsite.join(' '));
} finally {
  await close();
}
if (!process.exitCode) console.log('operator: all checks passed; screenshots in ' + work);
