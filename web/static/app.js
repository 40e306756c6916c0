'use strict';
// The dashboard: polls the agent's state and drives its control API. No build step, no network
// besides the agent that served the page.

const POLL_MS = 2000;
const $ = (id) => document.getElementById(id);
const charts = new Map(); // interface id -> { card, plot }
let online = false;

async function call(method, path, body) {
  const options = { method, cache: 'no-store' };
  if (body !== undefined) {
    options.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    options.body = body;
  }
  const res = await fetch(path, options);
  if (!res.ok) {
    const err = new Error(`${method} ${path}: HTTP ${res.status}`);
    err.status = res.status;
    throw err;
  }
  return res;
}

function setOnline(value) {
  online = value;
  const pill = $('link');
  pill.textContent = value ? 'connected' : 'agent unreachable, retrying…';
  pill.className = 'pill ' + (value ? 'online' : 'offline');
  $('start').disabled = !value;
  $('stop').disabled = !value;
  $('save').disabled = !value;
}

function showService(running) {
  const state = $('state');
  state.textContent = running ? 'running' : 'stopped';
  state.className = 'pill ' + (running ? 'running' : 'stopped');
}

// Both histories hold up to ten rates, oldest first; align them on their newest value.
function chartData(out, inc) {
  const n = Math.max(out.length, inc.length, 1);
  const pad = (a) => Array(n - a.length).fill(null).concat(a);
  const x = Array.from({ length: n }, (_, i) => i - n + 1);
  return [x, pad(out), pad(inc)];
}

function makeCard(iface) {
  const card = document.createElement('div');
  card.className = 'card';
  card.dataset.id = iface.id;
  const title = document.createElement('div');
  title.className = 'title';
  const ip = document.createElement('div');
  ip.className = 'ip';
  const rates = document.createElement('div');
  rates.className = 'rates';
  const chart = document.createElement('div');
  card.append(title, ip, rates, chart);
  const plot = new uPlot({
    width: 300, height: 140, legend: { show: false },
    scales: { x: { time: false } },
    axes: [{ show: false }, { size: 50 }],
    series: [{}, { label: 'out', stroke: '#1f6feb', width: 2 }, { label: 'in', stroke: '#d97706', width: 2 }],
  }, chartData([], []), chart);
  return { card, title, ip, rates, chart, plot };
}

function showInterfaces(ifaces) {
  const box = $('ifaces');
  const seen = new Set();
  for (const iface of ifaces) {
    const key = iface.id + '|' + iface.ip;
    seen.add(key);
    let entry = charts.get(key);
    if (!entry) {
      entry = makeCard(iface);
      charts.set(key, entry);
    }
    const out = iface.out_kbs || [];
    const inc = iface.in_kbs || [];
    entry.title.textContent = iface.title;
    entry.ip.textContent = iface.ip;
    const last = (a) => (a.length ? a[a.length - 1] : '–');
    entry.rates.replaceChildren();
    const outLabel = document.createElement('span');
    outLabel.className = 'out';
    outLabel.textContent = `out ${last(out)}`;
    const inLabel = document.createElement('span');
    inLabel.className = 'in';
    inLabel.textContent = `in ${last(inc)}`;
    entry.rates.append(outLabel, ' · ', inLabel, ' kbit/s');
    entry.plot.setData(chartData(out, inc));
    entry.chart.hidden = out.length === 0 && inc.length === 0;
    box.appendChild(entry.card); // keeps the agent's order
  }
  for (const [key, entry] of charts) {
    if (!seen.has(key)) {
      entry.plot.destroy();
      entry.card.remove();
      charts.delete(key);
    }
  }
  let empty = box.querySelector('.empty');
  if (ifaces.length === 0 && !empty) {
    empty = document.createElement('p');
    empty.className = 'empty';
    empty.textContent = 'No usable interface.';
    box.appendChild(empty);
  } else if (ifaces.length > 0 && empty) {
    empty.remove();
  }
}

function showEvents(logs) {
  const list = $('events');
  list.replaceChildren();
  for (const text of logs) {
    const li = document.createElement('li');
    li.textContent = text;
    list.appendChild(li);
  }
  if (logs.length === 0) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'None yet.';
    list.appendChild(li);
  }
}

async function refresh() {
  try {
    const state = await (await call('GET', '/api/v2/state')).json();
    const wasOffline = !online;
    setOnline(true);
    showService(state.is_running === 1);
    $('battery').textContent = state.battery_live === 255 ? 'mains' : state.battery_live + ' %';
    showInterfaces(state.ifaces || []);
    showEvents(state.logs || []);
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

function configStatus(text, ok) {
  const status = $('configStatus');
  status.textContent = text;
  status.className = ok ? 'ok' : 'bad';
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

async function saveConfig() {
  const text = $('config').value;
  try {
    await call('POST', '/api/v2/config', 'config=' + encodeURIComponent(text));
    // The agent answers every post alike: read the file back to know whether it took the text.
    // On a refusal the operator's text stays in the editor.
    if ((await readConfig()) === text) {
      delete $('config').dataset.dirty;
      configStatus('Saved.', true);
    } else {
      configStatus('Not saved: the text holds no usable "key = value" line.', false);
    }
  } catch (err) {
    if (err.status === 413) configStatus('Not saved: the text is too long for the agent (8 KiB at most).', false);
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
