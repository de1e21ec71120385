// The central view's panel in headless Chromium (see run.sh):
//   node central_test.mjs URL CHROMIUM WORK_DIR   (CENTRAL_KILL_PID, CENTRAL_KILL_HOST set)
// Three hosts publish to one broker: the panel shows their 24 lines, each
// labelled with its host, grouped by host in order of name, a host name of
// markup as text; each host's caller-ID call reaches the history (from the
// central call log) with its host; then the process that holds one host's
// connection is killed with SIGKILL, and its will turns that host and its
// eight lines offline while the others stay as they were. Screenshots go
// to WORK_DIR.
import path from 'node:path';

import { step, fail, launchBrowser, openPage } from '../panel/browser.mjs';

const [url, chromium, work] = process.argv.slice(2);
const killPid = Number(process.env.CENTRAL_KILL_PID);
const killHost = process.env.CENTRAL_KILL_HOST;

const hosts = ['<i>b&amp;', 'hostA', 'hostC'];  // in order of name, as the page sorts them
const calls = { hostA: ['5550101', 'FRONT DESK', 'dev0 ch 0'], '<i>b&amp;': ['5550202', '<b>X</b>&amp;', 'dev0 ch 3'],
                hostC: ['5550303', 'BACK OFFICE', 'dev0 ch 7'] };

const { browser, close } = await launchBrowser(chromium, work);
try {
  const page = await openPage(browser);
  await page.goto(url, { waitUntil: 'domcontentloaded' });

  step('waiting for the 24 lines');
  await page.waitForFunction(() => document.querySelectorAll('#tiles .tile').length === 24, { timeout: 15000 });
  const groups = await page.$$eval('#tiles .device', (gs) => gs.map((g) => ({
    host: g.querySelector('h3 .host')?.textContent, tiles: g.querySelectorAll('.tile').length,
    names: [...g.querySelectorAll('.tile .name')].map((n) => n.textContent) })));
  if (JSON.stringify(groups.map((g) => g.host)) !== JSON.stringify(hosts))
    fail('the hosts are shown as ' + JSON.stringify(groups.map((g) => g.host)) + ', not ' + JSON.stringify(hosts));
  for (const g of groups) {
    if (g.tiles !== 8) fail(g.host + ' has ' + g.tiles + ' lines');
    const want = [0, 1, 2, 3, 4, 5, 6, 7].map((c) => g.host + ' dev0 ch ' + c);
    if (JSON.stringify(g.names) !== JSON.stringify(want)) fail(g.host + "'s lines are named " + JSON.stringify(g.names));
  }
  // The host whose name is markup made no element of it.
  if (await page.$('#tiles i, #calls i, #tiles b, #calls b')) fail("a host's name or a caller's became markup");

  step('waiting for each host\'s call in the history');
  await page.waitForFunction((n) => document.querySelectorAll('#calls tbody tr').length >= n, { timeout: 20000 }, 3);
  const rows = await page.$$eval('#calls tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  for (const [host, [number, name, line]] of Object.entries(calls)) {
    const row = rows.find((r) => r[4] === number);
    if (!row) { fail('no call from ' + number + ' in ' + JSON.stringify(rows)); continue; }
    if (row[1] !== host + ' ' + line) fail('the call from ' + number + ' is on line "' + row[1] + '", not "' + host + ' ' + line + '"');
    if (row[3] !== name) fail('the call from ' + number + ' has caller "' + row[3] + '", not "' + name + '"');
  }
  if (rows.length !== 3) fail(rows.length + ' calls in the history, not 3: ' + JSON.stringify(rows));
  // The history comes from the central call log: its records name the host.
  const logged = await page.evaluate(async () => (await (await fetch('/calls?limit=10')).json()).calls);
  if (JSON.stringify(logged.map((c) => c.host).sort()) !== JSON.stringify([...hosts].sort()))
    fail('the call log holds calls of ' + JSON.stringify(logged.map((c) => c.host)));
  // Each rang with a caller ID: incoming, as its host's call model has it.
  for (const c of logged) if (c.direction !== 'incoming') fail('the call of ' + c.host + ' is ' + c.direction);
  const shownDirections = await page.$$eval('#calls tbody tr', (trs) => trs.map((tr) => tr.dataset.direction));
  if (!shownDirections.every((d) => d === 'incoming')) fail('the history shows directions ' + JSON.stringify(shownDirections));
  // Each host's last call on its line's tile.
  const last = await page.$$eval('#tiles .tile .lastcall', (ls) => ls.map((l) => l.textContent).filter((t) => t));
  if (last.length !== 3) fail('last calls on the tiles: ' + JSON.stringify(last));
  await page.screenshot({ path: path.join(work, 'central-online.png') });

  step('killing ' + killHost + "'s connection (process " + killPid + ')');
  process.kill(killPid, 'SIGKILL');
  await page.waitForFunction((h) => {
    const g = [...document.querySelectorAll('#tiles .device')].find((x) => x.querySelector('h3 .host')?.textContent === h);
    return g?.classList.contains('offline') && [...g.querySelectorAll('.tile')].every((t) => t.dataset.state === 'offline');
  }, { timeout: 15000 }, killHost);
  const states = await page.$$eval('#tiles .device', (gs) => gs.map((g) => [g.querySelector('h3 .host').textContent,
    g.querySelector('h3').textContent.includes('offline'), [...new Set([...g.querySelectorAll('.tile')].map((t) => t.dataset.state))]]));
  for (const [host, offline, tileStates] of states) {
    const want = host === killHost;
    if (offline !== want) fail(host + (want ? ' is not shown offline' : ' is shown offline'));
    if (!want && tileStates.includes('offline')) fail(host + "'s lines are offline: " + JSON.stringify(tileStates));
  }
  if ((await page.$$('#tiles .tile')).length !== 24) fail('the lines of the host that died are no longer shown');
  await page.screenshot({ path: path.join(work, 'central-offline.png') });
  step('done');
} finally {
  await close();
}
