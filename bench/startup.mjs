// Start-up benchmarks, as ratios measured in one run (run under Xvfb, see the README):
//   splash:    exec -> splash page loaded, against the least WebKitGTK window loading the same
//              page from a custom scheme, with the same compositing setting as the app;
//   workbench: exec -> workbench painted, seen from outside: the pixel (27, 22) of the window,
//              inside the workbench top bar's brand mark (#0A84C8), which the splash page never
//              paints (it shares only the background colour). Against
//                launch: a minimal WebKitGTK program that starts the same `node launcher.mjs`,
//                        polls its port and loads the page (target: app <= 1.05 x this);
//                floor:  a bare window loading the page from a server that already runs;
//   silent:    exec -> first page loaded in the window (real sidecar in the bundle: the splash
//              page, or the workbench when the server is up first) while three listeners that
//              never answer hold 18787-18789, against the same without them.
// Run it in a network namespace of its own (scripts/isolated): it uses the app's port range.
// usage: node bench/startup.mjs [build-dir] [rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { makeBundle, median, root, sleep, tempBase, timeToPaint as paintTime, waitForFreePorts } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 7);
const splashPage = path.join(root, 'splash', 'index.html');
const PIXEL = ['27', '22', '0A84C8', '6'];
const APP_PORT = 18787;  // the first port the app tries; the launch reference uses it too

const now = () => process.hrtime.bigint();  // CLOCK_MONOTONIC, as the programs print

function bundle(base, exe, withSidecar) {
  const made = makeBundle({ build, base, exe, sidecar: withSidecar ? path.join(root, 'sidecar') : null });
  return { exe: made.exe, sidecar: path.join(made.contents, 'Resources', 'sidecar') };
}

// Runs `cmd` until it prints a "loaded <ns> <url>" line whose url passes `want`; answers ms.
function timeToLoad(cmd, args, want, env) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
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
  const splashApp = bundle(path.join(base, 'splash'), path.join(build, 'bench', 'varek_bench'), false);
  const app = bundle(path.join(base, 'app'), path.join(build, 'varek'), true);
  const reportingApp = bundle(path.join(base, 'reporting'), path.join(build, 'bench', 'varek_bench'), true);
  const home = (name) => fs.mkdtempSync(path.join(base, `${name}-`));
  const envWith = (extra) => ({ ...process.env, ...extra });

  // The floor's server runs for the whole benchmark, outside the app's port range.
  const floorPort = await freePort();
  server = spawn('node', ['launcher.mjs'], {
    cwd: app.sidecar, stdio: 'ignore',
    env: envWith({ PORT: String(floorPort), VAREK_DATA_DIR: home('floor-data'), VAREK_PARENT_PID: String(process.pid) }),
  });
  while (!(await healthy(floorPort))) await sleep(20);

  const results = { splashReference: [], splash: [], floor: [], launch: [], app: [], firstWindow: [], firstWindowSilent: [] };
  for (let i = 0; i < rounds; i++) {
    results.splashReference.push(await timeToLoad(path.join(build, 'bench', 'reference_window'),
      ['page', splashPage], () => true, envWith({ HOME: home('home') })));
    results.splash.push(await timeToLoad(splashApp.exe, [], (u) => u.startsWith('varek://'),
      envWith({ HOME: home('home') })));
    results.floor.push(timeToPaint(path.join(build, 'bench', 'reference_window'),
      ['url', `http://127.0.0.1:${floorPort}/`], envWith({ HOME: home('home') })));
    await waitForFreePorts([APP_PORT]);
    results.launch.push(timeToPaint(path.join(build, 'bench', 'reference_window'),
      ['launch', app.sidecar, String(APP_PORT)],
      envWith({ HOME: home('home'), VAREK_DATA_DIR: home('launch-data') })));
    await waitForFreePorts([APP_PORT]);
    const appEnv = envWith({ HOME: home('home') });
    delete appEnv.XDG_DATA_HOME;
    results.app.push(timeToPaint(app.exe, [], appEnv));
    await waitForFreePorts([APP_PORT]);
    results.firstWindow.push(await timeToLoad(reportingApp.exe, [], () => true, appEnv));
    await waitForFreePorts([APP_PORT]);
    const closers = [];
    try {
      for (const port of [18787, 18788, 18789]) closers.push(await silentListener(port));
      results.firstWindowSilent.push(await timeToLoad(reportingApp.exe, [], () => true, appEnv));
    } finally {
      for (const close of closers) await close();
    }
  }
  const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
  const ratios = {
    splash_vs_reference: m.splash / m.splashReference,
    workbench_vs_launch: m.app / m.launch,
    workbench_vs_floor: m.app / m.floor,
    first_window_silent_vs_none: m.firstWindowSilent / m.firstWindow,
  };
  console.log(JSON.stringify({ rounds, median_ms: m, all_ms: results, ratios }, null, 2));
  const f = (x) => `${x.toFixed(1)} ms`;
  console.log(`exec -> splash loaded: ${f(m.splash)} vs reference ${f(m.splashReference)}: ratio ` +
    `${ratios.splash_vs_reference.toFixed(3)} (target <= 1.10)`);
  console.log(`exec -> workbench painted: ${f(m.app)} vs launch-and-load ${f(m.launch)}: ratio ` +
    `${ratios.workbench_vs_launch.toFixed(3)} (target <= 1.05); vs a bare window on a running ` +
    `server ${f(m.floor)}: ratio ${ratios.workbench_vs_floor.toFixed(3)}`);
  console.log(`exec -> first window with three silent listeners: ${f(m.firstWindowSilent)} vs ` +
    `${f(m.firstWindow)} without: ratio ${ratios.first_window_silent_vs_none.toFixed(3)} (target <= 1.20)`);
} catch (e) {
  console.error(String((e && e.stack) || e));
  process.exitCode = 1;
} finally {
  if (server) server.kill('SIGKILL');
  await sleep(200);
}
