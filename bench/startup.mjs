// Start-up benchmarks, as ratios measured in one run, every program once per round, round after
// round (run under Xvfb, see the README):
//   splash:    exec -> splash page loaded, against the least WebKitGTK window loading the same
//              page from a custom scheme (same window size and compositing setting as the app),
//              once with the engine's web-process sandbox on (as the app runs it) and once off;
//   workbench: exec -> workbench painted, seen from outside: the pixel (27, 22) of the window,
//              inside the workbench top bar's brand mark (#0A84C8), which the splash page never
//              paints (it shares only the background colour). Against
//                launch:       a minimal WebKitGTK program that starts the same
//                              `node launcher.mjs`, polls its port and then makes its first load,
//                              the page, with the sandbox on and off;
//                launch-early: the same with the sandbox on, whose view loads the splash page
//                              right away, so that the engine's web process starts while node
//                              does, as the app's does;
//                floor:        a bare window loading the page from a server that already runs;
//                and launch-early and floor again with the engine told for the whole process
//                that compositing is off (WEBKIT_DISABLE_COMPOSITING_MODE=1, as the app tells
//                it), so that the engine does not probe the GPU as it makes its web context;
//   silent:    exec -> first page loaded in the window (real sidecar in the bundle: the splash
//              page, or the workbench when the server is up first) while three listeners that
//              never answer hold 18787-18789, against the same without them;
//   dead:      a server that runs for a second and exits (code 9) before it ever answers: from
//              its exit to the moment the splash page is told (no reference: the wait for it is
//              90 s without the watch).
// Run it in a network namespace of its own (scripts/isolated): it uses the app's port range.
// usage: node bench/startup.mjs [build-dir] [rounds (odd, at least 5)]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { makeBundle, median, root, sleep, tempBase, timeToPaint as paintTime, waitForFreePorts } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 7);
if (!(rounds >= 5 && rounds % 2 === 1)) {
  console.error('rounds: an odd number, at least 5');
  process.exit(2);
}
const splashPage = path.join(root, 'splash', 'index.html');
const PIXEL = ['27', '22', '0A84C8', '6'];
const APP_PORT = 18787;  // the first port the app tries; the launch references use it too
const reference = path.join(build, 'bench', 'reference_window');

const now = () => process.hrtime.bigint();  // CLOCK_MONOTONIC, as the programs print

function bundle(base, exe, sidecar) {
  const made = makeBundle({ build, base, exe, sidecar });
  return { exe: made.exe, sidecar: path.join(made.contents, 'Resources', 'sidecar') };
}

// Runs `cmd` until it prints a "<what> <ns> <detail>" line whose detail passes `want`; answers
// the ns it printed.
function timeOf(what, cmd, args, want, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let buf = '';
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error(`${cmd}: no ${what}`)); }, 60000);
    p.stdout.on('data', (d) => {
      buf += d;
      for (const line of buf.split('\n').slice(0, -1)) {
        const m = line.match(/^(\w+) (\d+) ?(.*)$/);
        if (m && m[1] === what && want(m[3])) {
          clearTimeout(timer);
          p.once('exit', () => resolve(BigInt(m[2])));
          p.kill('SIGTERM');
          return;
        }
      }
    });
  });
}

// exec -> the "loaded" line whose url passes `want`, in ms.
async function timeToLoad(cmd, args, want, env) {
  const t0 = now();
  return Number((await timeOf('loaded', cmd, args, want, env)) - t0) / 1e6;
}

// exec -> the brand mark's pixel, measured by paint_probe, which also ends the program.
const timeToPaint = (cmd, args, env) => paintTime(build, PIXEL, cmd, args, env);

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A listener that accepts and never answers, as a hung program on a port of the range would.
async function silentListener(port) {
  const sockets = [];
  const server = net.createServer((s) => { sockets.push(s); s.on('error', () => {}); });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
  return () => new Promise((resolve) => { sockets.forEach((s) => s.destroy()); server.close(resolve); });
}

async function healthy(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/api/health`)).ok;
  } catch {
    return false;
  }
}

// Bundles, homes and data folders live under one temp folder, removed when the run ends,
// however it ends.
const base = tempBase('varek-startup-');
process.on('exit', () => fs.rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
let server = null;
try {
  const sidecar = path.join(root, 'sidecar');
  const splashApp = bundle(path.join(base, 'splash'), path.join(build, 'bench', 'varek_bench'), null);
  const app = bundle(path.join(base, 'app'), path.join(build, 'varek'), sidecar);
  const reportingApp = bundle(path.join(base, 'reporting'), path.join(build, 'bench', 'varek_bench'), sidecar);
  // The server that dies: its "node" notes the moment it exits, a second after it started.
  const dyingApp = bundle(path.join(base, 'dying'), path.join(build, 'bench', 'varek_bench'), sidecar);
  const exitMark = path.join(base, 'exit-mark');
  fs.writeFileSync(path.join(dyingApp.sidecar, 'node'), '#!/bin/sh\nexec node -e "' +
    "setTimeout(() => { console.error('node: bad option: --frobnicate'); " +
    "require('fs').writeFileSync(process.env.VAREK_BENCH_EXIT_MARK, String(process.hrtime.bigint())); " +
    'process.exit(9); }, 1000)"\n', { mode: 0o755 });
  const home = (name) => fs.mkdtempSync(path.join(base, `${name}-`));
  const envWith = (extra) => ({ ...process.env, ...extra });

  // The floor's server runs for the whole benchmark, outside the app's port range.
  const floorPort = await freePort();
  server = spawn('node', ['launcher.mjs'], {
    cwd: app.sidecar, stdio: 'ignore',
    env: envWith({ PORT: String(floorPort), VAREK_DATA_DIR: home('floor-data'), VAREK_PARENT_PID: String(process.pid) }),
  });
  while (!(await healthy(floorPort))) await sleep(20);

  const appEnv = () => {
    const env = envWith({ HOME: home('home') });
    delete env.XDG_DATA_HOME;
    return env;
  };
  const noGpuProbe = { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
  const launchRef = (flags, extra = [], env = {}) => async () => {
    await waitForFreePorts([APP_PORT]);
    return timeToPaint(reference, [...flags, 'launch', app.sidecar, String(APP_PORT), ...extra],
      envWith({ HOME: home('home'), VAREK_DATA_DIR: home('launch-data'), ...env }));
  };
  // One measurement per program per round, in this order.
  const programs = {
    splashReference: () => timeToLoad(reference, ['--sandbox', 'page', splashPage], () => true, envWith({ HOME: home('home') })),
    splashReferenceNoSandbox: () => timeToLoad(reference, ['page', splashPage], () => true, envWith({ HOME: home('home') })),
    splash: () => timeToLoad(splashApp.exe, [], (u) => u.startsWith('varek://'), envWith({ HOME: home('home') })),
    floor: async () => timeToPaint(reference, ['--sandbox', 'url', `http://127.0.0.1:${floorPort}/`], envWith({ HOME: home('home') })),
    launch: launchRef(['--sandbox']),
    launchNoSandbox: launchRef([]),
    launchEarly: launchRef(['--sandbox'], [splashPage]),
    launchEarlyNoGpuProbe: launchRef(['--sandbox'], [splashPage], noGpuProbe),
    floorNoGpuProbe: async () => timeToPaint(reference, ['--sandbox', 'url', `http://127.0.0.1:${floorPort}/`],
      envWith({ HOME: home('home'), ...noGpuProbe })),
    app: async () => {
      await waitForFreePorts([APP_PORT]);
      return timeToPaint(app.exe, [], appEnv());
    },
    firstWindow: async () => {
      await waitForFreePorts([APP_PORT]);
      return timeToLoad(reportingApp.exe, [], () => true, appEnv());
    },
    firstWindowSilent: async () => {
      await waitForFreePorts([APP_PORT]);
      const closers = [];
      try {
        for (const port of [18787, 18788, 18789]) closers.push(await silentListener(port));
        return await timeToLoad(reportingApp.exe, [], () => true, appEnv());
      } finally {
        for (const close of closers) await close();
      }
    },
    deadServerTold: async () => {
      await waitForFreePorts([APP_PORT]);
      fs.rmSync(exitMark, { force: true });
      const told = await timeOf('failed', dyingApp.exe, [], () => true,
        { ...appEnv(), VAREK_BENCH_EXIT_MARK: exitMark });
      return Number(told - BigInt(fs.readFileSync(exitMark, 'utf8'))) / 1e6;
    },
  };
  const results = Object.fromEntries(Object.keys(programs).map((k) => [k, []]));
  for (let i = 0; i < rounds; i++)
    for (const [name, measure] of Object.entries(programs)) results[name].push(await measure());

  const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
  const spread = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, [Math.min(...v), Math.max(...v)]]));
  const ratios = {
    splash_vs_reference_sandbox: m.splash / m.splashReference,
    splash_vs_reference_no_sandbox: m.splash / m.splashReferenceNoSandbox,
    workbench_vs_launch_sandbox: m.app / m.launch,
    workbench_vs_launch_no_sandbox: m.app / m.launchNoSandbox,
    workbench_vs_launch_early_view: m.app / m.launchEarly,
    workbench_vs_floor: m.app / m.floor,
    workbench_vs_launch_early_no_gpu_probe: m.app / m.launchEarlyNoGpuProbe,
    workbench_vs_floor_no_gpu_probe: m.app / m.floorNoGpuProbe,
    first_window_silent_vs_none: m.firstWindowSilent / m.firstWindow,
  };
  const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
  console.log(JSON.stringify({ rounds, loadavg: load, median_ms: m, spread_ms: spread, all_ms: results, ratios }, null, 2));
  const f = (k) => `${m[k].toFixed(1)} ms (${spread[k][0].toFixed(0)}–${spread[k][1].toFixed(0)})`;
  const r = (k) => ratios[k].toFixed(3);
  console.log(`load average at the end: ${load}; medians of ${rounds} rounds (spread)`);
  console.log(`exec -> splash loaded: ${f('splash')}; bare window, sandbox on ${f('splashReference')}: ` +
    `${r('splash_vs_reference_sandbox')} (target <= 1.00); sandbox off ${f('splashReferenceNoSandbox')}: ` +
    `${r('splash_vs_reference_no_sandbox')} (target <= 1.12)`);
  console.log(`exec -> workbench painted: ${f('app')}; launch-and-load, sandbox off ${f('launchNoSandbox')}: ` +
    `${r('workbench_vs_launch_no_sandbox')} (target <= 1.00); sandbox on ${f('launch')}: ` +
    `${r('workbench_vs_launch_sandbox')} (target <= 0.95); sandbox on with its view made early ` +
    `${f('launchEarly')}: ${r('workbench_vs_launch_early_view')}; a bare window on a running server ` +
    `${f('floor')}: ${r('workbench_vs_floor')}`);
  console.log(`  against references told that compositing is off, as the app tells its engine: ` +
    `made early ${f('launchEarlyNoGpuProbe')}: ${r('workbench_vs_launch_early_no_gpu_probe')}; ` +
    `a bare window on a running server ${f('floorNoGpuProbe')}: ${r('workbench_vs_floor_no_gpu_probe')}`);
  console.log(`exec -> first window with three silent listeners: ${f('firstWindowSilent')} vs ` +
    `${f('firstWindow')} without: ${r('first_window_silent_vs_none')} (target <= 1.20)`);
  console.log(`a server that exits before it answers: told on the splash page ${f('deadServerTold')} after its exit`);
} catch (e) {
  console.error(String((e && e.stack) || e));
  process.exitCode = 1;
} finally {
  if (server) server.kill('SIGKILL');
  await sleep(200);
}
