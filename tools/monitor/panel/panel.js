// The panel: every value that came from a line (caller-ID texts above all)
// reaches the page through textContent only, never as markup.
'use strict';

const tiles = new Map();   // line index -> tile elements and what the page knows of its call
const groups = new Map();  // a device's key (its host's name first in the central view) -> its section
const lineNames = new Map();
let setup = { devices: [], recording: false };
let stream = null;
let messages = 0;
let lastLog = new Map();   // line -> the log row of its current ring or tone burst
let live = false;          // the stream is up

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Sets a text only when it changed, so that a steady tile causes no work.
function setText(e, text) { if (e.textContent !== text) e.textContent = text; }

// Control characters shown as \xNN, as the monitor prints them.
function shown(s) {
  return String(s ?? '').replace(/[\u0000-\u001f\u007f-\u009f\\]/g,
    (c) => '\\x' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

function lineName(line) { return lineNames.get(line) ?? ('line ' + line); }

function db(v) { return v > 0 ? (20 * Math.log10(v)).toFixed(0) + ' dB' : '-\u221e dB'; }

// The monitor's clock: wall times in its messages are its own UTC. The
// offset to this browser's clock is learnt from the live line messages that
// bring a new last event, which arrive within a poll of it (never from the
// snapshot, whose times are old).
let clockOffset = null;
function serverNow() { return Date.now() - (clockOffset ?? 0); }
function learnClock(wall) {
  const t = Date.parse(wall);
  if (isNaN(t)) return;
  const offset = Date.now() - t;
  clockOffset = clockOffset === null ? offset : Math.min(clockOffset, offset);
}

// "0:07", "12:40", "1:02:03"
function clock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const mm = String(Math.floor(s / 60) % 60), ss = String(s % 60).padStart(2, '0');
  return s >= 3600 ? Math.floor(s / 3600) + ':' + mm.padStart(2, '0') + ':' + ss : mm + ':' + ss;
}

// "4 s ago", "3 min ago", "2 h 5 min ago"
function ago(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 1) return 'just now';
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  return Math.floor(s / 3600) + ' h ' + Math.floor(s / 60) % 60 + ' min ago';
}

// A UTC time of the monitor's as this browser's local date and time, "2026-12-25 10:30:52".
function localDateTime(wall) {
  const d = new Date(wall);
  if (isNaN(d)) return shown(wall);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
         p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

// --- What the page knows of a line's call, from the events it saw.
//
// The monitor sends a line's state and its events; the steady state an
// operator reads is derived here:
//   idle      no call
//   ringing   an incoming call (rings or a caller ID) not yet answered
//   dialling  an outgoing call (digits or tones, no ring) not yet answered
//   call      answered, or a call with neither
// A call counts as answered once its line has carried sound for 1.5 s since
// the last detector event (ringing and a caller-ID burst each set off their
// detector well within that), once digits follow its rings, or once it has
// outlasted the call gap since its last event, which a silent line cannot.
// A call with neither an event nor the sound of an answer yet (ringing
// starts one before the ring detector counts) stays idle for those 1.5 s
// rather than flash "in call".
const kAnswerSoundMs = 1500;
const kSoundRms = 0.01;       // 40 dB below full scale
const kHotMs = 1500;          // how long a mark stays lit after its event
const kBurstGap = 0.25;       // line seconds between two events of one burst
const eventKinds = ['ring', 'callerid', 'dtmf', 'tone'];

function freshCall() {
  return {
    start: null,       // line time of the call's start
    startMs: null,     // its wall time (the monitor's clock)
    count: { ring: 0, callerid: 0, dtmf: 0, tone: 0 },  // tone: bursts
    lastMs: { ring: null, callerid: null, dtmf: null, tone: null },
    lastToneTime: null,
    leadMs: null,      // wall time of the latest event
    soundMs: 0,
    answered: false,
  };
}

function noteEvent(call, e, at) {
  if (!eventKinds.includes(e.kind)) return;
  if (e.kind === 'tone') {
    if (call.lastToneTime === null || e.line_time - call.lastToneTime > kBurstGap) call.count.tone++;
    call.lastToneTime = e.line_time;
  } else {
    call.count[e.kind]++;
  }
  call.lastMs[e.kind] = Math.max(call.lastMs[e.kind] ?? at, at);
  call.leadMs = Math.max(call.leadMs ?? at, at);
  call.soundMs = 0;
  // Digits on a line that rang come from whoever answered it.
  if (e.kind === 'dtmf' && (call.count.ring || call.count.callerid)) call.answered = true;
}

function noteLevel(t, rms, dt) {
  const call = t.call;
  if (!t.line?.in_call || call.answered || rms < kSoundRms) return;
  call.soundMs += dt;
  if (call.soundMs >= kAnswerSoundMs) call.answered = true;
}

function lineState(t, now) {
  const l = t.line, call = t.call;
  // A line of another host (the central view) has the state that host's monitor gives it.
  if (l.host !== undefined) return !l.online ? 'offline' : !l.in_call ? 'idle' : l.state === 'ringing' ? 'ringing' : 'call';
  if (!l.in_call) return 'idle';
  const gapMs = (setup.call_gap ?? 8) * 1000;
  if (!call.answered && call.leadMs !== null && now - call.leadMs > gapMs + 1000) call.answered = true;
  if (call.leadMs === null && call.startMs !== null && now - call.startMs > kAnswerSoundMs) call.answered = true;
  if (call.answered) return 'call';
  if (l.rings > 0 || call.count.ring || call.count.callerid || (l.fields ?? []).length || l.callerid_error) return 'ringing';
  if (l.digits || call.count.dtmf || call.count.tone) return 'dialling';
  return 'idle';
}

// The call's wall start: from the monitor when it sends one, else from the
// line's last event in this call, else now (the call has only just begun).
function callStartMs(l) {
  const given = Date.parse(l.call_wall_start ?? '');
  if (!isNaN(given)) return given;
  const lastMs = Date.parse(l.last_event_wall ?? '');
  if (!isNaN(lastMs) && l.last_event >= l.call_start) return lastMs - (l.last_event - l.call_start) * 1000;
  return serverNow();
}

// --- Tiles, one per line, grouped in a row of eight per device; in the
// central view the devices of each host, the hosts in order of name. A
// host's name comes from the network: text, never markup.

function groupKey(l) { return l.host === undefined ? String(l.device) : l.host + '\n' + l.device; }
// "dev0 ch 3", or "front-desk dev0 ch 3" for a line of another host.
function lineLabel(l) { return (l.host === undefined ? '' : shown(l.host) + ' ') + 'dev' + l.device + ' ch ' + l.channel; }

function deviceGroup(l) {
  const key = groupKey(l);
  let g = groups.get(key);
  if (g) return g;
  g = el('section', 'device');
  g.dataset.key = key;
  const head = el('h3');
  if (l.host === undefined) {
    g.id = 'device-' + l.device;
  } else {
    head.append(el('span', 'host', shown(l.host)), ' ');
    g.dataset.host = l.host;
  }
  // A host's device path is a name on that host only.
  head.append('dev' + l.device + ' ', el('span', 'hoststate'), el('span', 'count'));
  if (l.host === undefined) head.append(el('span', 'path', shown(l.path)));
  g.append(head, el('div', 'lines'));
  const next = [...groups.entries()].filter(([k]) => k > key).sort(([a], [b]) => (a < b ? -1 : 1))[0];
  if (next) $('tiles').insertBefore(g, next[1]); else $('tiles').append(g);
  groups.set(key, g);
  return g;
}

function tileFor(l) {
  let t = tiles.get(l.line);
  if (t) return t;
  const root = el('article', 'tile');
  root.id = 'tile-' + l.line;
  root.dataset.line = l.line;
  root.dataset.key = (l.host === undefined ? '' : l.host + '/') + l.device + '/' + l.channel;
  root.dataset.state = 'idle';
  const top = el('div', 'top');
  const name = el('span', 'name');
  if (l.host !== undefined) name.append(el('span', 'hostname', shown(l.host) + ' '));
  name.append(el('span', 'dev', 'dev' + l.device + ' '), 'ch ' + l.channel);
  name.title = shown(l.path);
  const timer = el('span', 'timer');
  const state = el('span', 'state', stateWords.idle);
  top.append(name, timer, state);
  const meter = el('div', 'meter');
  const rms = el('div', 'rms'), peak = el('div', 'peak');
  meter.append(rms, peak);
  const level = el('div', 'db', 'RMS -\u221e dB \u00b7 peak -\u221e dB');
  const brief = el('div', 'brief');
  const caller = el('div', 'caller');
  const cname = el('div', 'cname'), cnumber = el('div', 'cnumber');
  caller.append(cname, cnumber);
  const digits = el('div', 'digits');
  const marks = el('div', 'marks');
  const mark = {};
  for (const [kind, word] of [['ring', 'RING'], ['callerid', 'CID'], ['dtmf', 'DTMF'], ['tone', 'TONE']]) {
    mark[kind] = el('span', 'mark m-' + kind, word);
    marks.append(mark[kind]);
  }
  const lastcall = el('div', 'lastcall');
  const facts = el('div', 'facts');
  const rings = el('span', 'rings'), last = el('span', 'last');
  facts.append(rings, last);
  root.append(top, meter, level, brief, caller, digits, marks, lastcall, facts);
  deviceGroup(l).querySelector('.lines').append(root);
  t = { root, state, timer, rms, peak, level, brief, cname, cnumber, digits, mark, lastcall, rings, last,
        line: null, call: freshCall() };
  tiles.set(l.line, t);
  lineNames.set(l.line, lineLabel(l));
  const opt = el('option', '', lineLabel(l));
  opt.value = String(l.line);
  $('filter').append(opt);
  return t;
}

const stateWords = { idle: 'idle', call: 'in call', ringing: 'ringing', dialling: 'dialling', offline: 'offline' };

// A number or name field: "O" and "P" stand for an absent one.
function absence(v) { return v === 'O' ? 'unavailable (O)' : v === 'P' ? 'private (P)' : shown(v); }

function showLine(l) {
  const t = tileFor(l);
  const was = t.line;
  if (!l.in_call) {
    if (was?.in_call) t.call = freshCall();
  } else if (t.call.start !== l.call_start) {
    // Events seen before this message already belong to the new call.
    if (t.call.start !== null) t.call = freshCall();
    t.call.start = l.call_start;
    t.call.startMs = callStartMs(l);
  }
  t.line = l;
  if (l.host !== undefined) {
    // The host's status: its will says "offline" when its monitor dies.
    const g = deviceGroup(l);
    g.classList.toggle('offline', !l.online);
    setText(g.querySelector('.hoststate'), l.online ? '' : 'offline ');
  }
  renderTile(t, serverNow());
}

function renderTile(t, now) {
  const l = t.line, call = t.call;
  if (!l) return;
  const state = lineState(t, now);
  if (t.root.dataset.state !== state) {
    t.root.dataset.state = state;
    setText(t.state, stateWords[state]);
    soonShowActivity();
  }
  const who = l.in_call ? {
    name: l.callerid_error ? 'caller ID error: ' + l.callerid_error : absence(l.name),
    number: absence(l.number),
    date: l.date ? fieldValue({ key: 'date', value: l.date }) : '',
  } : { name: '', number: '', date: '' };
  setText(t.cname, who.name);
  setText(t.cnumber, who.number + (who.date ? '  \u00b7  ' + who.date : ''));
  setText(t.digits, l.in_call ? shown(l.digits) : '');
  if (t.digits.title !== t.digits.textContent) t.digits.title = t.digits.textContent;
  setText(t.brief, state === 'dialling' ? shown(l.digits) : (who.name || who.number || shown(l.in_call ? l.digits : '')));
  setText(t.timer, l.in_call && call.startMs !== null ? clock(now - call.startMs) : '');
  setText(t.rings, l.in_call && l.rings ? 'rings ' + l.rings + (l.ring_count ? ' (count ' + l.ring_count + ')' : '') : '');
  const lastMs = Date.parse(l.last_event_wall ?? '');
  setText(t.last, isNaN(lastMs) ? '' : 'last event ' + ago(now - lastMs));
  const lastTitle = l.last_event === undefined ? ''
                  : 'line time ' + l.last_event.toFixed(1) + ' s, ' + localDateTime(l.last_event_wall);
  if (t.last.title !== lastTitle) t.last.title = lastTitle;
  const counts = { ring: l.rings || call.count.ring && 1, callerid: call.count.callerid || (l.fields ?? []).length && 1,
                   dtmf: (l.digits ?? '').length || call.count.dtmf, tone: call.count.tone };
  for (const kind of eventKinds) {
    const m = t.mark[kind], n = l.in_call ? counts[kind] : 0;
    const cls = 'mark m-' + kind + (n ? ' seen' : '') + (n && now - (call.lastMs[kind] ?? -Infinity) < kHotMs ? ' hot' : '');
    if (m.className !== cls) m.className = cls;
    const word = { ring: 'RING', callerid: 'CID', dtmf: 'DTMF', tone: 'TONE' }[kind];
    setText(m, kind !== 'callerid' && n > 1 ? word + ' ' + n : word);
  }
}

// The tab's title and icon name the ringing lines; the summary counts the
// active ones; with "active lines only" a device of idle lines says so.
function showActivity() {
  const ringing = [], active = new Map();
  let activeCount = 0;
  for (const [line, t] of tiles) {
    const state = t.root.dataset.state;
    if (state === 'ringing') ringing.push(lineName(line));
    const dev = t.line ? groupKey(t.line) : undefined;
    if (!active.has(dev)) active.set(dev, [0, 0, 0]);
    active.get(dev)[1]++;
    if (state === 'offline') active.get(dev)[2]++;
    else if (state !== 'idle') { active.get(dev)[0]++; activeCount++; }
  }
  for (const [dev, [n, all, offline]] of active) {
    const count = groups.get(dev)?.querySelector('.count');
    if (count) setText(count, offline === all ? '' : n ? n + ' of ' + all + ' active' : 'all ' + all + ' idle');
  }
  setText($('summary'), tiles.size ? activeCount + ' of ' + tiles.size + ' lines active' +
                                      (ringing.length ? ', ' + ringing.length + ' ringing' : '') : '');
  let title = 'pavrino-monitor';
  if (!live) title = 'offline \u00b7 ' + title;
  else if (ringing.length) title = '(' + ringing.length + ') ringing: ' + ringing.slice(0, 3).join(', ') +
                                   (ringing.length > 3 ? ' +' + (ringing.length - 3) : '') + ' \u00b7 ' + title;
  if (document.title !== title) document.title = title;
  showFavicon(!live ? 'offline' : ringing.length ? 'ringing' : activeCount ? 'active' : 'idle', ringing.length);
}

// Once after a burst of changes; a timer, since a tab in the background
// draws no frames but must still change its title.
let activityDue = false;
function soonShowActivity() {
  if (activityDue) return;
  activityDue = true;
  setTimeout(() => { activityDue = false; showActivity(); }, 0);
}

// The icon as an inline SVG: a dot in the state's colour, the number of
// ringing lines on it.
function showFavicon(kind, n) {
  const colour = { offline: '#8b3a3a', ringing: '#f5a623', active: '#3d8bfd', idle: '#44505f' }[kind];
  const text = kind === 'ringing' ? '<text x="16" y="22" font-size="18" font-family="sans-serif" font-weight="bold" ' +
                                    'text-anchor="middle" fill="#222">' + (n > 9 ? '9+' : n) + '</text>' : '';
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="15" fill="' +
              colour + '"/>' + text + '</svg>';
  const href = 'data:image/svg+xml,' + encodeURIComponent(svg);
  const icon = $('favicon');
  if (icon.getAttribute('href') !== href) { icon.setAttribute('href', href); icon.dataset.kind = kind; }
}

function tick() {
  const now = serverNow();
  for (const t of tiles.values()) renderTile(t, now);
  showActivity();
}

// A caller-ID field as the monitor's text shows it: the date MMDDHHMM as "MM-DD HH:MM".
function fieldValue(f) {
  const d = /^(\d\d)(\d\d)(\d\d)(\d\d)$/.exec(f.key === 'date' ? f.value : '');
  return d ? d[1] + '-' + d[2] + ' ' + d[3] + ':' + d[4] : shown(f.value);
}

function describe(e) {
  switch (e.kind) {
    case 'dtmf': return 'DTMF ' + shown(e.digit) + '  held ' + e.hold + ' windows (' + Math.trunc(e.ms) + ' ms)';
    case 'ring': return 'RING count ' + e.count;
    case 'tone': return 'TONE 450 Hz power ' + e.power;
    case 'callerid':
      if (e.error) return 'CALLER ID error: ' + e.error + ' (' + shown(e.text) + ')';
      return 'CALLER ID ' + (e.fields ?? []).map((f) => f.key.replace('_', ' ') + ' ' + fieldValue(f)).join('  ');
    default: return 'UNPARSED ' + shown(e.text);
  }
}

function applyFilter(li) {
  const f = $('filter').value;
  li.hidden = f !== '' && li.dataset.line !== f;
}

// Ring counts and tone windows collapse into one log row per burst, as the
// monitor's text does for rings: a burst ends when the ring count starts
// again or a quarter second of line passes without an event of its kind.
function joinBurst(row, e) {
  if (!row || row.dataset.kind !== e.kind || e.line_time - Number(row.dataset.time) > kBurstGap) return false;
  if (e.kind === 'ring') {
    if (!(e.count > Number(row.dataset.last))) return false;
    row.dataset.last = e.count;
    row.querySelector('.what').textContent = 'RING counts ' + row.dataset.first + ' to ' + e.count;
  } else {
    const n = Number(row.dataset.windows) + 1;
    const low = Math.min(Number(row.dataset.low), e.power), high = Math.max(Number(row.dataset.high), e.power);
    Object.assign(row.dataset, { windows: n, low, high });
    row.querySelector('.what').textContent = 'TONE 450 Hz  ' + n + ' windows (' + Math.round(n * 93) + ' ms)  power ' +
                                             (low === high ? low : low + ' to ' + high);
  }
  row.dataset.time = e.line_time;
  return true;
}

function logEvent(e, atTop) {
  const log = $('log');
  if ((e.kind === 'ring' || e.kind === 'tone') && joinBurst(lastLog.get(e.line), e)) return;
  const li = el('li');
  li.dataset.line = e.line;
  const t = el('span', 't', e.line_time.toFixed(3).padStart(8) + 's  ' + lineName(e.line).padEnd(10) + ' ');
  const what = el('span', 'what k-' + e.kind, describe(e));
  li.append(t, what);
  if (e.kind === 'ring' || e.kind === 'tone') {
    Object.assign(li.dataset, { kind: e.kind, time: e.line_time, first: e.count, last: e.count, windows: 1,
                                low: e.power, high: e.power });
    lastLog.set(e.line, li);
  } else {
    lastLog.delete(e.line);
  }
  applyFilter(li);
  if (atTop) log.prepend(li); else log.append(li);
  while (log.children.length > 500) log.lastElementChild.remove();
}

function callerOf(c) {
  const field = (key) => (c.fields ?? []).find((f) => f.key === key)?.value ?? '';
  return { name: c.callerid_error ? 'error: ' + c.callerid_error : absence(field('name')), number: absence(field('number')) };
}

// --- The call history: records of ended calls, sorted by start, newest
// first, shown a page at a time. With a call log the monitor pages and
// searches it (/calls, the records as pavrino-calls exports them), so the
// history outlasts the monitor; without one the records are the calls this
// page was sent. renderHistory takes a page of either with its place in the whole.
const callHistory = { calls: [], page: 0, perPage: 25, server: false, search: new URLSearchParams(), asked: 0 };

function startOf(c) {
  const t = Date.parse(c.wall_start);
  return isNaN(t) ? -Infinity : t;
}

function historyPage(page, perPage) {
  const total = callHistory.calls.length;
  const pages = Math.max(1, Math.ceil(total / perPage));
  page = Math.max(0, Math.min(page, pages - 1));
  const from = total - page * perPage;  // callHistory.calls is oldest first
  return { records: callHistory.calls.slice(Math.max(0, from - perPage), from).reverse(), page, pages, perPage, total };
}

// A page of the call log's history: a promise of the same view as historyPage's.
async function serverHistoryPage(page, perPage) {
  const q = new URLSearchParams(callHistory.search);
  q.set('offset', String(page * perPage));
  q.set('limit', String(perPage));
  const answer = await fetch('/calls?' + q, { cache: 'no-store' });
  if (!answer.ok) throw new Error((await answer.text()).trim());
  const got = await answer.json();
  const pages = Math.max(1, Math.ceil(got.total / perPage));
  if (page > 0 && page >= pages) return serverHistoryPage(pages - 1, perPage);
  return { records: got.calls.map(fromCallLog), page, pages, perPage, total: got.total, writing: got.writing === true };
}

// A record of the call log as a row of the history: the same fields as a
// call the stream sends, and its direction, outcome, ring and talk times.
function fromCallLog(r) {
  const start = Date.parse(r.start), end = Date.parse(r.end);
  return {
    wall_start: r.start, host: r.host ?? undefined, device: r.device, channel: r.channel, label: r.label, digits: r.digits,
    length: isNaN(start) || isNaN(end) ? 0 : (end - start) / 1000, recording: r.recording,
    recording_parts: r.recording_parts,
    // A host's call that came without its direction and outcome: nothing is shown of them.
    direction: r.host != null && r.direction === 'unknown' && r.outcome === 'unknown' ? undefined : r.direction,
    outcome: r.status === 'ended' ? r.outcome : r.status, ring_s: r.ring_s, talk_s: r.talk_s,
    caller: { name: r.callerid_errors && !r.name ? 'error: ' + r.callerid_errors
                    : absence(r.book_name || r.name) + (r.book_flags ? ' [' + r.book_flags + ']' : ''),
              number: absence(r.number) },
  };
}

const directionMark = { incoming: '\u2199 in', outgoing: '\u2197 out', unknown: '? unknown' };

// The player of a recording's files (WAV or FLAC). A long WAV recording goes
// on in parts: they play one after the other as one call, and a button per
// part starts that part.
function recordingPlayer(files) {
  const audio = el('audio');
  audio.controls = true;
  audio.preload = 'none';
  const load = (i) => {
    audio.src = '/recordings/' + encodeURIComponent(files[i]);
    audio.title = files[i];
  };
  load(0);
  if (files.length === 1) return audio;
  const box = el('div', 'player');
  const parts = el('div', 'parts', 'part ');
  let current = 0;
  const buttons = files.map((f, i) => {
    const b = el('button', 'part', String(i + 1));
    b.type = 'button';
    b.title = f;
    b.setAttribute('aria-pressed', String(i === 0));
    b.addEventListener('click', () => choose(i));
    return b;
  });
  function choose(i) {
    current = i;
    load(i);
    buttons.forEach((b, k) => b.setAttribute('aria-pressed', String(k === i)));
    audio.play().catch(() => {});
  }
  audio.addEventListener('ended', () => { if (current + 1 < files.length) choose(current + 1); });
  parts.append(...buttons);
  box.append(audio, parts);
  return box;
}

function historyRow(c) {
  const tr = el('tr');
  const who = c.caller ?? callerOf(c);
  const cells = [
    ['Start', localDateTime(c.wall_start)], ['Line', (c.host == null ? '' : shown(c.host) + ' ') + (c.label ? shown(c.label) : 'dev' + c.device + ' ch ' + c.channel)],
    ['Call', ''], ['Caller', who.name], ['Number', who.number], ['Digits', shown(c.digits)],
    ['Length', c.length.toFixed(1) + ' s'],
  ];
  for (const [label, text] of cells) {
    const td = el('td', '', text);
    td.dataset.label = label;
    tr.append(td);
  }
  tr.cells[0].title = shown(c.wall_start) + ' (UTC)';
  if (c.direction) {
    const call = tr.cells[2];
    call.append(el('span', 'dir dir-' + c.direction, directionMark[c.direction] ?? shown(c.direction)), ' ',
                el('span', 'out out-' + c.outcome, shown(c.outcome)),
                el('span', 'times', 'ring ' + Number(c.ring_s).toFixed(1) + ' s \u00b7 talk ' +
                                    Number(c.talk_s).toFixed(1) + ' s'));
    tr.dataset.direction = c.direction;
    tr.dataset.outcome = c.outcome;
  }
  const rec = el('td');
  rec.dataset.label = 'Recording';
  if (c.recording) {
    rec.append(recordingPlayer([c.recording, ...(c.recording_parts ?? [])]));
  } else {
    rec.textContent = setup.recording ? 'not recorded' : '\u2013';
  }
  tr.append(rec);
  return tr;
}

function renderHistory(view) {
  callHistory.page = view.page;
  $('calls').tBodies[0].replaceChildren(...view.records.map(historyRow));
  $('nocalls').hidden = view.total > 0;
  setText($('nocalls'), callHistory.server && [...callHistory.search.values()].some((v) => v)
                          ? 'No call matches this search.' : 'No call has ended yet.');
  $('pager').hidden = view.pages <= 1;
  const first = view.page * view.perPage;
  setText($('pageinfo'), view.total ? (first + 1) + '\u2013' + (first + view.records.length) + ' of ' + view.total +
                                      ' \u00b7 page ' + (view.page + 1) + ' of ' + view.pages : '');
  setText($('callcount'), view.total ? String(view.total) : '');
  $('newer').disabled = view.page === 0;
  $('older').disabled = view.page >= view.pages - 1;
}

function showHistory(page) {
  if (!callHistory.server) return renderHistory(historyPage(page, callHistory.perPage));
  // Only the answer to the latest request is shown.
  const asked = ++callHistory.asked;
  serverHistoryPage(Math.max(0, page), callHistory.perPage).then((view) => {
    if (asked !== callHistory.asked) return;
    $('searcherror').hidden = true;
    renderHistory(view);
    // A call that ended is not in the log yet (its writer is behind): asked again.
    if (view.writing) refreshHistorySoon();
  }, (e) => {
    if (asked !== callHistory.asked) return;
    $('searcherror').hidden = false;
    setText($('searcherror'), e.message || 'the call history cannot be read');
  });
}

// The search form as the call log's filters; the dates are this browser's
// days, sent as UTC times: "to" takes in the whole of its day.
function readSearch() {
  const f = $('search'), q = new URLSearchParams();
  for (const key of ['number', 'name', 'line']) {
    const v = f.elements[key].value.trim();
    if (v) q.set(key, v);
  }
  const utc = (d) => d.toISOString().slice(0, 19) + 'Z';
  const day = (v, after) => {
    const [y, m, d] = v.split('-').map(Number);
    return new Date(y, m - 1, d + (after ? 1 : 0));
  };
  if (f.elements.from.value) q.set('since', utc(day(f.elements.from.value, false)));
  if (f.elements.to.value) q.set('until', utc(day(f.elements.to.value, true)));
  callHistory.search = q;
  $('csv').href = '/calls.csv' + (String(q) ? '?' + q : '');
}

// A call that ended is in the log a moment later (its writer works off the
// poll): the page on view is asked for again then, and again while the
// monitor says that an ended call is still on its way into the log.
let historyRefresh = null;
function refreshHistorySoon() {
  clearTimeout(historyRefresh);
  historyRefresh = setTimeout(() => showHistory(callHistory.page), 1200);
}

// A phone shows fewer calls a page; the first call on view stays on view.
const narrow = matchMedia('(max-width: 640px)');
function fitHistoryPage() {
  const first = callHistory.page * callHistory.perPage;
  callHistory.perPage = narrow.matches ? 10 : 25;
  showHistory(Math.floor(first / callHistory.perPage));
}

function addCall(c, quiet) {
  // Kept in order of start: the monitor sends calls as they end.
  let i = callHistory.calls.length;
  while (i > 0 && startOf(callHistory.calls[i - 1]) > startOf(c)) i--;
  callHistory.calls.splice(i, 0, c);
  if (callHistory.calls.length > 5000) callHistory.calls.shift();
  const who = callerOf(c);
  const key = (c.host == null ? '' : c.host + '/') + c.device + '/' + c.channel;
  const t = [...tiles.values()].find((x) => x.root.dataset.key === key);
  if (t) {
    t.lastcall.textContent = 'last call ' + [who.name, who.number, shown(c.digits)].filter((x) => x).join(' \u00b7 ') +
      (who.name || who.number || c.digits ? ' \u00b7 ' : '') + c.length.toFixed(1) + ' s';
  }
  if (quiet) return;
  if (callHistory.server) refreshHistorySoon();
  else showHistory(callHistory.page);
}

function showLevels(levels) {
  const now = Date.now(), dt = Math.min(250, now - (showLevels.at ?? now));
  showLevels.at = now;
  levels.forEach(([rms, peak], line) => {
    const t = tiles.get(line);
    if (!t) return;
    noteLevel(t, rms, dt);
    showMeter(t, rms, peak);
  });
}

function showMeter(t, rms, peak) {
  // The meters span 60 dB below full scale.
  const pos = (v) => (v > 0 ? Math.max(0, Math.min(100, (60 + 20 * Math.log10(v)) / 60 * 100)) : 0);
  t.rms.style.width = (100 - pos(rms)) + '%';
  t.peak.style.left = 'calc(' + pos(peak) + '% - 2px)';
  t.level.textContent = rms === null ? 'RMS \u2013 \u00b7 peak \u2013' : 'RMS ' + db(rms) + ' \u00b7 peak ' + db(peak);
}

// Without the stream the meters would show the last levels as if current.
function streamLost() {
  live = false;
  showLevels.at = undefined;
  for (const t of tiles.values()) showMeter(t, null, null);
  document.body.classList.add('stale');
  showActivity();
}

function snapshot(s) {
  setup = s.setup;
  $('logout').hidden = !s.login;
  $('devices').textContent = setup.central ? 'central view: the hosts publishing to the broker'
                                            : setup.devices.map((d) => 'dev' + d.device + ' ' + shown(d.path)).join('   ');
  tiles.clear();
  groups.clear();
  lineNames.clear();
  lastLog = new Map();
  $('tiles').replaceChildren();
  $('log').replaceChildren();
  const filter = $('filter'), chosen = filter.value;
  filter.replaceChildren(el('option', '', 'all'));
  filter.firstChild.value = '';
  s.lines.forEach(showLine);
  filter.value = chosen;
  // The events of calls still going on, dated back from each line's last event.
  const byLine = new Map(s.lines.map((l) => [l.line, l]));
  for (const e of s.events) {
    logEvent(e, true);
    const l = byLine.get(e.line), t = tiles.get(e.line);
    if (!l?.in_call || e.line_time < l.call_start - 0.01) continue;
    const lastMs = Date.parse(l.last_event_wall ?? '');
    noteEvent(t.call, e, isNaN(lastMs) ? serverNow() : lastMs - (l.last_event - e.line_time) * 1000);
  }
  for (const l of s.lines) {
    const t = tiles.get(l.line), lastMs = Date.parse(l.last_event_wall ?? '');
    if (l.in_call && t.call.leadMs === null && !isNaN(lastMs) && l.last_event >= l.call_start) t.call.leadMs = lastMs;
  }
  callHistory.calls = [];
  callHistory.server = s.call_log === true;
  $('search').hidden = !callHistory.server;
  for (const c of s.calls) addCall(c, true);
  showHistory(callHistory.page);
  applyLayout();
  document.body.classList.remove('stale');
  tick();
}

// --- The layout: compact (a row of eight per device) by default when more
// than one device is shown, and "active lines only"; both remembered.
function stored(key) { try { return localStorage.getItem(key); } catch { return null; } }
function store(key, value) { try { localStorage.setItem(key, value); } catch { /* private mode */ } }

function applyLayout() {
  const compact = stored('pavrino.compact');
  $('compact').checked = compact === null ? setup.devices.length > 1 || groups.size > 1 : compact === '1';
  $('active-only').checked = stored('pavrino.activeOnly') === '1';
  $('tiles').classList.toggle('compact', $('compact').checked);
  $('tiles').classList.toggle('active-only', $('active-only').checked);
}

function connect() {
  stream = new EventSource('/events');
  const link = $('link');
  const on = (name, fn) => stream.addEventListener(name, (m) => {
    messages++;
    document.body.dataset.messages = messages;
    fn(JSON.parse(m.data));
  });
  stream.onopen = () => { live = true; link.textContent = 'live'; link.className = 'link up'; };
  stream.onerror = () => {
    link.textContent = 'reconnecting';
    link.className = 'link down';
    streamLost();
    // The browser retries by itself unless the stream was refused outright:
    // when the session has ended, the login page is next.
    if (stream.readyState === EventSource.CLOSED) {
      fetch('/panel.css', { method: 'HEAD' }).then((r) => {
        if (r.status === 401) location.assign('/login');
        else setTimeout(connect, 2000);
      }, () => setTimeout(connect, 2000));
    }
  };
  on('snapshot', (s) => { live = true; snapshot(s); });
  on('line', (l) => {
    // A new last event in a live message is one of this poll's.
    const was = tiles.get(l.line)?.line;
    if (was && l.last_event_wall && was.last_event_wall !== l.last_event_wall) learnClock(l.last_event_wall);
    showLine(l);
  });
  on('event', (e) => {
    logEvent(e, true);
    const t = tiles.get(e.line);
    if (t) { noteEvent(t.call, e, serverNow()); renderTile(t, serverNow()); }
  });
  on('call', addCall);
  on('levels', showLevels);
}

$('filter').addEventListener('change', () => { for (const li of $('log').children) applyFilter(li); });
for (const [id, key] of [['compact', 'pavrino.compact'], ['active-only', 'pavrino.activeOnly']]) {
  $(id).addEventListener('change', () => { store(key, $(id).checked ? '1' : '0'); applyLayout(); });
}
narrow.addEventListener('change', fitHistoryPage);
callHistory.perPage = narrow.matches ? 10 : 25;
$('search').addEventListener('submit', (e) => { e.preventDefault(); readSearch(); showHistory(0); });
$('search').addEventListener('reset', () => setTimeout(() => { readSearch(); showHistory(0); }, 0));
$('newer').addEventListener('click', () => showHistory(callHistory.page - 1));
$('older').addEventListener('click', () => showHistory(callHistory.page + 1));
setInterval(tick, 500);
connect();
