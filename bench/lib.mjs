// Shared by the page-level benchmarks: a temp bundle of the benchmark app with the benchmark
// sidecar, a temp HOME whose stored folder list authorizes the given folders, the app's run
// and its page's reports. Everything lives under one temp folder that `cleanup` removes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rounds rule of every benchmark: an odd number of rounds, at least five, so that the median
// is one measured round and the rounds on either side of it show the spread.
export const MIN_ROUNDS = 5;
const roundsError = (n) => `${n} rounds: a benchmark takes an odd number of rounds, at least ${MIN_ROUNDS}`;
export const validRounds = (n) => Number.isInteger(n) && n >= MIN_ROUNDS && n % 2 === 1;
// The rounds asked for on the command line (`fallback` when none), refused before anything runs
// unless they follow the rule.
export function roundsArg(value, fallback = 7) {
  const n = Number(value ?? fallback);
  if (!validRounds(n)) {
    console.error(roundsError(value));
    process.exit(2);
  }
  return n;
}
// The median, the least and the most of an odd number of rounds (at least five).
export function summary(xs) {
  if (!validRounds(xs.length)) throw new Error(roundsError(xs.length));
  const sorted = [...xs].sort((a, b) => a - b);
  return { median: sorted[(sorted.length - 1) / 2], least: sorted[0], most: sorted.at(-1), rounds: xs.length, all: xs };
}
export const median = (xs) => summary(xs).median;
// "12.3 (11.0–14.2, 7 rounds)": a summary with its spread, `digits` after the point.
export const spread = (s, digits = 1, unit = '') =>
  `${s.median.toFixed(digits)}${unit} (${s.least.toFixed(digits)}–${s.most.toFixed(digits)}${unit}, ${s.rounds} rounds)`;
// Per-round ratios of two series measured in the same rounds, summarized.
export const ratios = (measured, reference) => summary(measured.map((m, i) => m / reference[i]));
// The machine's load average (1, 5, 15 minutes), to print beside the figures.
export const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
export const MiB = 1024 * 1024;

// The product's names as CMake wrote them for the build (<build>/product.env): appId,
// productName, executableName.
export function productNames(build) {
  const text = fs.readFileSync(path.join(build, 'product.env'), 'utf8');
  const value = (key) => {
    const m = text.match(new RegExp(`^VAREK_${key}='([^']*)'$`, 'm'));
    if (!m) throw new Error(`no VAREK_${key} in ${path.join(build, 'product.env')}`);
    return m[1];
  };
  return { appId: value('APP_ID'), productName: value('PRODUCT_NAME'), executableName: value('EXECUTABLE_NAME') };
}

// The data folder of the app for the user whose home is `home`.
export const appDataDir = (build, home) => path.join(home, '.local', 'share', productNames(build).appId);

export function tempBase(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// With a healthy server already on the first ports (another app's) the app would attach to it
// and never run the benchmark page.
const portFree = (port) => new Promise((resolve) => {
  const s = net.createServer();
  s.once('error', () => resolve(false));
  s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
});
export async function waitForFreePorts(ports = [18787, 18788, 18789, 18790], timeout = 60000) {
  for (const port of ports) {
    const deadline = Date.now() + timeout;
    while (!(await portFree(port))) {
      if (Date.now() > deadline) throw new Error(`port ${port} stayed in use`);
      await sleep(250);
    }
  }
}

// Apps still running when the benchmark ends, however it ends.
const running = new Set();
process.on('exit', () => { for (const p of running) p.kill('SIGKILL'); });

// The processes below `pid` (children, their children, ...), from /proc.
export function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const below = (p) => {
    for (let q = parent.get(p); q; q = parent.get(q)) if (q === pid) return true;
    return false;
  };
  for (const p of parent.keys()) if (below(p)) out.push(p);
  return out;
}

// The processes whose executable lies under `dir`: a program of a bundle made for this run (one
// that a process of it restarted into, no longer below the process this run spawned).
export function runningFrom(dir) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`).startsWith(`${dir}/`)) out.push(Number(d));
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

// When process `pid` started (clock ticks since boot), which tells it from a later process
// given the same pid; null when there is none.
export function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

// Ends the processes `seen` (pid -> start time, as taken when each was seen), by pid: SIGTERM,
// then SIGKILL for any left after `graceMs`. A pid that now names another process is left alone.
export async function endProcesses(seen, graceMs = 1500) {
  const same = ([pid, start]) => start !== null && startTime(pid) === start;
  const signal = (name) => {
    for (const entry of seen) if (same(entry)) { try { process.kill(entry[0], name); } catch { /* gone */ } }
  };
  signal('SIGTERM');
  const deadline = Date.now() + graceMs;
  while ([...seen].some(same) && Date.now() < deadline) await sleep(50);
  signal('SIGKILL');
}

// The web-process extension, as a bundle has it, so that pages call through it.
export function copyWebExtension(build, contents) {
  const dir = path.join(contents, 'Resources', 'web-extension');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(build, 'web-extension', 'libvarek_web_extension.so'),
    path.join(dir, 'libvarek_web_extension.so'));
}

// A bundle of `exe` in `base` laid out as the app expects it (<product>.app/Contents/MacOS/
// <executable>, the web-process extension) with the sidecar folder `sidecar` when one is given.
// Answers the bundle's Contents folder and its executable.
export function makeBundle({ build, base, exe, sidecar = null }) {
  const { productName, executableName } = productNames(build);
  const contents = path.join(base, `${productName}.app`, 'Contents');
  const target = path.join(contents, 'MacOS', executableName);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(exe, target);
  fs.chmodSync(target, 0o755);
  if (sidecar) fs.cpSync(sidecar, path.join(contents, 'Resources', 'sidecar'), { recursive: true });
  copyWebExtension(build, contents);
  return { contents, exe: target };
}

// exec -> the pixel `pixel` ([x, y, colour, tolerance]) painted, in ms, measured from outside by
// paint_probe, which also ends the program.
export function timeToPaint(build, pixel, cmd, args, env) {
  const r = spawnSync(path.join(build, 'bench', 'paint_probe'), [...pixel, '60000', cmd, ...args],
    { env, encoding: 'utf8' });
  const m = (r.stdout || '').match(/^painted ([\d.]+)/m);
  if (!m) throw new Error(`${path.basename(cmd)}: not painted (${(r.stderr || '').trim()})`);
  return Number(m[1]);
}

// Starts build/bench/varek_bench in a bundle in the folder `name` under `base` with the page
// script `pageScript` (prefixed by `window.BENCH = config`), the folders `authorized` in its
// stored list and `env` added to its environment (which its server inherits).
export function startBenchApp({ build, base, name = 'app', pageScript, config, authorized = [], env: extra = {} }) {
  base = path.join(base, name);
  fs.mkdirSync(base);
  const { exe } = makeBundle({ build, base, exe: path.join(build, 'bench', 'varek_bench'),
    sidecar: path.join(root, 'bench', 'sidecar') });
  const home = path.join(base, 'home');
  const dataDir = appDataDir(build, home);
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'allowed-folders.json'), JSON.stringify(authorized));
  const results = path.join(base, 'results.txt');
  const script = path.join(base, 'page.js');
  fs.writeFileSync(script, `window.BENCH = ${JSON.stringify(config)};\n` +
    fs.readFileSync(path.join(root, 'bench', 'pages', pageScript), 'utf8'));
  const env = { ...process.env, ...extra, HOME: home, VAREK_BENCH_SCRIPT: script, VAREK_BENCH_RESULTS: results };
  delete env.XDG_DATA_HOME;
  const proc = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'], env });
  // The bench build prints "ui-gap <end ns> <gap us>" for every long gap of the UI thread.
  const gaps = [];
  let pending = '';
  proc.stdout.on('data', (d) => {
    pending += d;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      const m = line.match(/^ui-gap (\d+) (\d+)$/);
      if (m) gaps.push({ end: BigInt(m[1]) * 1000n, us: Number(m[2]) });
    }
  });
  running.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', () => { running.delete(proc); resolve(); }));

  const lines = () => (fs.existsSync(results)
    ? fs.readFileSync(results, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []);
  let seen = 0;
  // The next report of `kind` after the ones already taken.
  async function next(kind, timeout = 600000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const all = lines();
      const failed = all.find((x) => x.kind === 'error');
      if (failed) throw new Error(failed.error);
      const i = all.findIndex((x, j) => j >= seen && x.kind === kind);
      if (i >= 0) {
        seen = i + 1;
        return all[i];
      }
      if (Date.now() > deadline) throw new Error(`no "${kind}" from the page`);
      if (proc.exitCode !== null || proc.signalCode !== null) throw new Error('the app ended');
      await sleep(20);
    }
  }
  // The longest UI-thread gap (ms) that ended between two reports' stamps.
  const longestGap = (from, to) => {
    const a = BigInt(from.at), b = BigInt(to.at);
    return gaps.filter((g) => g.end >= a && g.end <= b).reduce((m, g) => Math.max(m, g.us / 1000), 0);
  };
  async function stop() {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
  }
  return { proc, next, longestGap, stop, gapsLogged: () => gaps.length };
}

// Runs `body(base)` with a fresh temp folder, removed afterwards however the run ends; a
// failure sets the exit status.
export async function withTempBase(prefix, body) {
  const base = tempBase(prefix);
  process.on('exit', () => fs.rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
  try {
    await body(base);
  } catch (e) {
    console.error(String((e && e.stack) || e));
    process.exitCode = 1;
  }
}
