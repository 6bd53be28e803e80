// A working day in one run, not a test: the UI process's resident size, descriptors and threads
// after each phase, against their values after a warm-up of every phase's work. Phases:
//   calls:     trivial calls (app.version) through the extension;
//   listings:  list_folder of a 1,000-entry folder;
//   files:     a 1 MiB write_to_folder, then the same file read back as typed bytes;
//   menus:     a two-menu window menu built and set, replacing the one before;
//   kills:     the page's web process killed (SIGKILL) one after another: the first is replaced
//              at once; each later one comes within 30 s of the one before, so its bar's button
//              ("重新载入") is pressed.
//   restarts:  the server killed (SIGKILL); the bar's button ("重新启动本机服务") starts another
//              on the same port (the page is not reloaded); the next kill waits for its answer.
// Not here: the update checks against a loopback feed (they need a build of their own with an
// insecure-transport feed).
// Targets: RSS within 5 % of the warm-up's, descriptors and threads back to their baseline.
// `scale` shrinks every count (1: 100,000 calls, 10,000 listings, 1,000 files, 200 menus,
// 100 kills, 200 restarts).
// Run it under Xvfb in a network namespace of its own (see the README).
// usage: [SOAK_<PHASE>=n] node bench/soak.mjs [build-dir] [scale]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { loadAverage, root, sleep, startBenchApp, waitForFreePorts, withTempBase } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const scale = Number(process.argv[3] || 1);
const counts = {
  calls: Math.round(100000 * scale),
  listings: Math.round(10000 * scale),
  files: Math.round(1000 * scale),
  menus: Math.round(200 * scale),
  kills: Math.max(2, Math.round(100 * scale)),
  restarts: Math.max(1, Math.round(200 * scale)),
  ...override(),
};

// SOAK_<PHASE>=n sets one phase's count (0 leaves it out).
function override() {
  const out = {};
  for (const phase of ['calls', 'listings', 'files', 'menus', 'kills', 'restarts']) {
    const v = process.env[`SOAK_${phase.toUpperCase()}`];
    if (v !== undefined) out[phase] = Number(v);
  }
  return out;
}

function uiProcess(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  const fds = fs.readdirSync(`/proc/${pid}/fd`);
  const kinds = fds.map((fd) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/\d+/g, 'N'); } catch { return '?'; } });
  return { rssMiB: field('VmRSS') / 1024, fds: fds.length, threads: field('Threads'), kinds };
}

function webProcesses(appPid) {
  const parent = new Map();
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parent.set(Number(d), Number(stat.slice(close + 2).split(' ')[1]));
      if (stat.slice(stat.indexOf('(') + 1, close) === 'WebKitWebProces') pids.push(Number(d));
    } catch { /* gone */ }
  }
  const below = (p) => { for (let i = 0; p > 1 && i < 10; p = parent.get(p), i++) if (p === appPid) return true; return false; };
  return pids.filter(below);
}

function serversOf(appPid) {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      return stat.slice(stat.indexOf('(') + 1, close) === 'node' && Number(fields[1]) === appPid && fields[0] !== 'Z';
    } catch {
      return false;
    }
  });
}

async function waitUntilAsync(ok, timeout) {
  const deadline = Date.now() + timeout;
  while (!(await ok())) {
    if (Date.now() > deadline) throw new Error('timed out');
    await sleep(100);
  }
}

function windowOf(pid) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', 'Varek'], { encoding: 'utf8' });
  return (r.stdout || '').split('\n').filter(Boolean).pop();
}

// The app's server takes the range's first port, free in the benchmark's network namespace.
const port = 18787;
await waitForFreePorts();
await withTempBase('varek-soak-', async (base) => {
  const folder = path.join(base, 'case');
  fs.mkdirSync(folder);
  for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(folder, `材料-${String(i).padStart(4, '0')}.txt`), 'x');
  const app = startBenchApp({
    build, base, pageScript: 'soak.js', authorized: [folder],
    config: { calls: counts.calls, listings: counts.listings, files: counts.files, menus: counts.menus, folder },
  });
  const rows = [];
  let baseline = null;
  const measure = async (name, n) => {
    await sleep(500);  // replies and freed pages settle
    const now = uiProcess(app.proc.pid);
    if (!baseline) baseline = now;
    rows.push({ phase: name, n, ...now });
  };
  try {
    for (const phase of ['warm-up', 'calls', 'listings', 'files', 'menus']) {
      const r = await app.next('phase');
      if (r.name !== phase) throw new Error(`phase ${r.name}, expected ${phase}`);
      await measure(phase, r.n);
    }
    await app.next('ready');
    let pressed = 0;
    for (let kill = 0; kill < counts.kills; kill++) {
      for (const pid of webProcesses(app.proc.pid)) process.kill(pid, 'SIGKILL');
      // Replaced at once, unless it died within 30 s of the last death: then the bar is up and
      // its button has the keyboard.
      const back = await app.next('ready', 3000).catch(() => null);
      if (back) continue;
      const wid = windowOf(app.proc.pid);
      spawnSync('xdotool', ['windowfocus', '--sync', wid]);
      spawnSync('xdotool', ['key', '--window', wid, 'Return']);
      pressed++;
      await app.next('ready', 60000);
    }
    rows.pressed = pressed;
    await measure('kills', counts.kills);

    for (let i = 0; i < counts.restarts; i++) {
      const [server] = serversOf(app.proc.pid);
      process.kill(server, 'SIGKILL');
      // The watch sees the exit at its next look and puts up the bar, whose button has the
      // keyboard: pressed until a new server runs.
      const wid = windowOf(app.proc.pid);
      const deadline = Date.now() + 20000;
      while (!serversOf(app.proc.pid).some((p) => p !== server)) {
        if (Date.now() > deadline) throw new Error('no new server');
        await sleep(400);
        spawnSync('xdotool', ['windowfocus', '--sync', wid]);
        spawnSync('xdotool', ['key', '--window', wid, 'Return']);
        await sleep(200);
      }
      // The watch waits for the new server's answer, takes its bar away and watches again.
      await waitUntilAsync(() => fetch(`http://127.0.0.1:${port}/api/health`).then((r) => r.ok, () => false), 20000);
      await sleep(1000);
    }
    await measure('restarts', counts.restarts);
  } finally {
    await app.stop();
  }
  console.log('phase     |       n | RSS MiB (vs warm-up) | descriptors | threads');
  for (const r of rows) {
    console.log(`${r.phase.padEnd(9)} | ${String(r.n).padStart(7)} | ${r.rssMiB.toFixed(1).padStart(7)} ` +
      `(${(r.rssMiB / baseline.rssMiB).toFixed(3)})      | ${String(r.fds).padStart(4)} (${r.fds - baseline.fds >= 0 ? '+' : ''}${r.fds - baseline.fds})` +
      `   | ${String(r.threads).padStart(3)} (${r.threads - baseline.threads >= 0 ? '+' : ''}${r.threads - baseline.threads})`);
  }
  console.log(`kills whose bar's button was pressed: ${rows.pressed}`);
  const tally = (kinds) => kinds.reduce((m, k) => m.set(k, (m.get(k) || 0) + 1), new Map());
  const first = tally(rows[0].kinds), last = tally(rows[rows.length - 1].kinds);
  const changed = [...new Set([...first.keys(), ...last.keys()])].filter((k) => first.get(k) !== last.get(k))
    .map((k) => `${k}: ${first.get(k) || 0} -> ${last.get(k) || 0}`);
  console.log(`descriptors that changed from the warm-up to the end: ${changed.join(', ') || 'none'}`);
  for (const r of rows) delete r.kinds;
  console.log(`load average at the end: ${loadAverage()} (a shared machine)`);
  console.log(JSON.stringify({ counts, rows }));
});
