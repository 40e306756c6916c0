// The dashboard in a real headless Chromium against the real agent.
// Needs: the built agent (AGENT), its web folder (WEB_DIR), playwright-core in web/node_modules.
// As root it runs agent and browser in a network namespace of its own with two veth interfaces,
// so the interfaces on screen are known; without root it uses the machine's own interfaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const AGENT = process.env.AGENT;
const WEB_DIR = process.env.WEB_DIR;
const ARTIFACTS = process.env.ARTIFACTS || os.tmpdir();
const require = createRequire(path.join(process.env.NODE_MODULES_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const ns = `dvdash${process.pid}`;
let useNs = false;
let workdir;
let agent;
let agentOut = '';
let port;
let browser;

function sh(...args) {
  execFileSync(args[0], args.slice(1), { stdio: 'pipe' });
}

function cleanupNs() {
  try { sh('ip', 'netns', 'del', ns); } catch { /* not there */ }
}

async function waitFor(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = await cond();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}\n${agentOut}`);
}

before(async () => {
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvdash-'));
  fs.writeFileSync(path.join(workdir, 'config.ini'), 'web_port=0\nsrt_port=0\n');
  if (process.getuid() === 0) {
    try {
      sh('ip', 'netns', 'add', ns);
      // No IPv6 here: its link-local addresses would arrive a second or two after the links come up,
      // and the browser cancels whatever it is loading on an address change (ERR_NETWORK_CHANGED).
      sh('ip', 'netns', 'exec', ns, 'sysctl', '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
        'net.ipv6.conf.default.disable_ipv6=1');
      sh('ip', '-n', ns, 'link', 'set', 'lo', 'up');
      for (const [i, net] of [[0, '10.71.0'], [1, '10.71.1']]) {
        sh('ip', '-n', ns, 'link', 'add', `up${i}`, 'type', 'veth', 'peer', 'name', `far${i}`);
        sh('ip', '-n', ns, 'addr', 'add', `${net}.2/24`, 'dev', `up${i}`);
        sh('ip', '-n', ns, 'link', 'set', `up${i}`, 'up');
        sh('ip', '-n', ns, 'link', 'set', `far${i}`, 'up');
      }
      useNs = true;
    } catch (err) {
      cleanupNs();
      console.log(`# no network namespace (${err.message.split('\n')[0]}): using this machine's interfaces`);
    }
  }
  const cmd = useNs ? ['ip', ['netns', 'exec', ns, AGENT, WEB_DIR]] : [AGENT, [WEB_DIR]];
  agent = spawn(cmd[0], cmd[1], { cwd: workdir, stdio: ['ignore', 'pipe', 'pipe'] });
  agent.stdout.on('data', (d) => { agentOut += d; });
  agent.stderr.on('data', (d) => { agentOut += d; });
  port = await waitFor(() => {
    const m = agentOut.match(/\]  (\d+)  \S*webserver\.cpp/);
    return m ? Number(m[1]) : 0;
  }, 10000, 'the web port');

  let executablePath = '/usr/bin/chromium';
  if (useNs) {
    // The browser must see the agent's loopback: start it inside the same namespace.
    executablePath = path.join(workdir, 'chromium-in-ns');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  browser = await chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (agent) agent.kill('SIGKILL');
  if (useNs) cleanupNs();
  if (workdir) fs.rmSync(workdir, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (msg) => {
    // An agent without the answering configuration route says 404 there once; the page falls back.
    if (msg.type() === 'error' && !(msg.location().url || '').endsWith('/api/v3/config')) errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(`http://127.0.0.1:${port}/`);
  return { page, errors };
}

async function apiState(page) {
  return page.evaluate(async () => (await fetch('/api/v2/state')).json());
}

test('dashboard shows state and interfaces, starts the service, saves configuration', async () => {
  const { page, errors } = await openPage();
  await page.waitForSelector('#link.online', { timeout: 10000 });

  // Interfaces: the cards are the ones the agent reports, in its order.
  const state = await waitFor(async () => {
    const s = await apiState(page);
    return s.ifaces.length > 0 || !useNs ? s : null;
  }, 10000, 'interfaces');
  if (useNs) assert.deepEqual(state.ifaces.map((i) => i.title), ['up0', 'up1']);
  await waitFor(async () => (await page.locator('.card').count()) === state.ifaces.length, 5000, 'cards');
  const titles = await page.locator('.card .title').allTextContents();
  assert.deepEqual(titles, state.ifaces.map((i) => i.title));
  const ips = await page.locator('.card .ip').allTextContents();
  assert.deepEqual(ips, state.ifaces.map((i) => i.ip));

  // Start makes is_running 1, and the page says so.
  await page.click('#start');
  await waitFor(async () => (await apiState(page)).is_running === 1, 10000, 'is_running 1');
  await page.waitForSelector('#state.running', { timeout: 15000 });

  // A configuration edit is saved and read back.
  await page.waitForFunction(() => document.getElementById('config').value.includes('web_port'));
  const edited = 'web_port=0\nsrt_port=0\nbackup=2\n// edited in the dashboard\n';
  await page.fill('#config', edited);
  await page.click('#save');
  await page.waitForSelector('#configStatus.ok', { timeout: 15000 });
  assert.equal(fs.readFileSync(path.join(workdir, 'config.ini'), 'utf8'), edited);
  await page.click('#reload');
  // The editor already shows the text: the status tells when the reload has come back, and a
  // reload still on its way would overwrite what follows.
  await page.waitForFunction(() => document.getElementById('configStatus').textContent === 'Reloaded.');
  assert.equal(await page.inputValue('#config'), edited);

  // A text without settings is reported as not saved.
  await page.fill('#config', '// nothing here\n');
  await page.click('#save');
  await page.waitForSelector('#configStatus.bad', { timeout: 15000 });
  assert.equal(fs.readFileSync(path.join(workdir, 'config.ini'), 'utf8'), edited);
  assert.equal(await page.inputValue('#config'), '// nothing here\n');  // the operator's text is kept

  // A text saved with a typo'd key and a value that falls back says so under the editor.
  const typo = edited + 'destinaton=srt://127.0.0.1:9000\nbackup=two\n';
  await page.fill('#config', typo);
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('configStatus').textContent === 'Saved, but check:');
  assert.equal(fs.readFileSync(path.join(workdir, 'config.ini'), 'utf8'), typo);
  const warnings = await page.locator('#configWarnings li').allTextContents();
  assert.ok(warnings.some((w) => /^line 5: destinaton .*did you mean destination\?/.test(w)), warnings.join('\n'));
  assert.ok(warnings.some((w) => w.startsWith('line 6: backup is set again')), warnings.join('\n'));
  await page.fill('#config', edited);
  await page.click('#save');
  await page.waitForFunction(() => !document.getElementById('configWarnings').textContent.includes('destinaton'));

  // The operator's view: no caller, so no input; every interface has its card and state; the
  // open API is called out.
  await page.waitForSelector('#live.noinput', { timeout: 15000 });
  assert.equal(await page.locator('#apiOpen').isVisible(), true);
  const v3 = await page.evaluate(async () => (await fetch('/api/v3/state')).json());
  assert.equal(v3.live, false);
  assert.deepEqual(await page.locator('.card .badge').allTextContents(), v3.links.map((l) => l.state));

  await page.click('#stop');
  await page.waitForSelector('#state.stopped', { timeout: 15000 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('dashboard shows when the agent is unreachable and recovers', async () => {
  const { page } = await openPage();
  await page.waitForSelector('#link.online', { timeout: 10000 });
  // Cut the page off from the agent, then give it back.
  await page.route('**/api/**', (route) => route.abort());
  await page.waitForSelector('#link.offline', { timeout: 10000 });
  assert.equal(await page.locator('#start').isDisabled(), true);
  await page.unroute('**/api/**');
  await page.waitForSelector('#link.online', { timeout: 10000 });
  await page.close();
});

test('dashboard asks once for the API token and sends it', async () => {
  // The agent's answer to a request without the token, played by the browser's router.
  const { page, errors } = await openPage();
  const seen = [];
  await page.route('**/api/**', (route) => {
    const auth = route.request().headers().authorization || '';
    seen.push(auth);
    if (auth !== 'Bearer s3cret') return route.fulfill({ status: 401, body: '' });
    return route.continue();
  });
  await page.waitForSelector('#auth:not([hidden])', { timeout: 10000 });
  await page.fill('#token', 'wrong');
  await page.click('#useToken');
  await waitFor(async () => (await page.textContent('#authStatus')).includes('refused'), 10000, 'the refusal');
  await page.fill('#token', 's3cret');
  await page.click('#useToken');
  await page.waitForSelector('#link.online', { timeout: 10000 });
  const before = seen.length;
  await waitFor(() => seen.length > before + 1, 10000, 'more polls');
  assert.ok(seen.slice(before).every((a) => a === 'Bearer s3cret'));
  assert.equal(await page.locator('#auth').isVisible(), false);
  assert.ok(errors.every((e) => e.includes('401')), errors.join('\n'));
  await page.close();
});
