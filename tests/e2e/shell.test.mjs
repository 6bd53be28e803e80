// The app's window as a user meets it: size, minimum size, the splash page, quitting, and a
// broken configuration.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  dataDirOf, findWindow, geometry, makeBundle, near, pidAlive, pixels, rangeFree, reports, run, screenshot,
  removeTemps, sleep, startApp, stopApp, tempDir, testSidecar, waitFor, wayland, writeScript, xdotool, TITLE,
} from './lib.mjs';

afterEach(removeTemps);

// No sidecar in the bundle: the window stays on the splash page while the app waits, here with
// the shipped 90 s limit so that the starting look stays on screen for the whole test.
test('window opens at 1320 x 860 on the splash page and cannot be made smaller than 390 x 640', async () => {
  const app = startApp(makeBundle({ exe: '../varek' }));
  try {
    const wid = await findWindow(app.proc.pid);
    const g = await waitFor('the configured size', () => {
      const g = geometry(wid);
      return g.width === 1320 && g.height === 860 ? g : null;
    }, { timeout: 10000 });
    assert.equal(g.width, 1320);

    const hints = run('xprop', ['-id', wid, 'WM_NORMAL_HINTS']).stdout;
    assert.match(hints, /minimum size: 390 by 640/);

    // Look at it once it has painted: the grey background, and the ring's blue quarter.
    const dir = tempDir();
    let seen = null;
    await waitFor('the splash page on screen', () => {
      const shot = screenshot(wid, path.join(dir, 'splash.png'));
      const corner = pixels(shot, 5, 5, 1, 1)[0];
      const middle = pixels(shot, 460, 230, 400, 400);
      seen = { corner, blue: middle.some((p) => near(p, '#0A84C8', 30)) };
      return near(corner, '#F3F4F6') && seen.blue;
    }, { timeout: 15000, interval: 300 }).catch(() => {});
    assert.ok(seen && near(seen.corner, '#F3F4F6'), `background ${seen && seen.corner}`);
    assert.ok(seen.blue, 'the ring\'s blue quarter is visible');

    xdotool('windowsize', wid, '200', '200');
    await sleep(800);
    const small = geometry(wid);
    assert.ok(small.width >= 390 && small.height >= 640, `resized to ${small.width}x${small.height}`);
  } finally {
    await stopApp(app);
  }
});

// Whatever ends the app, the exit path runs once and stops the server the app launched.
const endings = [
  { name: 'Ctrl+Q', end: (app, wid) => { xdotool('windowfocus', '--sync', wid); xdotool('key', '--window', wid, 'ctrl+q'); } },
  { name: 'Ctrl+W closing the window', end: (app, wid) => { xdotool('windowfocus', '--sync', wid); xdotool('key', '--window', wid, 'ctrl+w'); } },
  { name: 'SIGTERM', end: (app) => app.proc.kill('SIGTERM') },
  { name: 'SIGINT', end: (app) => app.proc.kill('SIGINT') },
];
for (const e of endings) {
  test(`${e.name} ends the app through the exit path`, async (t) => {
    if (!(await rangeFree(t))) return;
    const results = path.join(tempDir(), 'results.txt');
    const script = writeScript("report({ marker: document.getElementById('marker').textContent });");
    const app = startApp(makeBundle({ sidecar: testSidecar }),
      { env: { VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results } });
    try {
      const shown = await waitFor('the workbench page', () => reports(results)[0]);
      const serverPid = Number(shown.marker.match(/(\d+)$/)[1]);
      const wid = await findWindow(app.proc.pid);
      e.end(app, wid);
      const { code } = await waitFor('exit', () => Promise.race([app.exited, sleep(200).then(() => null)]),
        { timeout: 10000 });
      assert.equal(code, 0);
      await waitFor('the launched server to be gone', () => !pidAlive(serverPid), { timeout: 5000 });
    } finally {
      await stopApp(app);
    }
  });
}

// Started several times: the early start's scan and the sandbox check run on threads of their
// own, and a process that ended under them used to abort now and then.
test('a broken compiled-in configuration exits with 101 before any window', async () => {
  const bundle = makeBundle({ exe: 'varek_broken_context' });
  for (let i = 0; i < 8; i++) {
    const app = startApp(bundle);
    const { code } = await app.exited;
    assert.equal(code, 101);
    assert.match(app.out.stderr, /configuration|context/);
  }
  const r = xdotool('search', '--name', TITLE);
  assert.equal(r.stdout.trim(), '', 'no window was shown');
});

test('a shell that cannot be built (no display) exits with 101 and says why', async () => {
  const app = startApp(makeBundle(), { env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  const { code } = await app.exited;
  assert.equal(code, 101);
  assert.match(app.out.stderr, /^启动桌面端失败: /m);
});

// A second launch with the same data directory hands over to the first and ends; it never
// attaches to the first one's server or starts one of its own. On Wayland (where no X11 tool can
// look at the focus) the hand-over with an activation token is checked, on X11 the focus too.
test('a second launch exits 0, starts no server, and the first window gets the focus', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const script = writeScript("report({ marker: document.getElementById('marker').textContent });");
  const bundle = makeBundle({ sidecar: testSidecar });
  const env = { VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results };
  const first = startApp(bundle, { env });
  let second = null;
  const idle = [];
  try {
    const shown = await waitFor('the workbench page', () => reports(results)[0]);
    const serverPid = Number(shown.marker.match(/(\d+)$/)[1]);
    const wid = wayland ? null : await findWindow(first.proc.pid);
    const log = path.join(dataDirOf(first.home), 'server.log');
    const logBefore = fs.readFileSync(log, 'utf8');
    // Without a window manager nothing has given the window the focus yet.
    if (!wayland) assert.notEqual(xdotool('getwindowfocus').stdout.trim(), wid);

    // Peers that connect to the instance socket and say nothing do not keep the launch waiting.
    const net = (await import('node:net')).default;
    for (let i = 0; i < 8; i++) {
      const s = net.connect(path.join(dataDirOf(first.home), 'instance.sock'));
      s.on('error', () => {});
      idle.push(s);
    }
    // Without a _TIME part, which would hold an X server time that this test cannot know.
    const startupId = 'varek-e2e-launch-1';
    const token = wayland ? { XDG_ACTIVATION_TOKEN: startupId } : { DESKTOP_STARTUP_ID: startupId };
    second = startApp(bundle, { home: first.home, env: { ...env, ...token } });
    const ended = await waitFor('the second launch to end',
      () => Promise.race([second.exited, sleep(50).then(() => null)]), { timeout: 3000, interval: 0 });
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.doesNotMatch(second.out.stderr, /没有回应/);

    if (!wayland) {
      await waitFor('the first window to have the focus', () => xdotool('getwindowfocus').stdout.trim() === wid,
        { timeout: 5000 });
      // The launch's startup id reached the first instance's display, which names it on its
      // leader window for the window manager.
      const leader = run('xprop', ['-id', wid, 'WM_CLIENT_LEADER']).stdout.match(/window id # (0x[0-9a-f]+)/)[1];
      assert.match(run('xprop', ['-id', leader, '_NET_STARTUP_ID']).stdout, new RegExp(`"${startupId}"`));
    }
    // One server, the first one's, and its log untouched by a second launch.
    assert.ok(pidAlive(serverPid));
    const servers = run('pgrep', ['-f', path.join(bundle.sidecarDir, 'launcher.mjs')]).stdout.trim().split('\n');
    assert.deepEqual(servers, [String(serverPid)]);
    assert.ok(fs.readFileSync(log, 'utf8').startsWith(logBefore));
    assert.equal(reports(results).length, 1, 'no second page was shown');
    assert.ok(pidAlive(first.proc.pid));
  } finally {
    idle.forEach((s) => s.destroy());
    if (second) await stopApp(second);
    await stopApp(first);
  }
});

test('a restart ends through the exit path and starts the app again', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const marker = path.join(tempDir(), 'restarted');
  const script = writeScript("report({ marker: document.getElementById('marker').textContent });");
  const bundle = makeBundle({ exe: 'varek_restart_once', sidecar: testSidecar });
  const app = startApp(bundle, {
    env: { VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results, VAREK_E2E_RESTART_MARKER: marker },
  });
  let again = null;
  try {
    const { code } = await app.exited;
    assert.equal(code, 0, 'the old process ends with 0');
    assert.ok(fs.existsSync(marker));
    // The new instance is the same executable; it launches its own server and shows it.
    again = await waitFor('the new instance', () => {
      const r = run('pgrep', ['-f', '-x', bundle.exePath]);
      return r.stdout.trim() ? Number(r.stdout.trim().split('\n')[0]) : null;
    }, { timeout: 10000 });
    assert.notEqual(again, app.proc.pid);
    const shown = await waitFor('the workbench of the new instance', () => reports(results).at(-1));
    const serverPid = Number(shown.marker.match(/(\d+)$/)[1]);
    assert.ok(pidAlive(serverPid));
    // The old process gave up its claim before starting the new one, which kept it: exactly
    // one instance, with its window.
    await findWindow(again);
    const instances = run('pgrep', ['-f', '-x', bundle.exePath]).stdout.trim().split('\n');
    assert.deepEqual(instances, [String(again)]);
    process.kill(again, 'SIGTERM');
    await waitFor('the new instance to end', () => !pidAlive(again), { timeout: 10000 });
    await waitFor('its server to be gone', () => !pidAlive(serverPid), { timeout: 5000 });
    again = null;
  } finally {
    if (again) process.kill(again, 'SIGKILL');
    await stopApp(app);
  }
});
