// install -> the new version's workbench painted, with the update on probation (the installing
// process watches the new one start) against the same install without it (the old process
// restarts into the new one and ends), in alternating rounds of one run.
//
// Uses the two builds of tests/e2e/probation.test.mjs (<build>/e2e-probation/, made by that test's
// first run). The probation is turned off for the reference by a folder in place of its record,
// so both sides run the same executables. The clock starts when the feed serves the package (both
// sides are the same until then) and stops when the new page's second animation frame after
// load has run (it has painted); both stamps come from the one system clock.
//
// usage (under scripts/isolated xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --):
//   node bench/probation.mjs [build-dir] [rounds]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  appDataDir, descendants, endProcesses, loadAverage, ratios, roundsArg, runningFrom, sleep, spread, startTime, summary,
  tempBase,
  waitForFreePorts,
} from './lib.mjs';

const build = path.resolve(process.argv[2] || 'build');
const rounds = roundsArg(process.argv[3], 5);
const work = path.join(build, 'e2e-probation');
const FEED = 'http://127.0.0.1:18998';
const NEW = '1.1.0';

for (const f of ['old/Varek.app', 'new/Varek.app', 'key.sec', 'new/release/latest.json']) {
  if (!fs.existsSync(path.join(work, f))) {
    console.error(`missing ${path.join(work, f)}: run tests/e2e/probation.test.mjs once first`);
    process.exit(2);
  }
}

const loadStart = loadAverage();
const base = tempBase('varek-bench-probation-');
// The processes of the round under way (the app spawned, what it started, and the version it
// restarted into), gathered while it runs: each is ended by its pid, however the run ends.
const started = new Map();  // pid -> its start time
const see = (pid) => { if (!started.has(pid)) started.set(pid, startTime(pid)); };
const gather = (dir) => {
  for (const p of [...started.keys()]) for (const q of descendants(p)) see(q);
  for (const p of runningFrom(dir)) see(p);
};
process.on('exit', () => {
  for (const [pid, start] of started) {
    if (start !== null && startTime(pid) === start) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  }
  fs.rmSync(base, { recursive: true, force: true });
});

const sinkScript = (sink, body) => `
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(sink)},
  name: 'report-' + Date.now() + '-' + Math.random().toString(36).slice(2) + '.json',
  data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
${body}
`;
function addScript(bundle, script) {
  const pub = path.join(bundle, 'Contents', 'Resources', 'sidecar', 'public');
  fs.writeFileSync(path.join(pub, 'bench.js'), script);
  const index = path.join(pub, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('</head>', '<script src="/bench.js" defer></script>\n</head>'));
}

// The new release, whose page says when it has painted; one sink folder serves every round.
const sink = path.join(base, 'sink');
fs.mkdirSync(sink);
const release = path.join(base, 'release');
fs.mkdirSync(release);
fs.cpSync(path.join(work, 'new', 'Varek.app'), path.join(release, 'Varek.app'), { recursive: true, verbatimSymlinks: true });
addScript(path.join(release, 'Varek.app'), sinkScript(sink,
  "requestAnimationFrame(() => requestAnimationFrame(() => report({ step: 'painted', at: Date.now() })));"));
const pkg = path.join(release, 'bench.tar.gz');
spawnSync('tar', ['-C', release, '--owner=0', '--group=0', '--numeric-owner', '-czf', pkg, 'Varek.app']);
spawnSync('minisign', ['-S', '-s', path.join(work, 'key.sec'), '-m', pkg, '-x', `${pkg}.minisig`, '-t', `version:${NEW}`]);
const feed = JSON.parse(fs.readFileSync(path.join(work, 'new', 'release', 'latest.json'), 'utf8'));
for (const entry of Object.values(feed.platforms)) {
  entry.url = `${FEED}/bench.tar.gz`;
  entry.signature = fs.readFileSync(`${pkg}.minisig`).toString('base64');
}
const pkgBytes = fs.readFileSync(pkg);
let servedAt = 0;
const server = http.createServer((req, res) => {
  if (req.url === '/latest.json') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(feed));
  }
  if (req.url === '/bench.tar.gz') {
    servedAt = Date.now();
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkgBytes.length });
    return res.end(pkgBytes);
  }
  res.writeHead(404);
  res.end();
});
await new Promise((r) => server.listen(18998, '127.0.0.1', r));

// The page's reports so far. The app writes each through a temp file renamed into place, so a
// listing may name a temp file that is gone (or not yet renamed) when it is read: only whole
// reports count, and a file gone meanwhile is skipped.
const reports = () => fs.readdirSync(sink).filter((n) => /^report-.*\.json$/.test(n)).flatMap((n) => {
  try {
    return [JSON.parse(fs.readFileSync(path.join(sink, n), 'utf8'))];
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
});

async function round(name, probation) {
  await waitForFreePorts();
  const dir = path.join(base, name);
  const bundle = path.join(dir, 'apps', 'Varek.app');
  fs.cpSync(path.join(work, 'old', 'Varek.app'), bundle, { recursive: true, verbatimSymlinks: true });
  addScript(bundle, sinkScript(sink, "window.__VAREK__.invoke('install_app_update').catch((e) => report({ step: 'failed', error: String(e) }));"));
  const home = path.join(dir, 'home');
  const data = appDataDir(build, home);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'allowed-folders.json'), JSON.stringify([sink]));
  // Without probation: the record cannot be written, so the install restarts as it did before.
  if (!probation) fs.mkdirSync(path.join(data, 'update-probation.json'));
  for (const n of fs.readdirSync(sink)) fs.rmSync(path.join(sink, n));
  const env = { ...process.env, HOME: home };
  delete env.XDG_DATA_HOME;
  const app = spawn(path.join(bundle, 'Contents', 'MacOS', 'varek'), [], { env, stdio: 'ignore' });
  started.clear();
  see(app.pid);
  const deadline = Date.now() + 120000;
  let painted;
  while (!(painted = reports().find((r) => r.step === 'painted' || r.step === 'failed'))) {
    if (Date.now() > deadline) throw new Error(`${name}: the new version did not paint`);
    gather(dir);
    await sleep(20);
  }
  if (painted.step === 'failed') throw new Error(`${name}: ${painted.error}`);
  const ms = painted.at - servedAt;
  // Wait for the commit before ending the round, so that the next one starts from a quiet machine.
  if (probation) {
    while (fs.existsSync(path.join(data, 'update-probation.json')) && Date.now() < deadline) {
      gather(dir);
      await sleep(50);
    }
  }
  gather(dir);
  await endProcesses(started);
  started.clear();
  return ms;
}

const with_ = [];
const without = [];
for (let r = 0; r < rounds; r++) {
  // Alternating order, so that a drift of the machine's load meets both sides alike.
  const order = r % 2 === 0 ? [true, false] : [false, true];
  for (const probation of order) {
    const ms = await round(`r${r}-${probation ? 'p' : 'n'}`, probation);
    (probation ? with_ : without).push(ms);
    console.log(`round ${r + 1} ${probation ? 'with probation   ' : 'without probation'}: ${ms} ms`);
  }
}
server.close();
const a = summary(with_);
const b = summary(without);
console.log(`install -> new workbench painted: with probation ${spread(a, 0, ' ms')}, without ${spread(b, 0, ' ms')}: ` +
  `ratio of medians ${(a.median / b.median).toFixed(2)}, per round ${spread(ratios(with_, without), 2)} (target <= 1.05; ` +
  `load average at the start ${loadStart}, at the end ${loadAverage()})`);
process.exit(0);
