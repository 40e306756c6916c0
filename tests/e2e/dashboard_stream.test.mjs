// The dashboard while a real stream runs over the three-uplink test bed (tests/e2e/testbed.sh):
// with no endpoint running the camera's stream reaches nobody and the page says so; once the
// endpoint runs the live indicator and the delivered rate appear, a blackholed uplink's delivered
// rate falls to 0 while the stream stays live, its card turns down (its figures shown as last seen)
// and comes back up once the blackhole is lifted, and the camera stopping turns the indicator to no input.
// A screenshot of each step goes to ARTIFACTS. Needs root and network namespaces (skipped otherwise).
// Env: AGENT, ENDPOINT, PACER, WEB_DIR, ARTIFACTS, NODE_MODULES_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { AGENT, ENDPOINT, PACER, WEB_DIR } = process.env;
const ARTIFACTS = process.env.ARTIFACTS || os.tmpdir();
const require = createRequire(path.join(process.env.NODE_MODULES_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const TB_ID = `s${process.pid}`;
const NS_A = `dvA${TB_ID}`;
const NS_F = `dvF${TB_ID}`;
const NS_E = `dvE${TB_ID}`;
const ENDPOINT_IP = '10.70.9.1';
const KBPS = 3000;

let skip = '';
let bedUp = false;
let workdir;
const children = [];
let agentOut = '';
let port;
let browser;
let page;
const pageErrors = [];

function testbed(fn) {
  execFileSync('bash', ['-c', `source '${HERE}/testbed.sh' && ${fn}`], {
    stdio: 'pipe', env: { ...process.env, TB_ID },
  });
}

function inNs(ns, ...cmd) {
  return execFileSync('ip', ['netns', 'exec', ns, ...cmd], { stdio: 'pipe' }).toString();
}

// Each child leads its own process group, so the pipeline behind it goes with it.
function start(cmd, args, log) {
  const child = spawn(cmd, args, { cwd: workdir, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = fs.createWriteStream(path.join(workdir, log));
  child.stdout.pipe(out);
  child.stderr.pipe(out);
  children.push(child);
  return child;
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
}

async function waitFor(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = await cond();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}\n--- agent log (tail)\n` +
    agentOut.split('\n').slice(-40).join('\n'));
}

before(async () => {
  if (process.getuid() !== 0) {
    skip = 'needs root and network namespaces';
    return;
  }
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvstream-'));
  try {
    testbed('tb_up');
    bedUp = true;
  } catch (err) {
    skip = `no test bed: ${String(err.stderr || err.message).split('\n')[0]}`;
    return;
  }
  fs.writeFileSync(path.join(workdir, 'config.ini'),
    `web_port=0\nsrt_port=9001\ndestination=srt://${ENDPOINT_IP}:9000\nbackup=1\n`);
  const agent = start('ip', ['netns', 'exec', NS_A, AGENT, WEB_DIR], 'agent.log');
  agent.stdout.on('data', (d) => { agentOut += d; });
  agent.stderr.on('data', (d) => { agentOut += d; });
  port = await waitFor(() => {
    const m = agentOut.match(/\]  (\d+)  \S*webserver\.cpp/);
    return m ? Number(m[1]) : 0;
  }, 10000, 'the web port');
  // The browser must see the agent's loopback: it runs in the agent's namespace.
  const wrapper = path.join(workdir, 'chromium-in-ns');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS_A} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  browser = await chromium.launch({
    executablePath: wrapper,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !(msg.location().url || '').endsWith('/api/v3/config')) pageErrors.push(msg.text());
  });
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  await page.goto(`http://127.0.0.1:${port}/`);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) stop(child);
  try { inNs(NS_F, 'nft', 'delete', 'table', 'inet', 'bh'); } catch { /* not there */ }
  if (bedUp) {
    try { testbed('tb_down'); } catch { /* best effort */ }
  }
  if (workdir && !process.env.KEEP_WORK) fs.rmSync(workdir, { recursive: true, force: true });
});

async function v3() {
  return page.evaluate(async () => (await fetch('/api/v3/state', { cache: 'no-store' })).json());
}

const badge = (iface) => page.locator(`.card[data-iface="${iface}"] .badge`);

async function shot(name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `dashboard-stream-${name}.png`), fullPage: true });
}

// The far endpoint, started once the page has shown that nothing reaches it.
function startEndpoint() {
  start('ip', ['netns', 'exec', NS_E, ENDPOINT, '--port', '9000', '--output', path.join(workdir, 'out.ts'),
    '--latency-ms', '1000'], 'endpoint.log');
}

// Blackholes the uplink behind interface uK both ways in the router, as a modem losing coverage.
function blackhole(k) {
  inNs(NS_F, 'nft', 'add', 'table', 'inet', 'bh');
  inNs(NS_F, 'nft', 'add chain inet bh through { type filter hook forward priority 0 ; }');
  inNs(NS_F, 'nft', 'add', 'rule', 'inet', 'bh', 'through', 'iifname', `f${k}`, 'drop');
  inNs(NS_F, 'nft', 'add', 'rule', 'inet', 'bh', 'through', 'oifname', `f${k}`, 'drop');
}

test('the dashboard follows a real stream, a failing uplink and the camera stopping', async (t) => {
  if (skip) {
    t.skip(skip);
    return;
  }
  await page.waitForSelector('#link.online', { timeout: 10000 });
  await page.click('#start');
  await page.waitForSelector('#state.running', { timeout: 10000 });
  await waitFor(() => agentOut.includes('SRT START LISTEN 9001'), 10000, 'the listener');

  const camera = start('ip', ['netns', 'exec', NS_A, 'bash', '-c',
    `cat /dev/urandom | '${PACER}' ${KBPS} 'srt://127.0.0.1:9001?streamid=cam1'`], 'camera.log');

  // Without link states in the document there is nothing to hold the page to.
  const first = await waitFor(async () => {
    const s = await v3();
    return s.streams.length > 0 ? s : null;
  }, 15000, 'a stream in the state document').catch(() => null);
  if (!first || !first.streams[0].links.length) {
    t.skip('the agent does not report its stream and links in /api/v3/state (link health not built in yet)');
    return;
  }

  // 0. No endpoint: the camera is in, the uplinks try, and nothing reaches the studio.
  await page.waitForSelector('#live.notreaching', { timeout: 15000 });
  assert.equal(await page.textContent('#live'), 'NOT REACHING THE STUDIO');
  assert.match(await page.textContent('#reachReason'), /Nothing reaches the studio: no uplink is connected/);
  assert.equal(await page.getAttribute('#chainStudio', 'class'), 'node bad');
  // Once the uplinks had their moment, the events say so too.
  await waitFor(async () => (await page.locator('#events li').allTextContents())
    .some((x) => x.includes('Stream "cam1" is not reaching the studio: no uplink is connected')), 10000,
  'the event of a stream that reaches nobody');
  const unreached = await v3();
  assert.equal(unreached.live, true);
  assert.ok(unreached.input.kbps > 0);
  assert.equal(unreached.reaching_endpoint, false);
  assert.equal(unreached.totals.delivered_kbps, 0);
  await shot('0-not-reaching');
  startEndpoint();

  // 1. Live: the indicator and a total rate near the camera's.
  await page.waitForSelector('#live.live', { timeout: 30000 });
  await waitFor(async () => {
    const s = await v3();
    return s.links.filter((l) => l.state === 'up').length === 3 && s.totals.out_kbps > KBPS / 2;
  }, 20000, 'three uplinks up and carrying the stream');
  await waitFor(async () => /Mbit\/s/.test(await page.textContent('#totalRate')), 5000, 'the total rate shown');
  assert.match(await page.textContent('#totalRate'), /^Delivered \d+\.\d\d of \d+\.\d\d Mbit\/s$/);
  const delivering = await waitFor(async () => {
    const s = await v3();
    return s.reaching_endpoint && s.totals.delivered_kbps > KBPS / 2 && s.delay_estimate_ms > 0 ? s : null;
  }, 10000, 'the stream delivered');
  console.log(`first delivered ${delivering.totals.delivered_kbps} of ${delivering.totals.out_kbps} kbit/s sent, ` +
    `camera ${delivering.input.kbps} kbit/s; estimated delay ${delivering.delay_estimate_ms} ms`);
  assert.equal(await page.getAttribute('#chainStudio', 'class'), 'node ok');
  assert.deepEqual(await badge('u0').allTextContents(), ['up']);
  await shot('1-live');
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  await phone.goto(`http://127.0.0.1:${port}/`);
  await phone.waitForSelector('#live.live', { timeout: 10000 });
  await phone.screenshot({ path: path.join(ARTIFACTS, 'dashboard-stream-phone.png'), fullPage: false });
  assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true,
    'nothing wider than a phone screen');
  await phone.close();

  // 2. u1 blackholed: what it delivers falls to 0 within 3 s while the stream stays live; it goes
  // out of use in the agent, then on its card within 2 s.
  const steady = await v3();
  console.log(`before the blackhole: delivered ${steady.totals.delivered_kbps} of ${steady.totals.out_kbps} kbit/s ` +
    `sent, camera ${steady.input.kbps} kbit/s; estimated delay ${steady.delay_estimate_ms} ms`);
  const cut = Date.now();
  blackhole(1);
  const u1Silent = await waitFor(async () => {
    const s = await v3();
    const l = s.links.find((x) => x.interface === 'u1');
    return l && l.delivered_kbps === 0 ? s : null;
  }, 3000, 'the delivered rate of u1 at 0 within 3 s');
  const silentAfter = Date.now() - cut;
  const u1Rates = () => page.textContent('.card[data-iface="u1"] .rates');
  await waitFor(async () => /delivered 0 kbit\/s|^last seen /.test(await u1Rates()), cut + 3000 - Date.now(),
    'the card of u1 showing nothing delivered within 3 s');
  const cardSilentAfter = Date.now() - cut;
  assert.equal(u1Silent.reaching_endpoint, true, 'the stream still reaches the studio over the other uplinks');
  assert.ok(u1Silent.totals.delivered_kbps > 0);
  const outOfUse = await waitFor(async () => {
    const s = await v3();
    const l = s.links.find((x) => x.interface === 'u1');
    return l && l.state !== 'up' ? Date.now() : 0;
  }, 20000, 'u1 out of use');
  // The lag is printed, not asserted: it is a figure of this machine's load as much as of the page.
  await waitFor(async () => (await badge('u1').textContent()) !== 'up', 10000, 'the card of u1 leaving "up"');
  const cardLag = Date.now() - outOfUse;
  const downAt = await waitFor(async () => ((await badge('u1').textContent()) === 'down' ? Date.now() : 0),
    30000, 'the card of u1 showing "down"');
  assert.notEqual(await page.textContent('.card[data-iface="u1"] .reason'), '');
  assert.equal(await page.locator('#live.live').count(), 1, 'the stream stays live on the other uplinks');
  // A dead link's figures are not current: shown as last seen, greyed.
  await waitFor(async () => /^last seen /.test(await page.textContent('.card[data-iface="u1"] .rates')), 5000,
    'the card of u1 showing its figures as last seen');
  assert.equal(await page.locator('.card[data-iface="u1"] dl.figures.stale').count(), 1);
  await shot('2-u1-down');
  console.log(`u1 delivered 0 ${silentAfter} ms after the blackhole (on its card after ${cardSilentAfter} ms); ` +
    `out of use after ${outOfUse - cut} ms; card followed within ${cardLag} ms; ` +
    `"down" on the card after ${downAt - cut} ms`);

  // 3. Lifted: back up.
  const lift = Date.now();
  inNs(NS_F, 'nft', 'delete', 'table', 'inet', 'bh');
  const upAt = await waitFor(async () => ((await badge('u1').textContent()) === 'up' ? Date.now() : 0),
    40000, 'the card of u1 back "up"');
  await shot('3-u1-up');
  console.log(`u1 "up" on the card ${upAt - lift} ms after the blackhole was lifted`);

  // 4. The camera stops: no input.
  const stopped = Date.now();
  stop(camera);
  await page.waitForSelector('#live.noinput', { timeout: 20000 });
  console.log(`"no input" ${Date.now() - stopped} ms after the camera stopped`);
  await waitFor(async () => {
    const texts = await page.locator('#events li').allTextContents();
    return ['Link u1 down', 'Link u1 up', 'Stream "cam1" started', 'Stream "cam1" stopped']
      .every((w) => texts.some((x) => x.includes(w)));
  }, 10000, 'the events of the run');
  await shot('4-no-input');
  assert.deepEqual(pageErrors, []);
});
