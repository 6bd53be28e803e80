// swap -> workbench painted: a release whose server exits at once, undone (the old version's
// workbench painted again, at the installed name) against a good release (its own workbench
// painted), in alternating rounds of one run. The clock starts when the old bundle appears at
// its rescue name (the swap) and stops at the second animation frame after the next page load.
//
// Uses the two builds of tests/e2e/probation.test.mjs (<build>/e2e-probation/, made by that test's
// first run; their server wait is 8 s). How soon a dead server is noticed decides the rollback's
// time: the figure is only as good as that.
//
// usage (under scripts/isolated xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --):
//   node bench/rollback.mjs [build-dir] [rounds]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { appDataDir, median, sleep, tempBase, waitForFreePorts } from './lib.mjs';

const build = path.resolve(process.argv[2] || 'build');
const rounds = Number(process.argv[3] || 5);
const work = path.join(build, 'e2e-probation');
const FEED = 'http://127.0.0.1:18998';
const NEW = '1.1.0';
const RESCUE = 'Varek (previous version).app';

for (const f of ['old/Varek.app', 'new/Varek.app', 'key.sec', 'new/release/latest.json']) {
  if (!fs.existsSync(path.join(work, f))) {
    console.error(`missing ${path.join(work, f)}: run tests/e2e/probation.test.mjs once first`);
    process.exit(2);
  }
}

const base = tempBase('varek-bench-rollback-');
// Every process a round started, found under its own folder and ended by pid.
const pidsUnder = (dir) => spawnSync('pgrep', ['-f', `${dir}/`], { encoding: 'utf8' }).stdout
  .split('\n').filter(Boolean).map(Number).filter((p) => p !== process.pid);
function endAll(dir, signal) {
  for (const pid of pidsUnder(dir)) {
    try { process.kill(pid, signal); } catch {}
  }
}
process.on('exit', () => {
  endAll(base, 'SIGKILL');
  fs.rmSync(base, { recursive: true, force: true });
});

const sink = path.join(base, 'sink');
fs.mkdirSync(sink);
const painted = `
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(sink)},
  name: 'report-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.json',
  data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
requestAnimationFrame(() => requestAnimationFrame(() => report({ step: 'painted', at: Date.now() })));
`;
function addScript(bundle, script) {
  const pub = path.join(bundle, 'Contents', 'Resources', 'sidecar', 'public');
  fs.writeFileSync(path.join(pub, 'bench.js'), script);
  const index = path.join(pub, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('</head>', '<script src="/bench.js" defer></script>\n</head>'));
}

// The two releases, signed with the test key: the good one paints, the broken one's server ends.
function release(name, change) {
  const dir = path.join(base, name);
  fs.mkdirSync(dir);
  const bundle = path.join(dir, 'Varek.app');
  fs.cpSync(path.join(work, 'new', 'Varek.app'), bundle, { recursive: true, verbatimSymlinks: true });
  addScript(bundle, painted);
  change(bundle);
  const pkg = path.join(dir, `${name}.tar.gz`);
  spawnSync('tar', ['-C', dir, '--owner=0', '--group=0', '--numeric-owner', '-czf', pkg, 'Varek.app']);
  spawnSync('minisign', ['-S', '-s', path.join(work, 'key.sec'), '-m', pkg, '-x', `${pkg}.minisig`, '-t', `version:${NEW}`]);
  const feed = JSON.parse(fs.readFileSync(path.join(work, 'new', 'release', 'latest.json'), 'utf8'));
  for (const entry of Object.values(feed.platforms)) {
    entry.url = `${FEED}/${name}.tar.gz`;
    entry.signature = fs.readFileSync(`${pkg}.minisig`).toString('base64');
  }
  return { feed, bytes: fs.readFileSync(pkg), name };
}
const good = release('good', () => {});
const broken = release('broken', (b) =>
  fs.writeFileSync(path.join(b, 'Contents', 'Resources', 'sidecar', 'launcher.mjs'), 'process.exit(3);\n'));

let offered = good;
const server = http.createServer((req, res) => {
  if (req.url === '/latest.json') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(offered.feed));
  }
  if (req.url === `/${offered.name}.tar.gz`) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': offered.bytes.length });
    return res.end(offered.bytes);
  }
  res.writeHead(404);
  res.end();
});
await new Promise((r) => server.listen(18998, '127.0.0.1', r));

const reports = () => fs.readdirSync(sink).filter((n) => /^report-.*\.json$/.test(n)).map((n) => JSON.parse(fs.readFileSync(path.join(sink, n), 'utf8')));

async function round(name, which) {
  await waitForFreePorts();
  offered = which;
  const dir = path.join(base, name);
  const apps = path.join(dir, 'apps');
  const bundle = path.join(apps, 'Varek.app');
  fs.cpSync(path.join(work, 'old', 'Varek.app'), bundle, { recursive: true, verbatimSymlinks: true });
  // The old version paints too (before the swap, and again once it is back) and installs.
  addScript(bundle, `${painted}\nwindow.__VAREK__.invoke('install_app_update').catch(() => {});\n`);
  const home = path.join(dir, 'home');
  const data = appDataDir(build, home);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'allowed-folders.json'), JSON.stringify([sink]));
  for (const n of fs.readdirSync(sink)) fs.rmSync(path.join(sink, n));
  const env = { ...process.env, HOME: home };
  delete env.XDG_DATA_HOME;
  spawn(path.join(bundle, 'Contents', 'MacOS', 'varek'), [], { env, stdio: 'ignore' }).unref();
  const deadline = Date.now() + 180000;
  let swapAt = 0;
  while (!fs.existsSync(path.join(apps, RESCUE))) {
    if (Date.now() > deadline) throw new Error(`${name}: no swap`);
    await sleep(5);
  }
  swapAt = Date.now();
  let after;
  while (!(after = reports().filter((r) => r.at > swapAt).sort((a, b) => a.at - b.at)[0])) {
    if (Date.now() > deadline) throw new Error(`${name}: nothing painted after the swap`);
    await sleep(20);
  }
  const ms = after.at - swapAt;
  // The round ends once nothing is left to decide (committed, or undone and marked).
  while (fs.existsSync(path.join(apps, RESCUE)) && Date.now() < deadline) await sleep(50);
  endAll(dir, 'SIGTERM');
  await sleep(1500);
  endAll(dir, 'SIGKILL');
  return ms;
}

const undone = [];
const reference = [];
for (let r = 0; r < rounds; r++) {
  const order = r % 2 === 0 ? [broken, good] : [good, broken];
  for (const which of order) {
    const ms = await round(`r${r}-${which.name}`, which);
    (which === broken ? undone : reference).push(ms);
    console.log(`round ${r + 1} ${which === broken ? 'undone ' : 'good   '}: ${ms} ms`);
  }
}
server.close();
const a = median(undone);
const b = median(reference);
const spread = (xs) => `${Math.min(...xs)}–${Math.max(...xs)} ms`;
console.log(`swap -> workbench painted: undone ${a} ms (${spread(undone)}), good release ${b} ms (${spread(reference)}), medians of ${rounds}: ratio ${(a / b).toFixed(2)}; target: undone within 10000 ms`);
process.exit(0);
