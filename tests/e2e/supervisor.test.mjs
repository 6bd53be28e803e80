// The app finds or launches the workbench server, shows it, reports failures on the splash
// page, and at exit stops only the server it launched.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  dataDirOf, findWindow, makeBundle, pageText, pidAlive, pixels, portFree, rangeFree, reports, screenshot, silentListener,
  removeTemps, sleep, startApp, stopApp, tempDir, testSidecar, waitFor, xdotool,
} from './lib.mjs';

afterEach(removeTemps);

function script(body) {
  const file = path.join(tempDir(), 'script.js');
  fs.writeFileSync(file, body);
  return file;
}

// Made afresh in each test: every test's folders are removed after it.
const reportMarker = () => script(`report({ marker: document.getElementById('marker').textContent, origin: location.origin });`);

test('no server running: launched, shown, and killed at exit', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ sidecar: testSidecar }),
    { env: { VAREK_E2E_SCRIPT: reportMarker(), VAREK_E2E_RESULTS: results } });
  try {
    const shown = await waitFor('the workbench page', () => reports(results)[0]);
    assert.equal(shown.origin, 'http://127.0.0.1:18787');
    const serverPid = Number(shown.marker.match(/(\d+)$/)[1]);
    assert.ok(pidAlive(serverPid));
    const log = fs.readFileSync(path.join(dataDirOf(app.home), 'server.log'), 'utf8');
    assert.match(log, /GET \/api\/health/);
    app.proc.kill('SIGTERM');
    await app.exited;
    await waitFor('the launched server to be gone', () => !pidAlive(serverPid), { timeout: 5000 });
  } finally {
    await stopApp(app);
  }
});

test('a server already on 18790 behind silent listeners: attached, shown, left running', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const listeners = [await silentListener(18787), await silentListener(18788), await silentListener(18789)];
  const server = spawn('node', [path.join(testSidecar, 'launcher.mjs')], {
    env: { ...process.env, PORT: '18790', VAREK_E2E_SCRIPT: reportMarker(), VAREK_E2E_RESULTS: results },
    stdio: 'ignore',
  });
  let app;
  try {
    await waitFor('the outside server', async () => !(await portFree(18790)));
    app = startApp(makeBundle({ sidecar: testSidecar }));
    const shown = await waitFor('the workbench page', () => reports(results)[0], { timeout: 40000 });
    assert.equal(shown.origin, 'http://127.0.0.1:18790');
    assert.equal(Number(shown.marker.match(/(\d+)$/)[1]), server.pid);
    app.proc.kill('SIGTERM');
    await app.exited;
    await sleep(500);
    assert.ok(pidAlive(server.pid), 'the attached server keeps running');
    assert.ok(!fs.existsSync(path.join(dataDirOf(app.home), 'server.log')), 'nothing was launched');
  } finally {
    if (app) await stopApp(app);
    server.kill('SIGKILL');
    listeners.forEach((l) => l.close());
  }
});

// Listeners that never give a healthy answer each hold a probe to its limit (here its 10 s
// whole-answer limit, as they trickle bytes); the window must not wait for them.
test('three listeners that never answer: the window is up while their probes still wait, then the server launches above them', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const listeners = [];
  for (const port of [18787, 18788, 18789]) listeners.push(await silentListener(port, { trickle: 500 }));
  let app;
  try {
    app = startApp(makeBundle({ sidecar: testSidecar }),
      { env: { VAREK_E2E_SCRIPT: reportMarker(), VAREK_E2E_RESULTS: results } });
    await findWindow(app.proc.pid, { interval: 20 });
    const given = listeners.map((l) => l.counts.closedByPeer);
    assert.deepEqual(given, [0, 0, 0], 'no probe had given up yet when the window appeared');
    const shown = await waitFor('the workbench page', () => reports(results)[0], { timeout: 40000 });
    assert.equal(shown.origin, 'http://127.0.0.1:18790');
    assert.deepEqual(listeners.map((l) => l.counts.accepted), [1, 1, 1], 'each taken port probed once');
  } finally {
    if (app) await stopApp(app);
    listeners.forEach((l) => l.close());
  }
});

// The bar above the page: what a user sees when the server the app launched dies, and its
// button, pressed from the keyboard, which brings a server back on the same port without
// reloading the page.
test('a killed server: a bar above the page, and its button restarts the server on the same port', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ sidecar: testSidecar }),
    { env: { VAREK_E2E_SCRIPT: reportMarker(), VAREK_E2E_RESULTS: results } });
  try {
    const shown = await waitFor('the workbench page', () => reports(results)[0]);
    const serverPid = Number(shown.marker.match(/(\d+)$/)[1]);
    const wid = await findWindow(app.proc.pid);
    const dir = tempDir();
    const top = () => pixels(screenshot(wid, path.join(dir, 'top.png')), 0, 0, 400, 40);
    const before = top();

    const logFile = path.join(dataDirOf(app.home), 'server.log');
    const crashedLog = fs.readFileSync(logFile, 'utf8');
    assert.match(crashedLog, /listening on 18787/);
    process.kill(serverPid, 'SIGKILL');
    await waitFor('the bar', () => JSON.stringify(top()) !== JSON.stringify(before), { timeout: 10000, interval: 200 });

    xdotool('windowfocus', '--sync', wid);
    xdotool('key', '--clearmodifiers', 'Return');
    const again = await waitFor('a new server on the same port', async () => {
      const r = await fetch('http://127.0.0.1:18787/api/health').catch(() => null);
      const body = r && r.ok ? await r.json() : null;
      return body && body.pid !== serverPid ? body.pid : null;
    }, { timeout: 20000, interval: 200 });
    await waitFor('the bar to go', () => JSON.stringify(top()) === JSON.stringify(before), { timeout: 10000, interval: 200 });
    assert.equal(reports(results).length, 1, 'the page was not reloaded');
    // The crashed server's log is kept beside the new one's.
    assert.ok(fs.readFileSync(`${logFile}.1`, 'utf8').startsWith(crashedLog), 'server.log.1');
    assert.match(fs.readFileSync(logFile, 'utf8'), /^listening on 18787/);
    app.proc.kill('SIGTERM');
    await app.exited;
    await waitFor('the restarted server to be gone too', () => !pidAlive(again), { timeout: 5000 });
  } finally {
    await stopApp(app);
  }
});

// A server that dies at once is told at once, with the log's last lines, long before the 90 s
// wait of this build; "重试", pressed from the keyboard, launches it again.
test('a server that exits at once: its cause and log lines at once, and 重试 starts it again', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const bundle = makeBundle({
    exe: 'varek_e2e_shipped_wait', sidecar: testSidecar,
    node: '#!/bin/sh\necho "starting"\necho "node: bad option: --frobnicate" >&2\nexit 9\n',
  });
  const began = Date.now();
  const app = startApp(bundle, { env: { VAREK_E2E_SCRIPT: reportMarker(), VAREK_E2E_RESULTS: results } });
  try {
    const wid = await findWindow(app.proc.pid);
    const text = await waitFor('the failure message', async () => {
      const s = await pageText(wid);
      return s.includes('本机服务启动后立即退出') ? s : null;
    }, { timeout: 30000, interval: 300 });
    const shownAfter = Date.now() - began;
    assert.ok(shownAfter < 30000, `shown after ${shownAfter} ms, long before the 90 s wait`);
    assert.match(text, /本机服务启动后立即退出（退出码 9）/);
    // The log's lines, each on a line of its own, then where the log is.
    assert.match(text, /starting\s*\n\s*node: bad option: --frobnicate/);
    assert.ok(text.includes(`日志：${path.join(dataDirOf(app.home), 'server.log')}`), text);
    assert.match(text, /重试/);

    // The cause is mended (node from PATH runs the launcher now), and the button pressed.
    fs.rmSync(path.join(bundle.sidecarDir, 'node'));
    xdotool('windowfocus', '--sync', wid);
    xdotool('key', '--clearmodifiers', 'Tab');
    xdotool('key', '--clearmodifiers', 'Return');
    const shown = await waitFor('the workbench page', () => reports(results)[0], { timeout: 30000 });
    assert.equal(shown.origin, 'http://127.0.0.1:18787');
  } finally {
    await stopApp(app);
  }
});

const splashCases = [
  {
    name: 'no node anywhere: the launch error and what to install',
    bundle: () => makeBundle({ sidecar: testSidecar }),
    env: { PATH: '/nonexistent' },
    expect: (home, text) => assert.match(text, /无法启动本机服务：No such file or directory \(os error 2\)。找不到 node：请安装 Node\.js/),
  },
  {
    // Without HOME the early start stands aside, so start launches and waits itself.
    name: 'a server that never answers: the log path after the limit',
    bundle: () => makeBundle({ sidecar: testSidecar }),
    env: () => ({ VAREK_E2E_NEVER_HEALTHY: '1', HOME: undefined, XDG_DATA_HOME: tempDir('varek-xdg-') }),
    expect: (home, text, env) => {
      const log = path.join(env.XDG_DATA_HOME, 'com.norrowfeld.varek.workbench', 'server.log');
      assert.ok(text.replace(/\s+/g, '').includes(`等待超过90秒。日志：${log}`), `${JSON.stringify(text)} lacks ${log}`);
    },
  },
  {
    // The early start launched it, so the wait is the attach wait, which names the port.
    name: 'an early-launched server that never answers: the port after the limit',
    bundle: () => makeBundle({ sidecar: testSidecar }),
    env: { VAREK_E2E_NEVER_HEALTHY: '1' },
    expect: (home, text) => assert.match(text, /等待本机服务超过 90 秒（端口 18787）/),
  },
  {
    // The server answers its health probe, but its page is an error: that is no workbench.
    name: 'a workbench page that answers HTTP 500: its status',
    bundle: () => makeBundle({ sidecar: testSidecar }),
    env: { VAREK_E2E_ROOT_FAULT: '500' },
    expect: (home, text) => assert.match(text, /本机服务的页面没有打开（HTTP 500）/),
  },
  {
    name: 'a workbench page whose connection is reset: the engine\'s text',
    bundle: () => makeBundle({ sidecar: testSidecar }),
    env: { VAREK_E2E_ROOT_FAULT: 'reset' },
    expect: (home, text) => assert.match(text, /本机服务的页面没有打开（[^）]*reset[^）]*）/i),
  },
  {
    name: 'no launcher in the bundle: the attach-wait message for 18787',
    bundle: () => makeBundle(),
    env: {},
    expect: (home, text) => assert.match(text, /等待本机服务超过 90 秒（端口 18787）/),
  },
];

for (const c of splashCases) {
  test(`splash shows why the server did not start: ${c.name}`, async (t) => {
    if (!(await rangeFree(t))) return;
    const env = typeof c.env === 'function' ? c.env() : c.env;
    const app = startApp(c.bundle(), { env });
    try {
      const wid = await findWindow(app.proc.pid);
      const text = await waitFor('the failure message', async () => {
        const s = await pageText(wid);
        return s.includes('本机服务没有启动成功') ? s : null;
      }, { timeout: 30000, interval: 1000 });
      c.expect(app.home, text, env);
    } finally {
      await stopApp(app);
    }
  });
}
