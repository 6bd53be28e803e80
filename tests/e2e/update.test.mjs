// Updating for real: an old and a new build of the app made for a loopback feed, the new one
// packed and signed by scripts/release; the user presses the update button in the old app's
// window, the progress bar's events reach the page, and the app restarts into the new version.
// A tampered package leaves the installed bundle as it was and shows the failure on the page.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import {
  buildDir, findWindow, pageScript, pidAlive, rangeFree, reports, root, run, startApp, stopApp,
  tempDir, testSidecar, waitFor, xdotool,
} from './lib.mjs';

const FEED_PORT = 18999;  // outside the server range; the test runs in its own network namespace
const FEED = `http://127.0.0.1:${FEED_PORT}`;
const OLD = '1.0.0';
const NEW = '1.1.0';
const work = path.join(buildDir, 'e2e-update');

// Both builds and the key are kept in the build folder, so a second run only rebuilds what changed.
function prepareBuilds() {
  fs.mkdirSync(work, { recursive: true });
  const key = path.join(work, 'key');
  if (!fs.existsSync(`${key}.sec`)) {
    const r = run('minisign', ['-G', '-W', '-p', `${key}.pub`, '-s', `${key}.sec`]);
    assert.equal(r.code, 0, r.stderr);
  }
  const pubkey = fs.readFileSync(`${key}.pub`).toString('base64');
  const cmakeArgs = [
    `-DVAREK_UPDATER_ENDPOINT=${FEED}/latest.json`, `-DVAREK_UPDATER_PUBKEY=${pubkey}`,
    '-DVAREK_UPDATER_INSECURE_TRANSPORT=ON', '-DVAREK_BUILD_TESTS=OFF', '-DVAREK_BUILD_BENCH=OFF',
  ].join(' ');
  const old = run(path.join(root, 'scripts', 'build'), ['varek_bundle'], {
    env: { ...process.env, VAREK_BUILD_DIR: path.join(work, 'old'),
      VAREK_CMAKE_ARGS: `${cmakeArgs} -DVAREK_VERSION=${OLD}` },
  });
  assert.equal(old.code, 0, old.stdout + old.stderr);
  const notes = path.join(work, 'notes.txt');
  fs.writeFileSync(notes, '修复了若干问题。\n');
  const rel = run(path.join(root, 'scripts', 'release'),
    [NEW, '--notes', notes, '--url', `${FEED}/Varek-${NEW}.app.tar.gz`], {
      env: { ...process.env, VAREK_BUILD_DIR: path.join(work, 'new'), VAREK_CMAKE_ARGS: cmakeArgs,
        VAREK_RELEASE_KEY: `${key}.sec` },
    });
  assert.equal(rel.code, 0, rel.stdout + rel.stderr);
  const [pkg, , feed] = rel.stdout.trim().split('\n');
  return { oldApp: path.join(work, 'old', 'Varek.app'), pkg, feed };
}

// The old build installed in a folder of its own, its sidecar the test page.
function installOld(oldApp) {
  const apps = tempDir('varek-apps-');
  const bundle = path.join(apps, 'Varek.app');
  fs.cpSync(oldApp, bundle, { recursive: true, verbatimSymlinks: true });
  const sidecar = path.join(bundle, 'Contents', 'Resources', 'sidecar');
  fs.rmSync(sidecar, { recursive: true });
  fs.cpSync(testSidecar, sidecar, { recursive: true });
  return { apps, bundle, exePath: path.join(bundle, 'Contents', 'MacOS', 'varek') };
}

// Every file of a tree with its mode and a digest of its bytes.
function digest(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const st = fs.lstatSync(p);
      const rel = path.relative(dir, p);
      if (e.isDirectory()) {
        out[rel] = `dir ${st.mode}`;
        walk(p);
      } else if (e.isSymbolicLink()) {
        out[rel] = `link ${fs.readlinkSync(p)}`;
      } else {
        out[rel] = `file ${st.mode} ${crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex')}`;
      }
    }
  };
  walk(dir);
  return out;
}

function feedServer(feedFile, pkgName, pkgBytes) {
  const server = http.createServer((req, res) => {
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(fs.readFileSync(feedFile));
    }
    if (req.url === `/${pkgName}`) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkgBytes.length });
      return res.end(pkgBytes);
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(FEED_PORT, '127.0.0.1', () => resolve(server));
  });
}

// The page offers one big update button; pressing it installs with a progress listener.
const updatePage = () => {
  const button = document.createElement('button');
  button.id = 'update';
  button.textContent = '检查更新并安装';
  button.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;font-size:40px';
  document.body.append(button);
  const progress = [];
  button.addEventListener('click', async () => {
    button.disabled = true;
    const status = await call('check_app_update');
    report({ step: 'checked', status });
    await window.__VAREK__.listen('updater:progress', (e) => {
      progress.push(e.payload);
      if (progress.length === 1 || e.payload.percent === 100) report({ step: 'progress', n: progress.length, p: e.payload });
    });
    const r = await call('install_app_update');
    button.textContent = r.err || JSON.stringify(r.ok);
    report({ step: 'installed', r, events: progress.length, shown: document.body.textContent });
  });
  return report({ step: 'ready' });
};

async function pressUpdate(app) {
  const wid = await findWindow(app.proc.pid);
  xdotool('windowfocus', '--sync', wid);
  xdotool('mousemove', '--window', wid, '600', '400');
  xdotool('click', '1');
}

test('a tampered package is refused and leaves the installed app as it was', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp);
  const before = digest(installed.bundle);
  const tampered = Buffer.from(fs.readFileSync(pkg));
  tampered[Math.floor(tampered.length / 2)] ^= 1;
  const server = await feedServer(feed, path.basename(pkg), tampered);
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(installed, { env: { VAREK_E2E_SCRIPT: pageScript(updatePage), VAREK_E2E_RESULTS: results } });
  try {
    await waitFor('the page', () => reports(results).find((r) => r.step === 'ready'));
    await pressUpdate(app);
    const done = await waitFor('the install to fail', () => reports(results).find((r) => r.step === 'installed'), { timeout: 60000 })
      .catch((e) => { throw new Error(`${e.message}; the page reported ${JSON.stringify(reports(results))}`); });
    const checked = reports(results).find((r) => r.step === 'checked');
    assert.equal(checked.status.ok.available, true);
    assert.equal(checked.status.ok.version, NEW);
    assert.equal(done.r.err, '下载或校验更新包失败：The signature verification failed');
    assert.ok(done.shown.includes(done.r.err), 'the page shows the failure');
    assert.ok(done.events > 0, 'progress events reached the page');
    assert.ok(pidAlive(app.proc.pid), 'the app keeps running');
    assert.deepEqual(digest(installed.bundle), before);
    assert.deepEqual(fs.readdirSync(installed.apps), ['Varek.app']);
  } finally {
    await stopApp(app);
    server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

test('pressing the update button installs the new version and restarts into it', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp);
  const server = await feedServer(feed, path.basename(pkg), fs.readFileSync(pkg));
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(installed, { env: { VAREK_E2E_SCRIPT: pageScript(updatePage), VAREK_E2E_RESULTS: results } });
  let again = null;
  try {
    await waitFor('the page', () => reports(results).find((r) => r.step === 'ready'));
    await pressUpdate(app);
    const { code } = await waitFor('the old app to end', () => Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 200))]), { timeout: 120000 });
    assert.equal(code, 0, app.out.stderr);
    const progress = reports(results).filter((r) => r.step === 'progress');
    assert.ok(progress.length >= 1, 'progress events reached the page');
    const last = progress.at(-1).p;
    assert.equal(last.percent, 100);
    assert.equal(last.downloaded, fs.statSync(pkg).size);
    assert.equal(reports(results).find((r) => r.step === 'installed'), undefined, 'no answer before the restart');

    // The new instance runs from the installed path, with the new bundle's own workbench.
    again = await waitFor('the new instance', () => {
      const r = run('pgrep', ['-f', '-x', installed.exePath]);
      return r.stdout.trim() ? Number(r.stdout.trim().split('\n')[0]) : null;
    }, { timeout: 20000 });
    assert.notEqual(again, app.proc.pid);
    const plist = fs.readFileSync(path.join(installed.bundle, 'Contents', 'Info.plist'), 'utf8');
    assert.match(plist, new RegExp(`<key>CFBundleShortVersionString</key><string>${NEW.replace(/\./g, '\\.')}</string>`));
    const health = await waitFor('the new version to answer', async () => {
      for (let port = 18787; port < 18797; port++) {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/api/health`);
          const j = await r.json();
          if (j.version) return j;
        } catch {}
      }
      return null;
    }, { timeout: 60000, interval: 300 });
    assert.equal(health.version, NEW);
    const wid = await findWindow(again);
    assert.ok(wid);
    assert.deepEqual(fs.readdirSync(installed.apps), ['Varek.app'], 'no backup or extraction is left');
    process.kill(again, 'SIGTERM');
    await waitFor('the new instance to end', () => !pidAlive(again), { timeout: 15000 });
    again = null;
  } finally {
    if (again) process.kill(again, 'SIGKILL');
    await stopApp(app);
    server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});
