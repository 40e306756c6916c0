'use strict';
// The dashboard: polls the agent's state document and drives its control API. No build step, no
// network besides the agent that served the page.

const POLL_MS = 1000; // a link's trouble shows within a second or so
const WINDOW_S = 300; // the charts show the last five minutes
const $ = (id) => document.getElementById(id);
const cards = new Map(); // interface name -> card entry
let online = false;
let token = null; // the API token, kept only while the page is open
let askingToken = false;

// --- talking to the agent

async function call(method, path, body) {
  const options = { method, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/x-www-form-urlencoded';
    options.body = body;
  }
  if (token) options.headers.Authorization = `Bearer ${token}`;
  const res = await fetch(path, options);
  if (res.status === 401) askForToken();
  if (!res.ok) {
    const err = new Error(`${method} ${path}: HTTP ${res.status}`);
    err.status = res.status;
    throw err;
  }
  return res;
}

// Asked once: the form stays until a token is given, and says so when the agent refuses it.
function askForToken() {
  const form = $('auth');
  $('authStatus').textContent = token ? 'The agent refused this token.' : '';
  if (askingToken) return;
  askingToken = true;
  form.hidden = false;
  $('token').focus();
}

$('auth').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  token = $('token').value;
  $('token').value = '';
  askingToken = false;
  $('auth').hidden = true;
  await refresh();
  if (!$('config').dataset.dirty) loadConfig();
});

// --- formatting

function rate(kbps) {
  if (kbps == null) return '–';
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(kbps >= 10000 ? 1 : 2)} Mbit/s`;
  return `${Math.round(kbps)} kbit/s`;
}

function duration(seconds) {
  if (!(seconds >= 0)) return '–';
  seconds = Math.floor(seconds);
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  if (m) return `${m} min ${s} s`;
  return `${s} s`;
}

function clock(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// --- the page

function setOnline(value) {
  online = value;
  const pill = $('link');
  pill.textContent = value ? 'connected' : 'agent unreachable, retrying…';
  pill.className = 'pill ' + (value ? 'online' : 'offline');
  document.body.classList.toggle('stale', !value);
  $('start').disabled = !value;
  $('stop').disabled = !value;
  $('save').disabled = !value;
}

function showService(running) {
  const state = $('state');
  state.textContent = running ? 'running' : 'stopped';
  state.className = 'pill ' + (running ? 'running' : 'stopped');
}

function mbit(kbps) {
  return ((kbps || 0) / 1000).toFixed(2);
}

function ago(ms) {
  if (!(ms >= 0)) return '';
  return ms < 10000 ? `${(ms / 1000).toFixed(1)} s ago` : `${duration(ms / 1000)} ago`;
}

// Only the studio's acknowledgements make the stream live: a camera that is in and links that send
// are not enough.
function showStream(s) {
  const live = $('live');
  const reaching = s.live && s.reaching_endpoint === true;
  const lost = s.live && !reaching;
  live.textContent = reaching ? 'LIVE' : lost ? 'NOT REACHING THE STUDIO' : 'NO INPUT';
  live.className = 'indicator ' + (reaching ? 'live' : lost ? 'notreaching' : 'noinput') + (s.running ? '' : ' idle');
  $('reachReason').hidden = !lost;
  $('reachReason').textContent = lost ? `Nothing reaches the studio: ${s.not_reaching_reason || 'no acknowledgement'}.` : '';
  const t = s.totals;
  $('totalRate').textContent = `Delivered ${mbit(t.delivered_kbps)} of ${mbit(t.out_kbps)} Mbit/s`;
  $('totalRate').classList.toggle('bad', lost);
  $('inputRate').textContent = s.live ? rate(s.input.kbps) : '–';
  // What the links deliver now, beside what the camera needs: the encoder's rate should stay below it.
  const capacity = t.capacity_kbps;
  $('capacity').textContent = s.live && capacity > 0 ? 'about ' + rate(capacity) : '–';
  $('capacity').classList.toggle('bad', s.live && capacity > 0 && s.input.kbps > capacity);
  $('delay').textContent = reaching && s.delay_estimate_ms > 0 ? `about ${(s.delay_estimate_ms / 1000).toFixed(2)} s` : '–';
  $('liveFor').textContent = s.live && s.input.since_ms ? duration((s.now_ms - s.input.since_ms) / 1000) : '–';
  $('uptime').textContent = duration(s.uptime_seconds);
  const up = s.links.filter((l) => l.state === 'up').length;
  showChain(s, up, reaching);
  $('streamInfo').textContent = s.live
    ? `Stream ${s.input.stream_id ? '"' + s.input.stream_id + '"' : 'without id'} from ${s.input.caller_address || '?'}` +
      ` · ${up} of ${s.links.length} uplinks up`
    : (s.running ? 'Waiting for the camera.' : 'The service is stopped: press Start.');
  for (const p of s.playback) {
    $('streamInfo').textContent += ` · return stream ${p.stream_id ? '"' + p.stream_id + '"' : 'without id'} ` +
      `${rate(p.kbps)}, ${p.skipped} packets skipped`;
  }
  // A chunk is eight packets of the stream; in time it is what the camera sent meanwhile.
  const droppedTime = t.dropped_seconds > 0 ? ` (${t.dropped_seconds.toFixed(2)} s of stream)` : '';
  $('counters').textContent = `Dropped ${t.dropped_chunks} chunks${droppedTime} · overloaded ${t.overload_seconds} s · ` +
    `moved off failed uplinks ${t.resent_chunks} chunks · copied from slow uplinks ${t.rescued_chunks} chunks`;
  $('counters').title = 'A chunk is 8 packets of the stream (10.5 kB). Chunks moved off a failed uplink went out ' +
    'again over the others; an uplink\'s own retransmissions are on its card.';
  $('counters').classList.toggle('bad', t.dropped_chunks > 0);
  $('apiOpen').hidden = !s.api_open;
  $('battery').textContent = s.battery_percent == null ? 'mains' : s.battery_percent + ' %';
}

// camera → uplinks n/m → studio, each green when it does its part; the studio's part is to
// acknowledge what it gets.
function showChain(s, up, reaching) {
  const node = (id, state, text, note) => {
    $(id).className = `node ${state}`;
    $(id).querySelector('strong').textContent = text;
    $(id).querySelector('small').textContent = note || '';
  };
  const idle = !s.running ? 'idle' : '';
  node('chainCamera', s.live ? 'ok' : idle || 'bad', s.live ? rate(s.input.kbps) : 'no input');
  node('chainUplinks', !s.live ? idle : up === 0 ? 'bad' : up < s.links.length ? 'warn' : 'ok',
    `${up}/${s.links.length} up`);
  const age = s.endpoint_ack_age_ms;
  const note = age == null ? 'nothing confirmed yet' : `confirmed ${ago(age)}`;
  node('chainStudio', reaching ? 'ok' : s.live ? 'bad' : idle, reaching ? 'receiving' : s.live ? 'not receiving' : '–',
    s.live || reaching ? note : '');
}

// --- uplink cards

// One scale for every card, so a thin link looks thin next to a fat one.
let sharedMax = 100;
let windowEnd = Date.now() / 1000;

const chartHeight = () => (window.innerWidth < 480 ? 90 : 120);

function makeCard(name) {
  const card = el('div', 'card');
  card.dataset.iface = name;
  const head = el('div', 'head');
  const title = el('div', 'title');
  const badge = el('span', 'badge');
  head.append(title, badge);
  const ip = el('div', 'ip');
  const reason = el('div', 'reason');
  const error = el('div', 'error'); // why it cannot connect, with what to check
  const rates = el('div', 'rates');
  const figures = el('dl', 'figures');
  const chart = el('div', 'chart');
  card.append(head, ip, reason, error, rates, figures, chart);
  const plot = new uPlot({
    width: 300, height: chartHeight(), legend: { show: false }, cursor: { show: false },
    scales: {
      x: { time: true, range: () => [windowEnd - WINDOW_S, windowEnd] },
      y: { range: () => [0, sharedMax] },
    },
    axes: [
      { size: 28, space: 40, values: (u, ticks) => ticks.map((t) => clock(t * 1000).slice(0, 5)) },
      { size: 44, values: (u, ticks) => ticks.map((v) => (v >= 1000 ? `${+(v / 1000).toFixed(1)}M` : v ? `${v}k` : '0')) },
    ],
    series: [{}, { label: 'out', stroke: '#1f6feb', width: 2 }, { label: 'in', stroke: '#d97706', width: 2 },
      { label: 'delivered', stroke: '#1b7f3b', width: 2 }],
  }, [[], [], [], []], chart);
  const entry = { card, title, badge, ip, reason, error, rates, figures, chart, plot, history: [] };
  new ResizeObserver(() => {
    const w = Math.floor(chart.clientWidth);
    if (w > 0 && w !== plot.width) plot.setSize({ width: w, height: chartHeight() });
  }).observe(chart);
  return entry;
}

function figure(dl, name, value) {
  dl.append(el('dt', '', name), el('dd', '', value));
}

function showCard(entry, link, live, playback, nowMs) {
  entry.title.textContent = link.interface;
  entry.ip.textContent = link.address;
  entry.badge.textContent = link.state;
  // Without a stream nothing is expected of a link: no alarm colour.
  const idle = !live && link.state === 'down' ? ' idle' : '';
  entry.badge.className = `badge ${link.state}${idle}`;
  entry.card.className = `card ${link.state}${idle}`;
  const since = link.since_ms ? ` since ${clock(link.since_ms)}` : '';
  entry.reason.textContent = (link.reason || '') + (link.reason && since ? ',' : '') + since;
  // A link that is not connected carries nothing now: what it showed last is shown as such, greyed.
  const connected = link.state === 'up' || link.state === 'suspect';
  const seen = link.last_seen;
  const f = connected ? link : seen;
  entry.rates.replaceChildren();
  entry.figures.classList.toggle('stale', !connected);
  if (connected) {
    entry.rates.append(el('span', 'out', `out ${rate(link.out_kbps)}`), ' · ',
      el('span', 'delivered', `delivered ${rate(link.delivered_kbps)}`));
  } else if (seen) {
    entry.rates.append(el('span', 'stale',
      `last seen ${clock(seen.at_ms)} (${ago(nowMs - seen.at_ms)}): out ${rate(seen.out_kbps)} · ` +
      `delivered ${rate(seen.delivered_kbps)}`));
  } else {
    entry.rates.append(el('span', 'stale', 'not connected yet'));
  }
  entry.error.textContent = link.error || '';
  entry.error.hidden = !link.error;
  // Only playback links count what comes in; for a sending link it would always read 0.
  if (playback || link.in_kbps > 0) entry.rates.append(' · ', el('span', 'in', `in ${rate(link.in_kbps)}`));
  entry.figures.replaceChildren();
  figure(entry.figures, 'RTT', f ? `${f.rtt_ms.toFixed(1)} ms` : '–');
  figure(entry.figures, 'Loss', f ? `${f.loss_percent.toFixed(2)} %` : '–');
  figure(entry.figures, 'Retransmitted', f ? `${f.retrans_percent.toFixed(2)} %` : '–');
  figure(entry.figures, 'Queue', f ? `${Math.round(f.send_delay_ms)} ms` : '–');
}

function showInterfaces(s) {
  const box = $('ifaces');
  const now = s.now_ms / 1000;
  windowEnd = now;
  const seen = new Set();
  for (const link of s.links) {
    seen.add(link.interface);
    let entry = cards.get(link.interface);
    if (!entry) {
      entry = makeCard(link.interface);
      cards.set(link.interface, entry);
    }
    entry.history.push([now, link.out_kbps, link.in_kbps, link.delivered_kbps || 0]);
    while (entry.history.length && entry.history[0][0] < now - WINDOW_S) entry.history.shift();
    showCard(entry, link, s.live, s.playback.length > 0, s.now_ms);
    box.appendChild(entry.card); // keeps the agent's order
  }
  // An interface the agent no longer lists is gone from the machine: its card goes too.
  for (const [name, entry] of cards) {
    if (!seen.has(name)) {
      entry.plot.destroy();
      entry.card.remove();
      cards.delete(name);
    }
  }
  let max = 100;
  for (const entry of cards.values()) for (const [, o, i] of entry.history) max = Math.max(max, o, i);
  sharedMax = max * 1.1;
  for (const entry of cards.values()) {
    const h = entry.history;
    entry.plot.setData([h.map((p) => p[0]), h.map((p) => p[1]), h.map((p) => p[2]), h.map((p) => p[3])]);
  }
  let empty = box.querySelector('.empty');
  if (s.links.length === 0 && !empty) {
    box.appendChild(el('p', 'empty', 'No usable interface.'));
  } else if (s.links.length > 0 && empty) {
    empty.remove();
  }
}

function showEvents(events) {
  const list = $('events');
  list.replaceChildren();
  for (const e of events) {
    const li = el('li', e.kind);
    const time = el('time', '', clock(e.time_ms));
    time.dateTime = new Date(e.time_ms).toISOString();
    li.append(time, ' ', el('span', '', e.text));
    list.appendChild(li);
  }
  if (events.length === 0) list.appendChild(el('li', 'empty', 'Nothing yet.'));
}

async function refresh() {
  try {
    const state = await (await call('GET', '/api/v3/state')).json();
    const wasOffline = !online;
    setOnline(true);
    showService(state.running);
    showStream(state);
    showInterfaces(state);
    showEvents(state.events);
    if (wasOffline && !$('config').dataset.dirty) loadConfig();
  } catch (err) {
    setOnline(false);
  }
}

let polling = null;
function schedule() {
  clearTimeout(polling);
  polling = setTimeout(async () => {
    await refresh();
    schedule();
  }, POLL_MS);
}

async function serviceAction(path) {
  try {
    await call('POST', path);
  } catch (err) {
    setOnline(false);
  }
  await refresh();
  schedule();
}

// --- configuration

function configStatus(text, ok) {
  const status = $('configStatus');
  status.textContent = text;
  status.className = ok ? 'ok' : 'bad';
}

// What the agent noticed in a saved text: ignored lines and values that fell back to a default.
function showConfigWarnings(warnings) {
  const list = $('configWarnings');
  list.replaceChildren(...warnings.map((w) => el('li', '', w)));
  list.hidden = warnings.length === 0;
}

async function readConfig() {
  return (await call('GET', '/api/v2/config')).text();
}

async function loadConfig() {
  try {
    const text = await readConfig();
    $('config').value = text;
    delete $('config').dataset.dirty;
    return text;
  } catch (err) {
    configStatus('Could not read the configuration.', false);
    return null;
  }
}

// Agents that answer whether they took the text get it on their own route; older ones answer every
// post alike, so the file is read back to know.
let configRouteV3 = true; // until the agent answers 404 there
async function saveConfig() {
  const text = $('config').value;
  const body = 'config=' + encodeURIComponent(text);
  try {
    let answer = null;
    if (configRouteV3) {
      try {
        answer = await (await call('POST', '/api/v3/config', body)).json();
      } catch (err) {
        if (err.status !== 404) throw err;
        configRouteV3 = false;
      }
    }
    let saved;
    let warnings = [];
    let reason = 'the text holds no usable "key = value" line';
    if (answer) {
      saved = answer.saved === true;
      if (answer.reason) reason = answer.reason;
      if (Array.isArray(answer.warnings)) warnings = answer.warnings;
    } else {
      await call('POST', '/api/v2/config', body);
      saved = (await readConfig()) === text;
    }
    showConfigWarnings(saved ? warnings : []);
    if (saved) {
      delete $('config').dataset.dirty;
      configStatus(warnings.length ? 'Saved, but check:' : 'Saved.', true);
    } else {
      configStatus(`Not saved: ${reason}.`, false); // the operator's text stays in the editor
    }
  } catch (err) {
    if (err.status === 413) configStatus('Not saved: the text is too long for the agent (8 KiB at most).', false);
    else if (err.status === 401) configStatus('Not saved: the agent needs its API token.', false);
    else configStatus('Not saved: the agent is unreachable.', false);
  }
}

$('start').addEventListener('click', () => serviceAction('/api/v2/start'));
$('stop').addEventListener('click', () => serviceAction('/api/v2/stop'));
$('reload').addEventListener('click', async () => {
  if (await loadConfig() !== null) configStatus('Reloaded.', true);
});
$('save').addEventListener('click', saveConfig);
$('config').addEventListener('input', () => { $('config').dataset.dirty = '1'; });

setOnline(false);
refresh().then(schedule);
loadConfig();
