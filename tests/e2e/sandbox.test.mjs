// The engine's sandbox in the built app: every web process (the splash page's and the
// workbench's) in namespaces of its own that show neither the user's keys nor a case folder; a
// web process that dies replaced; and where the sandbox cannot run, a start that says so.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  findWindow, makeBundle, pageText, pidAlive, rangeFree, removeTemps, reports, sleep, startApp,
  stopApp, tempDir, testSidecar, waitFor, writeScript, xdotool,
} from './lib.mjs';

afterEach(removeTemps);

const ns = (pid, kind) => { try { return fs.readlinkSync(`/proc/${pid}/ns/${kind}`); } catch { return null; } };

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// The app's web processes (under the sandbox they are grandchildren, below bubblewrap).
function webProcesses(appPid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let comm = '';
    try { comm = fs.readFileSync(`/proc/${name}/comm`, 'utf8').trim(); } catch { continue; }
    if (comm !== 'WebKitWebProces') continue;
    for (let p = Number(name), i = 0; p > 1 && i < 10; p = parentOf(p), i++)
      if (p === appPid) { out.push(Number(name)); break; }
  }
  return out;
}

// A home with a private key in it, and a case folder with a document.
function userFiles() {
  const home = tempDir('varek-home-');
  fs.mkdirSync(path.join(home, '.ssh'));
  const key = path.join(home, '.ssh', 'id_ed25519');
  fs.writeFileSync(key, '-----BEGIN OPENSSH PRIVATE KEY-----\n');
  const caseFile = path.join(fs.realpathSync(tempDir('varek-case-')), '证据.pdf');
  fs.writeFileSync(caseFile, '%PDF-1.7\n');
  return { home, key, caseFile };
}

function assertContained(app, files) {
  const pids = webProcesses(app.proc.pid);
  assert.ok(pids.length > 0, 'a web process is running');
  for (const pid of pids) {
    assert.notEqual(ns(pid, 'pid'), ns(app.proc.pid, 'pid'), `web process ${pid}: PID namespace`);
    assert.notEqual(ns(pid, 'mnt'), ns(app.proc.pid, 'mnt'), `web process ${pid}: mount namespace`);
    for (const file of [files.key, files.caseFile]) {
      assert.ok(fs.existsSync(file));
      assert.ok(!fs.existsSync(`/proc/${pid}/root${file}`), `web process ${pid} sees ${file}`);
    }
  }
  const loaded = pids.filter((pid) => fs.readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libvarek_web_extension'));
  assert.ok(loaded.length > 0, 'the extension is loaded in the sandbox');
  return pids;
}

// Skips when this machine cannot run the engine's sandbox (the app then says so itself).
function sandboxRuns(t, app) {
  if (app.out.stderr.includes('网页内容未在隔离环境中运行')) {
    t.skip(`the sandbox cannot run here: ${app.out.stderr.trim()}`);
    return false;
  }
  return true;
}

const versionScript = () => writeScript(
  "window.__VAREK__.invoke('app.version').then((v) => report({ version: v }), (e) => report({ error: String(e) }));");

test('the workbench\'s web process is contained and its calls work; killed, it comes back, twice, the bar', async (t) => {
  if (!(await rangeFree(t))) return;
  const files = userFiles();
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ sidecar: testSidecar }),
    { home: files.home, env: { VAREK_E2E_SCRIPT: versionScript(), VAREK_E2E_RESULTS: results } });
  try {
    assert.deepEqual(await waitFor('the workbench page', () => reports(results)[0]), { version: '0.62.0' });
    if (!sandboxRuns(t, app)) return;
    const [first] = assertContained(app, files);

    process.kill(first, 'SIGKILL');
    assert.deepEqual(await waitFor('the workbench again', () => reports(results)[1]), { version: '0.62.0' });
    const [second] = assertContained(app, files);
    assert.notEqual(second, first);

    // Again within 30 s: the page is not loaded in a loop; the bar's button loads it.
    process.kill(second, 'SIGKILL');
    await sleep(2000);
    assert.equal(reports(results).length, 2);
    const wid = await findWindow(app.proc.pid);
    xdotool('windowfocus', '--sync', wid);
    xdotool('key', '--window', wid, 'Return');
    assert.deepEqual(await waitFor('the workbench after the button', () => reports(results)[2]), { version: '0.62.0' });
    assert.match(app.out.stderr, /the web process of window main ended \(crash\)/);
  } finally {
    await stopApp(app);
  }
});

test('the splash page\'s web process is contained; killed during a failure, it shows the failure again', async (t) => {
  if (!(await rangeFree(t))) return;
  const files = userFiles();
  // No launcher and no server: the wait for port 18787 runs out.
  const app = startApp(makeBundle(), { home: files.home });
  try {
    const wid = await findWindow(app.proc.pid);
    const failed = await waitFor('the failure', async () => {
      const text = await pageText(wid);
      return text.includes('本机服务没有启动成功') && text;
    }, { timeout: 20000, interval: 500 });
    if (!sandboxRuns(t, app)) return;
    const [splash] = assertContained(app, files);
    process.kill(splash, 'SIGKILL');
    await waitFor('a new web process', () => webProcesses(app.proc.pid).some((p) => p !== splash));
    const again = await waitFor('the failure again', async () => {
      const text = await pageText(wid);
      return text.includes('本机服务没有启动成功') && text;
    }, { timeout: 10000, interval: 300 });
    assert.equal(again, failed);
    assertContained(app, files);
  } finally {
    await stopApp(app);
  }
});

test('where bubblewrap cannot run, the app starts without the sandbox and says why', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ sidecar: testSidecar }), {
    env: { VAREK_E2E_SCRIPT: versionScript(), VAREK_E2E_RESULTS: results, VAREK_E2E_BWRAP: '/bin/false' },
  });
  try {
    assert.deepEqual(await waitFor('the workbench page', () => reports(results)[0]), { version: '0.62.0' });
    assert.match(app.out.stderr, /网页内容未在隔离环境中运行：\/bin\/false 无法建立隔离环境：退出码 1/);
    for (const pid of webProcesses(app.proc.pid)) assert.equal(ns(pid, 'pid'), ns(app.proc.pid, 'pid'));
  } finally {
    await stopApp(app);
  }
});

test('a build that requires the sandbox starts no web content where it cannot run, and exits non-zero', async (t) => {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ exe: 'varek_e2e_require_sandbox', sidecar: testSidecar }), {
    env: { VAREK_E2E_SCRIPT: versionScript(), VAREK_E2E_RESULTS: results, VAREK_E2E_BWRAP: '/bin/false' },
  });
  try {
    const wid = await findWindow(app.proc.pid);
    await waitFor('the reason on stderr', () => app.out.stderr.includes('不能建立隔离环境：/bin/false'));
    await sleep(1500);
    assert.deepEqual(webProcesses(app.proc.pid), []);
    assert.deepEqual(reports(results), []);
    xdotool('windowfocus', '--sync', wid);
    xdotool('key', '--window', wid, 'ctrl+w');
    const { code } = await waitFor('exit', () => Promise.race([app.exited, sleep(200).then(() => null)]),
      { timeout: 10000 });
    assert.equal(code, 101);
    assert.ok(!pidAlive(app.proc.pid));
  } finally {
    await stopApp(app);
  }
});
