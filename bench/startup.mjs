// Start-up benchmarks, as ratios measured in one run (run under Xvfb):
//   splash:    exec -> splash page loaded, against the least WebKitGTK window loading the same
//              page from a custom scheme;
//   workbench: exec -> workbench page loaded (real sidecar), against the larger of
//              (node launcher alone -> first healthy answer) and (exec -> splash loaded);
//   silent:    exec -> first page loaded in the window (real sidecar in the bundle: the splash
//              page, or the workbench when the server is up first) while three listeners that
//              never answer hold 18787-18789, against the same without them.
// Run it in a network namespace of its own (scripts/isolated): it uses the app's port range.
// usage: node bench/startup.mjs [build-dir] [rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 7);
const page = path.join(root, 'splash', 'index.html');

const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the programs print

// Bundles, homes and data folders made here; removed when the run ends, however it ends.
const temps = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(dir);
  return dir;
}
process.on('exit', () => {
  for (const dir of temps) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

function bundle(withSidecar) {
  const base = tempDir('varek-bench-');
  const macos = path.join(base, 'Varek.app', 'Contents', 'MacOS');
  fs.mkdirSync(macos, { recursive: true });
  fs.copyFileSync(path.join(build, 'bench', 'varek_bench'), path.join(macos, 'varek'));
  fs.chmodSync(path.join(macos, 'varek'), 0o755);
  const extDir = path.join(base, 'Varek.app', 'Contents', 'Resources', 'web-extension');
  fs.mkdirSync(extDir, { recursive: true });
  fs.copyFileSync(path.join(build, 'web-extension', 'libvarek_web_extension.so'),
    path.join(extDir, 'libvarek_web_extension.so'));
  if (withSidecar)
    fs.cpSync(path.join(root, 'sidecar'), path.join(base, 'Varek.app', 'Contents', 'Resources', 'sidecar'),
      { recursive: true });
  return path.join(macos, 'varek');
}

// Runs `cmd` until it prints a "loaded <ns> <url>" line whose url passes `want`; answers ms.
function timeToLoad(cmd, args, want, env = {}) {
  if (process.env.VAREK_BENCH_TRACE) console.error(`run ${cmd}`);
  return new Promise((resolve, reject) => {
    const home = tempDir('varek-bench-home-');
    const t0 = now();
    const p = spawn(cmd, args, { env: { ...process.env, HOME: home, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let buf = '';
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error(`${cmd}: no load`)); }, 60000);
    p.stdout.on('data', (d) => {
      buf += d;
      for (const line of buf.split('\n').slice(0, -1)) {
        const m = line.match(/^loaded (\d+) (.*)$/);
        if (m && want(m[2])) {
          clearTimeout(timer);
          const ms = Number(BigInt(m[1]) - t0) / 1e6;
          p.once('exit', () => resolve(ms));
          p.kill('SIGTERM');
          return;
        }
      }
    });
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function healthy(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    s.on('connect', () => s.write(`GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => (data += d));
    s.on('end', () => resolve(data.startsWith('HTTP/1.1 200') && data.includes('"ok":true')));
    s.on('error', () => resolve(false));
  });
}

async function launcherToHealthy() {
  const port = await freePort();
  const data = tempDir('varek-bench-data-');
  const t0 = now();
  const p = spawn('node', [path.join(root, 'sidecar', 'launcher.mjs')], {
    cwd: path.join(root, 'sidecar'), stdio: 'ignore',
    env: { ...process.env, PORT: String(port), VAREK_DATA_DIR: data, VAREK_PARENT_PID: String(process.pid) },
  });
  while (!(await healthy(port))) await new Promise((r) => setTimeout(r, 5));
  const ms = Number(now() - t0) / 1e6;
  p.kill('SIGKILL');
  return ms;
}

// A listener that accepts and never answers, as a hung program on a port of the range would.
async function silentListener(port) {
  const sockets = [];
  const server = net.createServer((s) => { sockets.push(s); s.on('error', () => {}); });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
  return () => new Promise((resolve) => { sockets.forEach((s) => s.destroy()); server.close(resolve); });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const splashBundle = bundle(false);
const fullBundle = bundle(true);
const results = { reference: [], splash: [], launcher: [], workbench: [], first_window: [], first_window_silent: [] };
const anyPage = () => true;
for (let i = 0; i < rounds; i++) {
  results.reference.push(await timeToLoad(path.join(build, 'bench', 'reference_window'), [page], () => true));
  results.splash.push(await timeToLoad(splashBundle, [], (u) => u.startsWith('varek://')));
  results.launcher.push(await launcherToHealthy());
  results.workbench.push(await timeToLoad(fullBundle, [], (u) => u.startsWith('http://127.0.0.1:')));
  results.first_window.push(await timeToLoad(fullBundle, [], anyPage));
  const closers = [];
  try {
    for (const port of [18787, 18788, 18789]) closers.push(await silentListener(port));
    results.first_window_silent.push(await timeToLoad(fullBundle, [], anyPage));
  } finally {
    for (const close of closers) await close();
  }
}
const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
const splashRatio = m.splash / m.reference;
const workbenchRatio = m.workbench / Math.max(m.launcher, m.splash);
const silentRatio = m.first_window_silent / m.first_window;
console.log(JSON.stringify({ rounds, median_ms: m, ratios: { splash_vs_reference: +splashRatio.toFixed(3), workbench_vs_max_of_launcher_and_splash: +workbenchRatio.toFixed(3), first_window_silent_vs_none: +silentRatio.toFixed(3) } }, null, 2));
console.log(`exec -> splash loaded: ${m.splash.toFixed(1)} ms vs reference ${m.reference.toFixed(1)} ms: ratio ${splashRatio.toFixed(3)} (target <= 1.10)`);
console.log(`exec -> workbench loaded: ${m.workbench.toFixed(1)} ms vs max(launcher ${m.launcher.toFixed(1)}, splash ${m.splash.toFixed(1)}) ms: ratio ${workbenchRatio.toFixed(3)} (target <= 1.15)`);
console.log(`exec -> first window with three silent listeners: ${m.first_window_silent.toFixed(1)} ms vs ${m.first_window.toFixed(1)} ms without: ratio ${silentRatio.toFixed(3)} (target <= 1.20)`);
