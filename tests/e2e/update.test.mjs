// Updating for real: an old and a new build of the app made for a loopback feed, the new one
// packed and signed by scripts/release; the user presses the update buttons of the old app's
// workbench, its progress bar moves, and the app restarts into the new version. A tampered
// package leaves the installed bundle as it was and the workbench shows why.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  buildDir, dataDirOf, findWindow, geometry, pidAlive, rangeFree, removeTemps, root, run, startApp,
  stopApp, tempDir, waitFor, xdotool,
  releaseBuilds, treeDigest,
} from './lib.mjs';

afterEach(removeTemps);

const FEED_PORT = 18999;  // outside the server range; the test runs in its own network namespace
const FEED = `http://127.0.0.1:${FEED_PORT}`;
const OLD = '1.0.0';
const NEW = '1.1.0';
const NOTES = '修复了若干问题。\n';
const work = path.join(buildDir, 'e2e-update');

// Both builds and the key are kept in the build folder, so a second run only rebuilds what changed.
function prepareBuilds() {
  return releaseBuilds({ work, feed: FEED, oldVersion: OLD, newVersion: NEW, notes: NOTES });
}

// The old build installed in a folder of its own, showing its own workbench, with one more script
// after the page's own that presses nothing itself: it says where a button is (the test moves the
// pointer there and clicks) and reports what the page shows. The page's policy lets it talk only
// to its server and the shell, so each report is a file written into an authorized folder.
function installOld(oldApp, drive) {
  const apps = tempDir('varek-apps-');
  const bundle = path.join(apps, 'Varek.app');
  fs.cpSync(oldApp, bundle, { recursive: true, verbatimSymlinks: true });
  const sink = fs.realpathSync(tempDir('varek-reports-'));
  const pub = path.join(bundle, 'Contents', 'Resources', 'sidecar', 'public');
  const helpers = `
let reported = 0;
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(sink)},
  name: 'report-' + String(reported++).padStart(3, '0') + '.json', data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
const $ = (id) => document.getElementById(id);
const until = async (what, ok, tries = 600) => { for (let i = 0; i < tries; i++) { if (ok()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error('no ' + (typeof what === 'function' ? what() : what)); };
`;
  fs.writeFileSync(path.join(pub, 'drive.js'),
    `${helpers}(${drive.toString()})().catch((e) => report({ step: 'crashed', error: String(e && \`\${e.message} at \${e.stack}\` || e) }));\n`);
  const index = path.join(pub, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('</head>', '<script src="/drive.js" defer></script>\n</head>'));
  const home = tempDir('varek-home-');
  fs.mkdirSync(dataDirOf(home), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(home), 'allowed-folders.json'), JSON.stringify([sink]));
  return { apps, bundle, home, sink, exePath: path.join(bundle, 'Contents', 'MacOS', 'varek') };
}

function pageReports(sink) {
  return fs.readdirSync(sink).filter((n) => /^report-\d+\.json$/.test(n)).sort()
    .map((n) => JSON.parse(fs.readFileSync(path.join(sink, n), 'utf8')));
}

function reported(sink, step, what = step, timeout = 60000) {
  return waitFor(what, () => pageReports(sink).find((r) => r.step === step || r.step === 'crashed'), { timeout })
    .then((r) => {
      if (r.step === 'crashed') throw new Error(`the page's script failed: ${r.error}`);
      return r;
    })
    .catch((e) => { throw new Error(`${e.message}; the page reported ${JSON.stringify(pageReports(sink))}`); });
}

// The libcurl files a process has mapped.
function curlMapped(pid) {
  const lines = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n');
  return [...new Set(lines.map((l) => l.split(/\s+/)[5]).filter((f) => f && /\/libcurl[^/]*\.so/.test(f)))];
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

// Runs in the old app's workbench: the update card's two buttons, pressed by the test, and what
// its progress bar and status line show.
const drive = async () => {
  const bar = $('update-bar');
  const seen = [];
  new MutationObserver(() => {
    const value = bar.getAttribute('aria-valuenow');
    if (value === null || seen.at(-1) === value) return;
    seen.push(value);
    if (seen.length === 1 || value === '100')
      report({ step: 'bar', value: Number(value), width: $('update-fill').style.width, text: $('update-progress-text').textContent });
  }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
  // What a click hit, for the failure message when a press misses.
  const clicks = [];
  document.addEventListener('click', (e) => clicks.push([e.clientX, e.clientY, e.target.id || e.target.tagName]), true);
  // Where the button is once the layout has settled: the page still grows while it loads what it
  // remembers, which moves the button after it was scrolled into view.
  const show = async (id) => {
    let last = '';
    for (let same = 0, i = 0; same < 3; i++) {
      if (i === 100) throw new Error(`${id} does not stay in one place`);
      $(id).scrollIntoView({ block: 'center' });
      await new Promise((r) => setTimeout(r, 200));
      const r = $(id).getBoundingClientRect();
      const now = JSON.stringify([r.left, r.top, r.width, r.height]);
      const inView = r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
      same = inView && now === last ? same + 1 : 0;
      last = now;
    }
    const r = $(id).getBoundingClientRect();
    await report({ step: `press ${id}`, x: r.left + r.width / 2, y: r.top + r.height / 2, innerHeight: window.innerHeight });
  };
  await until('the check button', () => !$('check-update').disabled);
  // The running version is there before any check.
  await until('the version', () => $('current-version').textContent !== '—');
  await report({ step: 'version', current: $('current-version').textContent });
  await show('check-update');
  await until(() => `the offer (clicks: ${JSON.stringify(clicks)})`, () => !$('install-update').hidden && !$('install-update').disabled);
  await report({ step: 'offered', current: $('current-version').textContent, offer: $('update-result').textContent });
  // The press itself is what starts the install: a failure on a loopback server can be over
  // before any poll would see the bar shown.
  let pressed = false;
  $('install-update').addEventListener('click', () => (pressed = true));
  await show('install-update');
  await until('the press', () => pressed);
  // The button is busy until the install answers: a failure hides the bar again and says why, a
  // good install ends in the restart instead.
  await until('the install to end', () => $('install-update').dataset.busy !== '1', 2400);
  await report({ step: 'failed', status: $('status-text').textContent, kind: $('status').dataset.kind, seen,
    result: $('update-result').textContent, offerShown: !$('install-update').hidden });
};

// Moves the pointer onto the button the page named, below whatever the window shows above the
// page, and clicks.
async function press(app, sink, id) {
  const at = await reported(sink, `press ${id}`, `the page to show ${id}`);
  const wid = await findWindow(app.proc.pid);
  const above = geometry(wid).height - at.innerHeight;
  xdotool('windowfocus', '--sync', wid);
  xdotool('mousemove', '--window', wid, String(Math.round(at.x)), String(Math.round(above + at.y)));
  xdotool('click', '1');
}

// Ends every instance still running from the installed bundle (a restarted one is no child of
// this test), so a failed run leaves no app behind.
async function endInstances(installed) {
  const pids = () => run('pgrep', ['-f', '-x', installed.exePath]).stdout.split('\n').filter(Boolean).map(Number);
  for (const pid of pids()) process.kill(pid, 'SIGTERM');
  await waitFor('the instances to end', () => pids().length === 0, { timeout: 15000 }).catch(() => {
    for (const pid of pids()) process.kill(pid, 'SIGKILL');
  });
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

test('a tampered package is refused and leaves the installed app as it was', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp, drive);
  const before = treeDigest(installed.bundle);
  const tampered = Buffer.from(fs.readFileSync(pkg));
  tampered[Math.floor(tampered.length / 2)] ^= 1;
  const server = await feedServer(feed, path.basename(pkg), tampered);
  const app = startApp(installed, { home: installed.home });
  try {
    assert.equal((await reported(installed.sink, 'version', 'the version')).current, OLD);
    await press(app, installed.sink, 'check-update');
    const offered = await reported(installed.sink, 'offered', 'the offer');
    assert.equal(offered.current, OLD);
    assert.match(offered.offer, new RegExp(`发现新版本 ${NEW.replace(/\./g, '\\.')}`));
    await press(app, installed.sink, 'install-update');
    const failed = await reported(installed.sink, 'failed', 'the install to fail');
    assert.equal(failed.status, '下载或校验更新包失败：The signature verification failed');
    assert.equal(failed.kind, 'error');
    assert.ok(failed.seen.length > 0, 'the progress bar moved');
    // The failed offer's notes and button are gone; a new check shows what is offered now.
    assert.ok(!failed.result.includes(NOTES.trim()), failed.result);
    assert.match(failed.result, /更新没有完成/);
    assert.equal(failed.offerShown, false);
    assert.ok(pidAlive(app.proc.pid), 'the app keeps running');
    assert.deepEqual(treeDigest(installed.bundle), before);
    assert.deepEqual(fs.readdirSync(installed.apps), ['Varek.app']);
  } finally {
    await stopApp(app);
    await endInstances(installed);
    server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

test('pressing the update button installs the new version and restarts into it', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp, drive);
  const server = await feedServer(feed, path.basename(pkg), fs.readFileSync(pkg));
  const app = startApp(installed, { home: installed.home });
  let again = null;
  try {
    // The update transport is loaded for the first check, not at start.
    assert.equal((await reported(installed.sink, 'version', 'the version')).current, OLD);
    assert.deepEqual(curlMapped(app.proc.pid), [], 'no libcurl mapped before an update check');
    await press(app, installed.sink, 'check-update');
    assert.equal((await reported(installed.sink, 'offered', 'the offer')).current, OLD);
    assert.notDeepEqual(curlMapped(app.proc.pid), [], 'libcurl mapped for the check');
    assert.equal(await healthyVersion(), OLD);
    const state = () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(dataDirOf(installed.home), 'workbench-state.json'), 'utf8'));
      } catch {
        return {};
      }
    };
    await waitFor('the version the page ran with', () => state().appVersion === OLD);
    await press(app, installed.sink, 'install-update');
    const { code } = await waitFor('the old app to end', () => Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 200))]), { timeout: 120000 });
    assert.equal(code, 0, app.out.stderr);
    const bar = pageReports(installed.sink).filter((r) => r.step === 'bar');
    assert.ok(bar.length >= 1, 'the progress bar moved');
    assert.equal(bar.at(-1).value, 100);
    assert.equal(bar.at(-1).width, '100%');
    assert.equal(pageReports(installed.sink).find((r) => r.step === 'failed'), undefined, 'no answer before the restart');

    // The new instance runs from the installed path, with the new bundle's own workbench.
    again = await waitFor('the new instance', () => {
      const r = run('pgrep', ['-f', '-x', installed.exePath]);
      return r.stdout.trim() ? Number(r.stdout.trim().split('\n')[0]) : null;
    }, { timeout: 20000 });
    assert.notEqual(again, app.proc.pid);
    const plist = fs.readFileSync(path.join(installed.bundle, 'Contents', 'Info.plist'), 'utf8');
    assert.match(plist, new RegExp(`<key>CFBundleShortVersionString</key><string>${NEW.replace(/\./g, '\\.')}</string>`));
    assert.equal(await healthyVersion(), NEW);
    assert.ok(await findWindow(again));
    // The new version's page has said "已更新到 1.1.0" once and keeps the version it ran with.
    await waitFor('the new version kept', () => state().appVersion === NEW);
    assert.equal(fs.existsSync(path.join(installed.bundle, 'Contents', 'Resources', 'sidecar', 'public', 'drive.js')), false,
      'the installed bundle is the package\'s');
    assert.deepEqual(fs.readdirSync(installed.apps), ['Varek.app'], 'no backup or extraction is left');
    process.kill(again, 'SIGTERM');
    await waitFor('the new instance to end', () => !pidAlive(again), { timeout: 15000 });
  } finally {
    await stopApp(app);
    await endInstances(installed);
    server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

// The desktop's proxy as GNOME keeps it, in a settings file of the test's own: every request of
// the app that is not for loopback goes to 127.0.0.1:`port`.
function gnomeProxy(port) {
  const env = { XDG_CURRENT_DESKTOP: 'GNOME', GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: tempDir('varek-config-') };
  const set = (schema, key, value) => {
    const r = run('gsettings', ['set', schema, key, value], { env: { ...process.env, ...env } });
    assert.equal(r.code, 0, `gsettings set ${schema} ${key}: ${r.stderr}`);
  };
  set('org.gnome.system.proxy', 'mode', 'manual');
  for (const kind of ['http', 'https']) {
    set(`org.gnome.system.proxy.${kind}`, 'host', '127.0.0.1');
    set(`org.gnome.system.proxy.${kind}`, 'port', String(port));
  }
  return env;
}

// A forwarding proxy for plain and CONNECT requests: whatever host the request names, it goes to
// the feed server; it remembers what it was asked for.
function forwardingProxy() {
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    const url = new URL(req.url);
    const up = http.request({ host: '127.0.0.1', port: FEED_PORT, method: req.method, path: url.pathname + url.search, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  server.on('connect', (req, socket, head) => {
    asked.push(`CONNECT ${req.url}`);
    const up = net.connect(FEED_PORT, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection established\r\n\r\n');
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, asked, port: server.address().port })));
}

// The feed with its package on a host that only a proxy can reach (nothing resolves it here).
const PROXIED_HOST = 'updates.varek.test';
function proxiedFeed(feed) {
  const text = fs.readFileSync(feed, 'utf8').replaceAll(`127.0.0.1:${FEED_PORT}`, `${PROXIED_HOST}:${FEED_PORT}`);
  const file = path.join(tempDir('varek-feed-'), 'latest.json');
  fs.writeFileSync(file, text);
  return file;
}

test('an update goes through the proxy of the GNOME settings, the feed on loopback directly', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp, drive);
  const server = await feedServer(proxiedFeed(feed), path.basename(pkg), fs.readFileSync(pkg));
  const proxy = await forwardingProxy();
  const app = startApp(installed, { home: installed.home, env: gnomeProxy(proxy.port) });
  try {
    await press(app, installed.sink, 'check-update');
    await reported(installed.sink, 'offered', 'the offer');
    await press(app, installed.sink, 'install-update');
    const { code } = await waitFor('the old app to end', () => Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 200))]), { timeout: 120000 });
    assert.equal(code, 0, app.out.stderr);
    assert.deepEqual(proxy.asked, [`http://${PROXIED_HOST}:${FEED_PORT}/${path.basename(pkg)}`]);
    assert.equal(await healthyVersion(), NEW);
  } finally {
    await stopApp(app);
    await endInstances(installed);
    server.close();
    proxy.server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

test('a dead proxy fails the install with a text that names it', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp, pkg, feed } = prepareBuilds();
  const installed = installOld(oldApp, drive);
  const server = await feedServer(proxiedFeed(feed), path.basename(pkg), fs.readFileSync(pkg));
  const app = startApp(installed, { home: installed.home, env: gnomeProxy(9) });
  try {
    await press(app, installed.sink, 'check-update');
    await reported(installed.sink, 'offered', 'the offer');
    await press(app, installed.sink, 'install-update');
    const failed = await reported(installed.sink, 'failed', 'the install to fail');
    assert.match(failed.status, /^下载或校验更新包失败：无法通过代理 127\.0\.0\.1:9 连接更新服务器（.+）$/);
    assert.equal(failed.kind, 'error');
    assert.ok(pidAlive(app.proc.pid), 'the app keeps running');
  } finally {
    await stopApp(app);
    await endInstances(installed);
    server.close();
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});

test('the release script writes the feed, keeps other platforms of its version and refuses a key the build does not embed', { timeout: 1800000 }, () => {
  const { pkg, feed, release } = prepareBuilds();
  const arch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch];
  const written = JSON.parse(fs.readFileSync(feed, 'utf8'));
  assert.equal(written.version, NEW);
  assert.equal(written.notes, NOTES);
  assert.match(written.pub_date, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.deepEqual(Object.keys(written.platforms), [`linux-${arch}-app`]);
  const entry = written.platforms[`linux-${arch}-app`];
  assert.equal(entry.url, `${FEED}/Varek-${NEW}-linux-${arch}.app.tar.gz`);
  // The package is named for its platform, as the feed's key.
  assert.equal(path.basename(pkg), `Varek-${NEW}-linux-${arch}.app.tar.gz`);
  // The signature file: prehashed, its trusted comment naming the version.
  const [, sigLine, trusted] = Buffer.from(entry.signature, 'base64').toString('utf8').split('\n');
  assert.equal(Buffer.from(sigLine, 'base64').subarray(0, 2).toString(), 'ED');
  assert.equal(trusted, `trusted comment: version:${NEW}`);
  // One top-level folder, the bundle.
  const listing = run('tar', ['tzf', pkg]).stdout.split('\n').filter(Boolean);
  assert.ok(listing.includes('Varek.app/Contents/MacOS/varek'), listing.slice(0, 5).join(' '));
  assert.deepEqual([...new Set(listing.map((p) => p.split('/')[0]))], ['Varek.app']);
  // Its binaries stripped, their debug information in a file beside it.
  const unpacked = tempDir('varek-unpacked-');
  assert.equal(run('tar', ['-C', unpacked, '-xzf', pkg, 'Varek.app/Contents/MacOS/varek']).code, 0);
  const sections = run('readelf', ['-S', '-W', path.join(unpacked, 'Varek.app/Contents/MacOS/varek')]).stdout;
  assert.doesNotMatch(sections, /\.debug_info/);
  assert.match(sections, /\.gnu_debuglink/);
  const debugPack = pkg.replace(/\.app\.tar\.gz$/, '.app.debug.tar.gz');
  assert.deepEqual(run('tar', ['tzf', debugPack]).stdout.split('\n').filter((p) => p.endsWith('.debug')).sort(),
    ['./libvarek_web_extension.so.debug', './varek.debug']);

  const out = tempDir('varek-release-');
  const other = { signature: 'c2ln', url: 'https://example.invalid/Varek-mac.app.tar.gz' };
  const existing = path.join(out, 'existing.json');
  fs.writeFileSync(existing, JSON.stringify({ version: `v${NEW}`, platforms: { 'darwin-aarch64-app': other } }));
  const merged = release(['--merge', existing], { VAREK_RELEASE_DIR: out });
  assert.equal(merged.code, 0, merged.stderr);
  const both = JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
  assert.deepEqual(both.platforms['darwin-aarch64-app'], other);
  assert.equal(both.platforms[`linux-${arch}-app`].url, entry.url);

  fs.writeFileSync(existing, JSON.stringify({ version: '1.0.9', platforms: { 'darwin-aarch64-app': other } }));
  const older = release(['--merge', existing], { VAREK_RELEASE_DIR: out });
  assert.notEqual(older.code, 0);
  assert.match(older.stderr, /describes version 1\.0\.9, not 1\.1\.0/);

  const stranger = path.join(out, 'stranger');
  assert.equal(run('minisign', ['-G', '-W', '-p', `${stranger}.pub`, '-s', `${stranger}.sec`]).code, 0);
  const refused = release([], { VAREK_RELEASE_DIR: out, VAREK_RELEASE_KEY: `${stranger}.sec` });
  assert.notEqual(refused.code, 0);
  assert.match(refused.stderr, /does not verify with the public key the build embeds/);

  // A plain http address only for a test feed, refused before anything is built.
  const plain = run(path.join(root, 'scripts', 'release'),
    [NEW, '--notes', path.join(work, 'notes.txt'), '--url', `${FEED}/Varek-${NEW}-linux-${arch}.app.tar.gz`],
    { env: { ...process.env, VAREK_RELEASE_KEY: path.join(work, 'key.sec') } });
  assert.notEqual(plain.code, 0);
  assert.match(plain.stderr, /--url must be https:\/\//);
});

// The administrator step as pkexec starts it: a copy of the built app in a root-owned folder, run
// as root with no arguments and the framed message on its standard input. A changed byte, or
// paths given as arguments, change nothing; the real signed package replaces the bundle.
test('the root step installs a signed package from its input into the bundle it runs from', { timeout: 1800000 }, (t) => {
  if (process.getuid() !== 0) return t.skip('needs root');
  const { oldApp, pkg, feed } = prepareBuilds();
  const dir = tempDir('varek-root-step-');
  fs.chmodSync(dir, 0o755);
  const apps = path.join(dir, 'opt');
  fs.mkdirSync(apps, { mode: 0o755 });
  const bundle = path.join(apps, 'Varek.app');
  fs.cpSync(oldApp, bundle, { recursive: true, verbatimSymlinks: true });
  const exe = path.join(bundle, 'Contents', 'MacOS', 'varek');
  const recorded = () => fs.readFileSync(path.join(bundle, 'Contents', 'Resources', 'version.txt'), 'utf8');
  const { signature } = Object.values(JSON.parse(fs.readFileSync(feed, 'utf8')).platforms)[0];
  const bytes = fs.readFileSync(pkg);
  const frame = (b) => Buffer.concat([
    Buffer.from(`varek-admin-install 1\nversion ${NEW}\nsignature ${signature}\npackage ${b.length}\n`), b]);
  const step = (args, input) => spawnSync(exe, ['--admin-install', ...args],
    { input, encoding: 'utf8', maxBuffer: 1 << 20 });

  const changed = Buffer.from(bytes);
  changed[changed.length >> 1] ^= 0x01;
  let r = step([], frame(changed));
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /signature verification failed/);
  const victim = path.join(dir, 'victim');
  fs.mkdirSync(victim);
  fs.writeFileSync(path.join(victim, 'db.sqlite'), 'case data');
  r = step([victim, bundle, path.join(victim, 'db.sqlite')], frame(bytes));
  assert.equal(r.status, 2, r.stderr);
  assert.equal(fs.readFileSync(path.join(victim, 'db.sqlite'), 'utf8'), 'case data');
  assert.equal(recorded(), `${OLD}\n`);
  assert.deepEqual(fs.readdirSync(apps), ['Varek.app']);

  r = step([], frame(bytes));
  assert.equal(r.status, 0, r.stderr);
  assert.equal(recorded(), `${NEW}\n`);
  // The old copy waits at the rescue name for the new version's probation; nothing else is left.
  const rescue = path.join(apps, 'Varek (previous version).app');
  assert.deepEqual(fs.readdirSync(apps), ['Varek (previous version).app', 'Varek.app'], 'no hidden folder is left');
  assert.equal(fs.readFileSync(path.join(rescue, 'Contents', 'Resources', 'version.txt'), 'utf8'), `${OLD}\n`);
  const st = fs.statSync(exe);
  assert.equal(st.uid, 0);
  assert.equal(st.mode & 0o022, 0, 'no group or other write');
  // The same package again is no newer than the app that now runs it.
  r = step([], frame(bytes));
  assert.equal(r.status, 1);
  assert.match(r.stderr, /只装更新的版本/);

  // The rollback mode: only from the rescue name, only over the version that failed.
  const rollback = (from, version) => spawnSync(path.join(from, 'Contents', 'MacOS', 'varek'),
    ['--admin-rollback', version], { encoding: 'utf8', input: '' });
  r = rollback(bundle, NEW);
  assert.equal(r.status, 1, r.stderr);
  r = rollback(rescue, '9.9.9');
  assert.equal(r.status, 1, r.stderr);
  assert.equal(recorded(), `${NEW}\n`);
  r = rollback(rescue, NEW);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(recorded(), `${OLD}\n`);
  assert.deepEqual(fs.readdirSync(apps), ['Varek.app'], 'the failed bundle is gone');
});

// A kill between the rename path's two renames leaves the old bundle only at its rescue name,
// beside the hidden new tree: started from there, the app moves back under the installed name and
// the hidden tree goes, while its window opens.
test('an app started from its rescue name moves back and clears the cut installation', { timeout: 1800000 }, async (t) => {
  if (!(await rangeFree(t))) return;
  const { oldApp } = prepareBuilds();
  const installed = installOld(oldApp, async () => {});
  const rescue = path.join(installed.apps, 'Varek (previous version).app');
  fs.renameSync(installed.bundle, rescue);
  fs.mkdirSync(path.join(installed.apps, '.Varek.app.new-Cut123', 'Contents', 'MacOS'), { recursive: true });
  const app = startApp({ exePath: path.join(rescue, 'Contents', 'MacOS', 'varek') }, { home: installed.home });
  try {
    await findWindow(app.proc.pid);
    await waitFor('the bundle back at its name and no leftover',
      () => JSON.stringify(fs.readdirSync(installed.apps)) === '["Varek.app"]', { timeout: 15000 })
      .catch((e) => { throw new Error(`${e.message}: ${fs.readdirSync(installed.apps)}; ${app.out.stderr}`); });
    assert.ok(pidAlive(app.proc.pid), 'the app keeps running');
  } finally {
    await stopApp(app);
    await endInstances(installed);
    fs.rmSync(installed.apps, { recursive: true, force: true });
  }
});
