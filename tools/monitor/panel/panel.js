// The panel: every value that came from a line (caller-ID texts above all)
// reaches the page through textContent only, never as markup.
'use strict';

const tiles = new Map();   // line index -> tile elements
const lineNames = new Map();
let setup = { devices: [], recording: false };
let stream = null;
let messages = 0;
let lastLog = new Map();   // line -> the log row of its current ring burst

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Control characters shown as \xNN, as the monitor prints them.
function shown(s) {
  return String(s ?? '').replace(/[\u0000-\u001f\u007f-\u009f\\]/g,
    (c) => '\\x' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
}

function lineName(line) { return lineNames.get(line) ?? ('line ' + line); }

function db(v) { return v > 0 ? (20 * Math.log10(v)).toFixed(0) + ' dB' : '-\u221e dB'; }

function tileFor(l) {
  let t = tiles.get(l.line);
  if (t) return t;
  const root = el('article', 'tile');
  root.id = 'tile-' + l.line;
  root.dataset.line = l.line;
  root.dataset.key = l.device + '/' + l.channel;
  const top = el('div', 'top');
  const name = el('span', 'name', 'dev' + l.device + ' ch ' + l.channel);
  name.title = l.path;
  const state = el('span', 'state', 'idle');
  top.append(name, state);
  const meter = el('div', 'meter');
  const rms = el('div', 'rms'), peak = el('div', 'peak');
  meter.append(rms, peak);
  const level = el('div', 'db', 'RMS -\u221e dB \u00b7 peak -\u221e dB');
  const caller = el('div', 'caller');
  const cname = el('div', 'cname'), cnumber = el('div', 'cnumber');
  caller.append(cname, cnumber);
  const digits = el('div', 'digits');
  const lastcall = el('div', 'lastcall');
  const facts = el('div', 'facts');
  const rings = el('span', 'rings'), last = el('span', 'last');
  facts.append(rings, last);
  root.append(top, meter, level, caller, digits, lastcall, facts);
  $('tiles').append(root);
  t = { root, state, rms, peak, level, cname, cnumber, digits, lastcall, rings, last };
  tiles.set(l.line, t);
  lineNames.set(l.line, 'dev' + l.device + ' ch ' + l.channel);
  const opt = el('option', '', 'dev' + l.device + ' ch ' + l.channel);
  opt.value = String(l.line);
  $('filter').append(opt);
  return t;
}

const stateWords = { idle: 'idle', call: 'in call', ringing: 'ringing', tone: 'tone', dtmf: 'DTMF', callerid: 'caller ID' };

function showLine(l) {
  const t = tileFor(l);
  t.root.dataset.state = l.state;
  t.state.textContent = stateWords[l.state] ?? l.state;
  if (l.in_call) {
    t.cname.textContent = l.callerid_error ? 'caller ID error: ' + l.callerid_error : shown(l.name);
    t.cnumber.textContent = shown(l.number);
    t.digits.textContent = shown(l.digits);
    t.rings.textContent = l.rings ? 'rings ' + l.rings + (l.ring_count ? ' (count ' + l.ring_count + ')' : '') : '';
  } else {
    t.cname.textContent = '';
    t.cnumber.textContent = '';
    t.digits.textContent = '';
    t.rings.textContent = '';
  }
  t.last.textContent = l.last_event !== undefined ? 'last event ' + l.last_event.toFixed(1) + ' s' : '';
  t.last.title = l.last_event_wall ?? '';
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

function logEvent(e, atTop) {
  const log = $('log');
  if (e.kind === 'ring') {
    // One row per ring burst: the counts of a burst rise one by one.
    const row = lastLog.get(e.line);
    if (row && e.count > Number(row.dataset.last)) {
      row.dataset.last = e.count;
      row.querySelector('.what').textContent = 'RING counts ' + row.dataset.first + ' to ' + e.count;
      return;
    }
  }
  const li = el('li');
  li.dataset.line = e.line;
  const t = el('span', 't', e.line_time.toFixed(3).padStart(8) + 's  ' + lineName(e.line).padEnd(10) + ' ');
  const what = el('span', 'what k-' + e.kind, describe(e));
  li.append(t, what);
  if (e.kind === 'ring') {
    li.dataset.first = e.count;
    li.dataset.last = e.count;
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
  return { name: c.callerid_error ? 'error: ' + c.callerid_error : shown(field('name')), number: shown(field('number')) };
}

function addCall(c) {
  const tr = el('tr');
  const who = callerOf(c);
  const start = new Date(c.wall_start);
  const cells = [
    isNaN(start) ? c.wall_start : start.toLocaleTimeString(),
    'dev' + c.device + ' ch ' + c.channel,
    who.name, who.number, shown(c.digits), c.length.toFixed(1) + ' s',
  ];
  for (const text of cells) tr.append(el('td', '', text));
  const rec = el('td');
  if (c.recording) {
    const audio = el('audio');
    audio.controls = true;
    audio.preload = 'none';
    audio.src = '/recordings/' + encodeURIComponent(c.recording);
    audio.title = c.recording;
    rec.append(audio);
  } else {
    rec.textContent = setup.recording ? 'not recorded' : '\u2013';
  }
  tr.append(rec);
  $('calls').tBodies[0].prepend(tr);
  const t = [...tiles.values()].find((x) => x.root.dataset.key === c.device + '/' + c.channel);
  if (t) {
    t.lastcall.textContent = 'last call ' + [who.name, who.number, shown(c.digits)].filter((x) => x).join(' \u00b7 ') +
      (who.name || who.number || c.digits ? ' \u00b7 ' : '') + c.length.toFixed(1) + ' s';
  }
  $('nocalls').hidden = true;
}

function showLevels(levels) {
  levels.forEach(([rms, peak], line) => {
    const t = tiles.get(line);
    if (!t) return;
    // The meters span 60 dB below full scale.
    const pos = (v) => (v > 0 ? Math.max(0, Math.min(100, (60 + 20 * Math.log10(v)) / 60 * 100)) : 0);
    t.rms.style.width = (100 - pos(rms)) + '%';
    t.peak.style.left = 'calc(' + pos(peak) + '% - 2px)';
    t.level.textContent = 'RMS ' + db(rms) + ' \u00b7 peak ' + db(peak);
  });
}

function snapshot(s) {
  setup = s.setup;
  $('devices').textContent = setup.devices.map((d) => 'dev' + d.device + ' ' + shown(d.path)).join('   ');
  tiles.clear();
  lineNames.clear();
  lastLog = new Map();
  $('tiles').replaceChildren();
  $('log').replaceChildren();
  $('calls').tBodies[0].replaceChildren();
  $('nocalls').hidden = false;
  const filter = $('filter'), chosen = filter.value;
  filter.replaceChildren(el('option', '', 'all'));
  filter.firstChild.value = '';
  s.lines.forEach(showLine);
  filter.value = chosen;
  for (const e of s.events) logEvent(e, true);
  for (const c of s.calls) addCall(c);
}

function connect() {
  stream = new EventSource('/events');
  const link = $('link');
  const on = (name, fn) => stream.addEventListener(name, (m) => {
    messages++;
    document.body.dataset.messages = messages;
    fn(JSON.parse(m.data));
  });
  stream.onopen = () => { link.textContent = 'live'; link.className = 'link up'; };
  stream.onerror = () => {
    link.textContent = 'reconnecting';
    link.className = 'link down';
    // The browser retries by itself unless the stream was refused outright.
    if (stream.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
  on('snapshot', snapshot);
  on('line', showLine);
  on('event', (e) => logEvent(e, true));
  on('call', addCall);
  on('levels', showLevels);
}

$('filter').addEventListener('change', () => { for (const li of $('log').children) applyFilter(li); });
connect();
