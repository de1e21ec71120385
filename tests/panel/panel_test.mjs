// The panel in headless Chromium, on a monitor serving the emulated device
// that plays panel.scn (see run.sh):
//   node panel_test.mjs URL CHROMIUM WORK_DIR
// The caller-ID line's tile shows the number, the name and the digits; the
// markup in another caller's name stays text; after a reload the stream comes
// back; the ended call is in the history with its recording, which the audio
// element loads by byte ranges; the recordings are served by name only; the
// panel reached by another name (DNS rebinding) or from another site's page
// is refused. Screenshots go to WORK_DIR.
import http from 'node:http';
import path from 'node:path';

import { fail, launchBrowser, offsiteRequests, openPage, step } from './browser.mjs';

const [url, chromium, work] = process.argv.slice(2);

const { browser, close } = await launchBrowser(chromium, work, {
  // A name of another site that resolves to the panel's address, as DNS rebinding makes it.
  args: ['--host-resolver-rules=MAP rebound.test 127.0.0.1'],
});
try {
  const page = await openPage(browser);
  const offsite = offsiteRequests(page, url);
  step('loading ' + url);
  await page.goto(url, { waitUntil: 'domcontentloaded' });

  const text = (sel) => page.$eval(sel, (e) => e.textContent).catch(() => null);
  const waitText = async (sel, want, what) => {
    try {
      await page.waitForFunction((s, w) => document.querySelector(s)?.textContent.includes(w), { timeout: 20000 },
                                 sel, want);
    } catch {
      fail(what + ': ' + sel + ' shows ' + JSON.stringify(await text(sel)) + ', not ' + JSON.stringify(want));
    }
  };

  // The caller-ID line while its call goes on.
  await waitText('#tile-0 .cnumber', '5550100', 'the number');
  await waitText('#tile-0 .cname', 'CITY LIBRARY', 'the name');
  await waitText('#tile-0 .digits', '5551234', 'the digits');
  await waitText('#link', 'live', 'the stream');
  // The caller-ID event in the log gives the date as the monitor's text does.
  await waitText('#log', 'CALLER ID date 12-25 10:30  number 5550100  name CITY LIBRARY', 'the caller-ID event');
  // A name that is markup is shown as its characters.
  await waitText('#tile-1 .cname', '<b>X</b>&amp;', 'the markup name');
  if (await page.$('#tile-1 .cname b')) fail('the caller-ID name became markup');
  if ((await page.$$('.tile')).length !== 8) fail('not one tile per line of the device');
  // The log's filter by line leaves that line's events.
  await page.select('#filter', '1');
  const shownLines = await page.$$eval('#log li', (rows) => [...new Set(rows.filter((r) => !r.hidden).map((r) => r.dataset.line))]);
  if (shownLines.join() !== '1') fail('the filter on line 1 shows the events of lines ' + shownLines.join());
  await page.select('#filter', '');
  await page.screenshot({ path: path.join(work, 'panel-live.png') });
  step('the live call is shown');

  // A reload gets a new stream whose snapshot shows the call again, and the
  // stream goes on (levels keep coming).
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitText('#tile-0 .cnumber', '5550100', 'the number after a reload');
  try {
    await page.waitForFunction(() => Number(document.body.dataset.messages) >= 5, { timeout: 10000 });
  } catch {
    fail('the stream did not come back after the reload');
  }

  step('the stream is back after a reload');
  // The call ends after its talk and the 2 s gap: into the history, with
  // its recording.
  try {
    await page.waitForFunction(() => [...document.querySelectorAll('#calls tbody tr')]
      .some((tr) => tr.textContent.includes('5550100') && tr.querySelector('audio')), { timeout: 20000 });
  } catch {
    fail('the call did not reach the history with a recording');
  }
  step('the call is in the history');
  const row = await page.$$eval('#calls tbody tr', (rows) => rows.map((tr) => ({
    cells: [...tr.cells].map((c) => c.textContent),
    src: tr.querySelector('audio')?.getAttribute('src') ?? '',
  })).find((r) => r.cells.includes('5550100')));
  if (row) {
    if (row.cells[1] !== 'dev0 ch 0' || row.cells[3] !== 'CITY LIBRARY' || row.cells[5] !== '5551234')
      fail('history row ' + JSON.stringify(row.cells));
    const got = await page.evaluate(async (src) => {
      const r = await fetch(src);
      const b = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, type: r.headers.get('content-type'), riff: String.fromCharCode(...b.slice(0, 4)) };
    }, row.src);
    if (got.status !== 200 || got.type !== 'audio/wav' || got.riff !== 'RIFF')
      fail('the recording ' + row.src + ': ' + JSON.stringify(got));
    // One range is sent as asked; a list of 2,000 gets the whole file once,
    // and so does the script, which takes no ranges.
    const ranges = await page.evaluate(async (src) => {
      const many = 'bytes=0-' + ',0-'.repeat(1999);
      const part = await fetch(src, { headers: { Range: 'bytes=0-3' } });
      const partBytes = new Uint8Array(await part.arrayBuffer());
      const whole = await fetch(src, { headers: { Range: many } });
      const wholeBytes = (await whole.arrayBuffer()).byteLength;
      const js = await fetch('/panel.js', { headers: { Range: many } });
      const jsBytes = (await js.arrayBuffer()).byteLength;
      const jsPlain = (await (await fetch('/panel.js')).arrayBuffer()).byteLength;
      return { part: part.status, range: part.headers.get('content-range'), partText: String.fromCharCode(...partBytes),
               whole: whole.status, wholeBytes, length: Number(part.headers.get('content-range')?.split('/')[1]),
               js: js.status, jsBytes, jsPlain };
    }, row.src);
    if (ranges.part !== 206 || ranges.partText !== 'RIFF' || !/^bytes 0-3\/\d+$/.test(ranges.range ?? '') ||
        ranges.whole !== 200 || ranges.wholeBytes !== ranges.length || ranges.js !== 200 ||
        ranges.jsBytes !== ranges.jsPlain)
      fail('byte ranges: ' + JSON.stringify(ranges));
    // The audio element reads the file's header by ranges and knows its length.
    const duration = await page.evaluate(async (src) => {
      const audio = [...document.querySelectorAll('#calls audio')].find((a) => a.getAttribute('src') === src);
      audio.preload = 'metadata';
      await new Promise((done) => {
        audio.addEventListener('loadedmetadata', done, { once: true });
        audio.addEventListener('error', done, { once: true });
        setTimeout(done, 10000);
        audio.load();
      });
      return audio.duration;
    }, row.src);
    if (!(duration > 1)) fail('the recording does not load in the audio element: duration ' + duration);
  }
  // Nothing but this run's recordings, by name.
  for (const probe of ['/recordings/..%2F..%2F..%2Fetc%2Fpasswd', '/recordings/../../etc/passwd',
                       '/recordings/nothing.wav', '/recordings/%2Fetc%2Fpasswd']) {
    const status = await page.evaluate(async (p) => (await fetch(p)).status, probe);
    if (status !== 404) fail(probe + ' answered ' + status);
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(work, 'panel.png'), fullPage: true });
  if (offsite.length) fail('the page fetched from elsewhere: ' + offsite.join(' '));

  // The panel by another name: refused, so a page of that name reads nothing.
  const panelPort = new URL(url).port;
  const rebound = await browser.newPage();
  const answer = await rebound.goto('http://rebound.test:' + panelPort + '/', { waitUntil: 'domcontentloaded' });
  if (answer?.status() !== 403) fail('the panel answered the name rebound.test with ' + answer?.status());
  await rebound.close();
  step('another name for the address is refused');

  // A page of another site asks for the stream and a recording: refused by
  // the panel itself (the browser's CORS check aside).
  const recording = row?.src ?? '/recordings/none.wav';
  const foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!DOCTYPE html><script>new EventSource(' + JSON.stringify(url + 'events') + ');' +
            'fetch(' + JSON.stringify(new URL(recording, url).href) + ').catch(() => {});</script>');
  });
  await new Promise((done) => foreign.listen(0, '127.0.0.1', done));
  const other = await browser.newPage();
  const seen = new Map();
  // The network's view: the status arrives even where CORS then hides the answer from the page.
  const cdp = await other.createCDPSession();
  await cdp.send('Network.enable');
  const asked = new Map();
  cdp.on('Network.requestWillBeSent', (e) => asked.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const u = asked.get(e.requestId);
    if (u?.startsWith(url)) seen.set(new URL(u).pathname, e.statusCode);
  });
  await other.goto('http://localhost:' + foreign.address().port + '/', { waitUntil: 'domcontentloaded' });
  for (let i = 0; i < 100 && seen.size < 2; i++) await new Promise((done) => setTimeout(done, 100));
  const refused = [...seen.values()];
  if (seen.size !== 2 || refused.some((s) => s !== 403))
    fail('another site\'s page got ' + JSON.stringify(Object.fromEntries(seen)));
  await other.close();
  foreign.close();
  step('another site\'s page is refused');
} finally {
  await close();
}
if (!process.exitCode) console.log('panel: all checks passed; screenshots in ' + work);
