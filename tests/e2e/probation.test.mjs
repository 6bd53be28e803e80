// An update on probation, for real: an old and a new build made for a loopback feed, the new
// one released by scripts/release and, for the broken cases, repacked with one fault and signed
// again with minisign. The old app's workbench installs at once; the installing process then
// watches the new version start, and either commits (the old bundle goes) or swaps the old
// bundle back and starts it. Both builds have short compiled-in limits (server wait, backstop).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  atspi, buildDir, dataDirOf, findWindow, pidAlive, pixels, rangeFree, removeTemps, root, run, screenshot,
  sleep, startApp, stopApp, tempDir, waitFor,
  releaseBuilds, treeDigest,
} from './lib.mjs';

afterEach(removeTemps);

const FEED_PORT = 18998;  // outside the server range; the test runs in its own network namespace
const FEED = `http://127.0.0.1:${FEED_PORT}`;
const OLD = '1.0.0';
const NEW = '1.1.0';
const work = path.join(buildDir, 'e2e-probation');
const RECORD = 'update-probation.json';
const RESCUE = 'Varek (previous version).app';

// Both builds and the key are kept in the build folder, so a second run only rebuilds what changed;
// within one run they are made once.
let prepared = null;
function prepareBuilds() {
  if (!prepared) prepared = makeBuilds();
  return prepared;
}

function makeBuilds() {
  return releaseBuilds({
    work, feed: FEED, oldVersion: OLD, newVersion: NEW, notes: '修复了若干问题。\n',
    cmakeArgs: ['-DVAREK_TEST_SERVER_WAIT_LIMIT_MS=8000', '-DVAREK_TEST_PROBATION_BACKSTOP_MS=40000'],
  });
}

// The new release with one change, packed as scripts/release packs and signed with the same key.
function variant(builds, name, change) {
  const dir = tempDir('varek-variant-');
  const bundle = path.join(dir, 'Varek.app');
  fs.cpSync(builds.newApp, bundle, { recursive: true, verbatimSymlinks: true });
  change(bundle);
  const pkg = path.join(dir, `${name}.tar.gz`);
  let r = run('tar', ['-C', dir, '--owner=0', '--group=0', '--numeric-owner', '-czf', pkg, 'Varek.app']);
  assert.equal(r.code, 0, r.stderr);
  r = run('minisign', ['-S', '-s', builds.key, '-m', pkg, '-x', `${pkg}.minisig`, '-t', `version:${NEW}`]);
  assert.equal(r.code, 0, r.stderr);
  const feed = JSON.parse(fs.readFileSync(builds.feed, 'utf8'));
  for (const entry of Object.values(feed.platforms)) {
    entry.url = `${FEED}/${path.basename(pkg)}`;
    entry.signature = fs.readFileSync(`${pkg}.minisig`).toString('base64');
  }
  const feedFile = path.join(dir, 'latest.json');
  fs.writeFileSync(feedFile, JSON.stringify(feed));
  return { pkg, feed: feedFile };
}

// The server's request handler with `/` answered by `answer` (a statement on req and res).
function breakRoot(bundle, answer) {
  const launcher = path.join(bundle, 'Contents', 'Resources', 'sidecar', 'launcher.mjs');
  const text = fs.readFileSync(launcher, 'utf8');
  const at = "server.on('error'";
  assert.ok(text.includes(at), 'the launcher still makes its server as expected');
  fs.writeFileSync(launcher, text.replace(at, `{
  const handlers = server.listeners('request');
  server.removeAllListeners('request');
  server.on('request', (req, res) => {
    if (req.url === '/' || req.url === '/index.html') { ${answer} return; }
    for (const h of handlers) h.call(server, req, res);
  });
}
${at}`));
}

const faults = {
  // An executable for this machine that ends at once.
  exitsAtOnce: (b) => fs.copyFileSync('/bin/false', path.join(b, 'Contents', 'MacOS', 'varek')),
  // A workbench server that ends at once: the splash page shows the failure.
  serverExits: (b) => fs.writeFileSync(path.join(b, 'Contents', 'Resources', 'sidecar', 'launcher.mjs'),
    'process.exit(3);\n'),
  // A server that answers its health check but serves the workbench page as HTTP 500, or resets
  // the connection of that one request.
  page500: (b) => breakRoot(b, "res.writeHead(500, { 'Content-Type': 'text/plain' }); res.end('broken');"),
  resetRoot: (b) => breakRoot(b, 'req.socket.destroy();'),
  // A server that takes a few seconds to start, so the test can act before the verdict.
  slowServer: (b) => {
    const dir = path.join(b, 'Contents', 'Resources', 'sidecar');
    fs.renameSync(path.join(dir, 'launcher.mjs'), path.join(dir, 'launcher-real.mjs'));
    fs.writeFileSync(path.join(dir, 'launcher.mjs'),
      "await new Promise((r) => setTimeout(r, 4000));\nawait import('./launcher-real.mjs');\n");
  },
};

// The old build installed in a folder of its own. Its workbench, once shown, asks to install the
// offered update (the new version's bundle has no such script) and reports what the call
// answers; each report is a file in an authorized folder.
function installOld(oldApp) {
  const apps = tempDir('varek-apps-');
  const bundle = path.join(apps, 'Varek.app');
  fs.cpSync(oldApp, bundle, { recursive: true, verbatimSymlinks: true });
  const sink = fs.realpathSync(tempDir('varek-reports-'));
  const pub = path.join(bundle, 'Contents', 'Resources', 'sidecar', 'public');
  fs.writeFileSync(path.join(pub, 'drive.js'), `
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(sink)},
  name: 'report-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.json',
  data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
(async () => {
  await report({ step: 'shown' });
  await new Promise((r) => setTimeout(r, 300));
  try {
    const answer = await window.__VAREK__.invoke('install_app_update');
    await report({ step: 'install', answer });
  } catch (e) {
    await report({ step: 'install', error: String(e) });
  }
  try {
    await report({ step: 'check', answer: await window.__VAREK__.invoke('check_app_update') });
  } catch (e) {
    await report({ step: 'check', error: String(e) });
  }
})();
`);
  const index = path.join(pub, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('</head>', '<script src="/drive.js" defer></script>\n</head>'));
  const home = tempDir('varek-home-');
  fs.mkdirSync(dataDirOf(home), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(home), 'allowed-folders.json'), JSON.stringify([sink]));
  return { apps, bundle, home, sink, data: dataDirOf(home), exePath: path.join(bundle, 'Contents', 'MacOS', 'varek') };
}

function pageReports(sink) {
  return fs.readdirSync(sink).filter((n) => /^report-.*\.json$/.test(n)).sort()
    .map((n) => JSON.parse(fs.readFileSync(path.join(sink, n), 'utf8')));
}

// The feed and the package, counting the package's downloads.
async function feedServer({ pkg, feed }) {
  const served = { downloads: 0 };
  const bytes = fs.readFileSync(pkg);
  const server = http.createServer((req, res) => {
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(fs.readFileSync(feed));
    }
    if (req.url === `/${path.basename(pkg)}`) {
      served.downloads++;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      return res.end(bytes);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(FEED_PORT, '127.0.0.1', resolve);
  });
  served.close = () => new Promise((r) => server.close(r));
  return served;
}

const pidsOf = (exe) => run('pgrep', ['-f', '-x', exe]).stdout.split('\n').filter(Boolean).map(Number);
// Workbench servers started from anything in the test's folder of apps.
const serversOf = (apps) => run('pgrep', ['-f', `${apps}/.*launcher`]).stdout.split('\n').filter(Boolean).map(Number);

// The engine's helper processes start once the shell's run loop runs (and handles SIGTERM):
// children of `pid` besides its workbench server.
const shellRunning = (pid) => waitFor(`the run loop of ${pid}`, () =>
  run('ps', ['-o', 'cmd=', '--ppid', String(pid)]).stdout.split('\n').some((c) => c && !c.includes('launcher')),
{ timeout: 30000 });

async function endInstances(installed) {
  for (const pid of pidsOf(installed.exePath)) process.kill(pid, 'SIGTERM');
  await waitFor('the instances to end', () => pidsOf(installed.exePath).length === 0, { timeout: 15000 }).catch(() => {
    for (const pid of pidsOf(installed.exePath)) process.kill(pid, 'SIGKILL');
  });
  for (const pid of serversOf(installed.apps)) process.kill(pid, 'SIGKILL');
}

async function healthyVersion() {
  return waitFor('a workbench server to answer', async () => {
    for (let port = 18787; port < 18797; port++) {
      try {
        const j = await (await fetch(`http://127.0.0.1:${port}/api/health`)).json();
        if (j.version) return j.version;
      } catch {}
    }
    return null;
  }, { timeout: 60000, interval: 300 });
}

const record = (installed) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(installed.data, RECORD), 'utf8'));
  } catch {
    return null;
  }
};

// One update from the old app: its workbench installs, and the process it started runs from the
// installed path. The old process stays as the watcher.
async function startUpdate(builds, release) {
  const installed = installOld(builds.oldApp);
  const before = treeDigest(installed.bundle);
  const served = await feedServer(release);
  const app = startApp(installed, { home: installed.home });
  await waitFor('the old workbench', () => pageReports(installed.sink).find((r) => r.step === 'shown'), { timeout: 60000 });
  const wid = await findWindow(app.proc.pid);
  const shot = tempDir('varek-shot-');
  // The top of the window without any bar, to tell a bar from the page later.
  const top = (w) => pixels(screenshot(w, path.join(shot, 'top.png')), 0, 0, 600, 36);
  const plainTop = top(wid);
  const started = () => waitFor('the new process', () => pidsOf(installed.exePath).find((p) => p !== app.proc.pid), { timeout: 60000 });
  return { installed, before, served, app, top, plainTop, started };
}

const REFUSED = `下载或校验更新包失败：${NEW} 在本机未能正常启动，已恢复到 ${OLD}`;

// The bar closes through its close control, pressed through the accessibility bus: the top of
// the window no longer shows it.
async function closeBar(u, pid, wid) {
  const withBar = JSON.stringify(u.top(wid));
  await atspi('press', pid, '关闭');
  await waitFor('the bar to close', () => JSON.stringify(u.top(wid)) !== withBar, { timeout: 10000, interval: 200 });
}

// What every undone release leaves: the old bundle byte for byte at the installed name and
// nothing beside it, the old version running with its bar (closable), the second install
// refused without a download, the check not offering the release, the mark in the record.
async function assertUndone(u) {
  assert.deepEqual(treeDigest(u.installed.bundle), u.before);
  assert.deepEqual(fs.readdirSync(u.installed.apps), ['Varek.app'], 'nothing else beside the bundle');
  const restored = await waitFor('the restored version', () => pidsOf(u.installed.exePath)[0], { timeout: 30000 });
  assert.equal(await healthyVersion(), OLD);
  const refusal = await waitFor('the second install', () => pageReports(u.installed.sink).find((r) => r.step === 'install'), { timeout: 60000 });
  assert.equal(refusal.error, REFUSED);
  assert.equal(u.served.downloads, 1);
  const checked = await waitFor('the check', () => pageReports(u.installed.sink).find((r) => r.step === 'check'), { timeout: 60000 });
  assert.equal(checked.answer?.available, false, JSON.stringify(checked));
  await waitFor('the mark', () => record(u.installed)?.state === 'failed', { timeout: 30000 });
  const wid = await findWindow(restored);
  await waitFor('the bar', () => JSON.stringify(u.top(wid)) !== JSON.stringify(u.plainTop), { timeout: 10000, interval: 200 });
  await closeBar(u, restored, wid);
  // No server of the failed version is left: only the restored one's.
  assert.equal(serversOf(u.installed.apps).length, 1, run('ps', ['-ef']).stdout);
}

// The broken releases, as a table. The page rows need the window's verdict on the main
// document (its HTTP status, a failed load), which this branch does not have yet.
const broken = [
  { name: 'an executable that exits at once', fault: 'exitsAtOnce' },
  { name: 'a server that exits at once', fault: 'serverExits' },
  { name: 'a workbench page answered with HTTP 500', fault: 'page500' },
  { name: 'a connection reset on the workbench page', fault: 'resetRoot' },
];

for (const c of broken) {
  test(`a release with ${c.name} is undone and not installed again`, { timeout: 1800000 }, async (t) => {
    if (!(await rangeFree(t))) return;
    const builds = prepareBuilds();
    const u = await startUpdate(builds, variant(builds, c.fault, faults[c.fault]));
    try {
      const { code } = await waitFor('the watcher to end', () => Promise.race([u.app.exited, new Promise((r) => setTimeout(() => r(null), 200))]), { timeout: 90000 });
      assert.equal(code, 0, u.app.out.stderr);
      assert.match(u.app.out.stderr, new RegExp(`Varek ${NEW.replace(/\./g, '\\.')} 未能正常启动`));
      await assertUndone(u);
    } finally {
      await stopApp(u.app);
      await endInstances(u.installed);
      await u.served.close();
      fs.rmSync(u.installed.apps, { recursive: true, force: true });
    }
  });
}

// A power loss during the probation of a release whose server exits at once: every process is
// killed a moment after the swap, then the user starts the app from the installed name or the
// rescue copy. Either way exactly one bundle is left, at the installed name, at the old
// version; the release is marked whenever its failure had been recorded.
const powerLosses = [
  { after: 300, from: 'installed' },
  { after: 2500, from: 'installed' },
  { after: 300, from: 'rescue' },
  { after: 2500, from: 'rescue' },
];

for (const c of powerLosses) {
  test(`a power loss ${c.after} ms into probation, then a start from the ${c.from} name, ends at the old version`, { timeout: 1800000 }, async (t) => {
    if (!(await rangeFree(t))) return;
    const builds = prepareBuilds();
    const u = await startUpdate(builds, variant(builds, 'serverExits', faults.serverExits));
    let again = null;
    try {
      await waitFor('the swap', () => fs.existsSync(path.join(u.installed.apps, RESCUE)), { timeout: 60000, interval: 20 });
      await sleep(c.after);
      // The power goes: every process of the app, its watcher and its servers at once.
      for (const pid of [u.app.proc.pid, ...pidsOf(u.installed.exePath), ...serversOf(u.installed.apps)]) {
        try { process.kill(pid, 'SIGKILL'); } catch {}
      }
      await u.app.exited;
      await waitFor('every process to end', () => pidsOf(u.installed.exePath).length === 0 && serversOf(u.installed.apps).length === 0, { timeout: 15000 });
      const left = record(u.installed);
      // The watcher may have swapped back already; then nothing is on probation any more.
      const open = left && left.state === 'pending';
      const exePath = c.from === 'rescue' && fs.existsSync(path.join(u.installed.apps, RESCUE))
        ? path.join(u.installed.apps, RESCUE, 'Contents', 'MacOS', 'varek') : u.installed.exePath;
      again = startApp({ ...u.installed, exePath }, { home: u.installed.home });
      await waitFor('the old workbench again', async () => (await healthyVersion()) === OLD, { timeout: 120000 });
      await waitFor('one bundle', () => fs.readdirSync(u.installed.apps).length === 1, { timeout: 30000 });
      assert.deepEqual(fs.readdirSync(u.installed.apps), ['Varek.app'], 'exactly one bundle, at the installed name');
      assert.deepEqual(treeDigest(u.installed.bundle), u.before, 'the old version, byte for byte');
      // From the installed name the broken release judges itself and fails: always marked. From
      // the rescue copy it is marked only when its failure had been recorded before the power went.
      const marked = c.from === 'installed' || !open || left.failedVerdict === true;
      if (marked) await waitFor('the mark', () => record(u.installed)?.state === 'failed', { timeout: 30000 });
      else assert.equal(record(u.installed), null, 'cut off before a verdict: the release stays offered');
      assert.ok(!fs.existsSync(path.join(u.installed.data, 'update-probation.sock')), 'no stale report socket');
    } finally {
      if (again) await stopApp(again);
      await stopApp(u.app);
      await endInstances(u.installed);
      await u.served.close();
      fs.rmSync(u.installed.apps, { recursive: true, force: true });
    }
  });
}

// A record naming a folder of the user's as the old bundle is not believed: the start that
// shows the workbench removes the record and nothing else.
test('a forged probation record changes nothing', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const builds = prepareBuilds();
  const installed = installOld(builds.oldApp);
  const mine = tempDir('varek-case-files-');
  fs.writeFileSync(path.join(mine, 'brief.txt'), 'keep me');
  fs.writeFileSync(path.join(installed.data, RECORD), JSON.stringify({
    state: 'pending', newVersion: OLD, oldVersion: '0.9.0', installed: installed.bundle, oldBundle: mine,
    deadline: 0, byAdmin: false,
  }));
  const app = startApp(installed, { home: installed.home });
  try {
    await waitFor('the workbench', () => pageReports(installed.sink).find((r) => r.step === 'shown'), { timeout: 60000 });
    await waitFor('the record to go', () => !fs.existsSync(path.join(installed.data, RECORD)), { timeout: 30000 });
    assert.equal(fs.readFileSync(path.join(mine, 'brief.txt'), 'utf8'), 'keep me');
    assert.deepEqual(fs.readdirSync(installed.apps), ['Varek.app']);
    assert.match(app.out.stderr, /忽略并删除了更新的试用记录/);
  } finally {
    await stopApp(app);
    await endInstances(installed);
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

// A folder of the user's bind-mounted inside a stale installation folder survives the clean-up
// at start; the stale folder's own files go.
test('a bind mount inside a stale installation folder survives its clean-up', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const builds = prepareBuilds();
  const installed = installOld(builds.oldApp);
  const stale = path.join(installed.apps, '.Varek.app.new-AbC123');
  fs.mkdirSync(path.join(stale, 'Contents', 'mounted'), { recursive: true });
  fs.writeFileSync(path.join(stale, 'Contents', 'own.txt'), 'x');
  const mine = tempDir('varek-case-files-');
  fs.writeFileSync(path.join(mine, 'brief.txt'), 'keep me');
  const mount = run('mount', ['--bind', mine, path.join(stale, 'Contents', 'mounted')]);
  if (mount.code !== 0) {
    t.skip(`cannot make a bind mount here: ${mount.stderr.trim()}`);
    return;
  }
  const app = startApp(installed, { home: installed.home });
  try {
    await waitFor('the workbench', () => pageReports(installed.sink).find((r) => r.step === 'shown'), { timeout: 60000 });
    await waitFor('the clean-up', () => !fs.existsSync(path.join(stale, 'Contents', 'own.txt')), { timeout: 30000 });
    assert.equal(fs.readFileSync(path.join(mine, 'brief.txt'), 'utf8'), 'keep me');
  } finally {
    run('umount', ['-l', path.join(stale, 'Contents', 'mounted')]);
    await stopApp(app);
    await endInstances(installed);
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

// The healthy cases, as a table: what the test does while the new version starts, and what is
// left once it has shown its workbench. Every one ends committed: the new version installed,
// nothing beside it, no record.
const healthy = [
  { name: 'a good release commits', release: null, act: async () => {} },
  {
    name: 'a quit before health keeps the probation; the next start commits', release: 'slowServer',
    act: async (u, pid) => {
      // Quit once its run loop runs (a process killed before it runs at all has failed).
      await shellRunning(pid);
      process.kill(pid, 'SIGTERM');
      const { code } = await u.app.exited;
      assert.equal(code, 0);
      assert.equal(record(u.installed).state, 'pending', `the record stays: ${u.app.out.stderr}`);
      assert.ok(fs.existsSync(path.join(u.installed.apps, RESCUE)), 'the old bundle stays');
      await waitFor('the quit version to end', () => !pidAlive(pid), { timeout: 15000 });
      u.again = startApp(u.installed, { home: u.installed.home });
    },
  },
  {
    name: 'a second launch during probation leaves it to the running one', release: 'slowServer',
    act: async (u) => {
      const second = startApp(u.installed, { home: u.installed.home });
      const { code } = await second.exited;
      assert.equal(code, 0, 'the second launch ends as a second launch does');
      assert.ok(pidAlive(u.app.proc.pid), 'the watcher goes on');
    },
  },
  {
    name: 'a killed watcher leaves the new version running; it commits at its healthy start', release: 'slowServer',
    act: async (u) => {
      u.app.proc.kill('SIGKILL');
      await u.app.exited;
    },
  },
];

for (const c of healthy) {
  test(c.name, { timeout: 1800000 }, async (t) => {
    if (!(await rangeFree(t))) return;
    const builds = prepareBuilds();
    const release = c.release ? variant(builds, c.release, faults[c.release]) : { pkg: builds.pkg, feed: builds.feed };
    const u = await startUpdate(builds, release);
    try {
      const pid = await u.started();
      assert.equal(record(u.installed).state, 'pending');
      await c.act(u, pid);
      assert.equal(await healthyVersion(), NEW);
      await waitFor('the commit', () => !fs.existsSync(path.join(u.installed.data, RECORD)), { timeout: 30000 });
      assert.deepEqual(fs.readdirSync(u.installed.apps), ['Varek.app'], 'nothing left beside the bundle');
      const plist = fs.readFileSync(path.join(u.installed.bundle, 'Contents', 'Info.plist'), 'utf8');
      assert.match(plist, new RegExp(`<string>${NEW.replace(/\./g, '\\.')}</string>`));
      if (pidAlive(u.app.proc.pid)) {
        const { code } = await u.app.exited;
        assert.equal(code, 0, 'the watcher ends after the commit');
      }
    } finally {
      await stopApp(u.app);
      if (u.again) await stopApp(u.again);
      await endInstances(u.installed);
      await u.served.close();
      fs.rmSync(u.installed.apps, { recursive: true, force: true });
    }
  });
}
