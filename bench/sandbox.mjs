// What the web-process sandbox costs, as ratios measured in one run (run under Xvfb, see the
// README), the app with the sandbox against the same app whose engine is told to leave it off
// (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; the app's own check runs in both):
//   start:  exec -> workbench painted (the brand mark's pixel, as bench/startup.mjs sees it);
//   memory: the private memory (USS: private clean + dirty pages) of the app and every process
//           below it (server, network and web processes, bubblewrap, the D-Bus proxy), 3 s after
//           the workbench loaded; and their RSS. Not PSS: on a shared machine other programs'
//           engine processes share the same library pages and move it from run to run.
// Rounds alternate the two, so a change in the machine's load falls on both.
// Run it in a network namespace of its own (scripts/isolated): it uses the app's port range.
// usage: node bench/sandbox.mjs [build-dir] [rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { makeBundle, median, root, sleep, tempBase, timeToPaint as paintTime, waitForFreePorts } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 7);
// The brand mark's pixel; without the sandbox the window's bar that says so (35 px) is above it.
const pixel = (sandboxed) => ['27', sandboxed ? '22' : '57', '0A84C8', '6'];
const OFF = { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' };

const bundle = (base, exe) => makeBundle({ build, base, exe, sidecar: path.join(root, 'sidecar') }).exe;

const timeToPaint = (exe, env, sandboxed) => paintTime(build, pixel(sandboxed), exe, [], env);

function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(name));
    } catch { /* gone */ }
  }
  return out;
}

function treeMemory(pid) {
  const kib = { uss: 0, rss: 0 };
  for (const stack = [pid]; stack.length;) {
    const p = stack.pop();
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
      kib.uss += field('Private_Clean') + field('Private_Dirty');
      kib.rss += field('Rss');
    } catch { /* gone */ }
    stack.push(...children(p));
  }
  return { uss: kib.uss / 1024, rss: kib.rss / 1024 };
}

// Starts the reporting app, waits for the workbench to load, lets it settle, measures, ends it.
function idleMemory(exe, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error('no workbench')); }, 60000);
    let buf = '';
    p.stdout.on('data', async (d) => {
      buf += d;
      if (!/^loaded \d+ http:/m.test(buf) || buf === null) return;
      buf = null;
      clearTimeout(timer);
      await sleep(3000);
      const mib = treeMemory(p.pid);
      p.once('exit', () => resolve(mib));
      p.kill('SIGTERM');
    });
  });
}

const base = tempBase('varek-sandbox-bench-');
process.on('exit', () => fs.rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

const app = bundle(path.join(base, 'app'), path.join(build, 'varek'));
const reporting = bundle(path.join(base, 'reporting'), path.join(build, 'bench', 'varek_bench'));
const home = () => fs.mkdtempSync(path.join(base, 'home-'));
const envWith = (extra) => {
  const env = { ...process.env, HOME: home(), ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  return env;
};

const results = { on: [], off: [], memOn: [], memOff: [], rssOn: [], rssOff: [] };
for (let i = 0; i < rounds; i++) {
  for (const sandboxed of i % 2 ? [false, true] : [true, false]) {
    await waitForFreePorts([18787]);
    (sandboxed ? results.on : results.off).push(timeToPaint(app, envWith(sandboxed ? {} : OFF), sandboxed));
    await waitForFreePorts([18787]);
    const mem = await idleMemory(reporting, envWith(sandboxed ? {} : OFF));
    (sandboxed ? results.memOn : results.memOff).push(mem.uss);
    (sandboxed ? results.rssOn : results.rssOff).push(mem.rss);
  }
}
const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
const f = (ms) => `${ms.toFixed(0)} ms`;
console.log(`exec -> workbench painted, sandbox on ${f(m.on)} vs off ${f(m.off)}: ratio ` +
  `${(m.on / m.off).toFixed(3)}, +${(m.on - m.off).toFixed(0)} ms (target <= 1.15; ${rounds} rounds, ` +
  `on ${results.on.map((x) => x.toFixed(0)).join('/')}, off ${results.off.map((x) => x.toFixed(0)).join('/')})`);
console.log(`idle memory of all processes (USS), on ${m.memOn.toFixed(1)} MiB vs off ${m.memOff.toFixed(1)} MiB: ` +
  `ratio ${(m.memOn / m.memOff).toFixed(3)} (target <= 1.05; on ${results.memOn.map((x) => x.toFixed(0)).join('/')}, ` +
  `off ${results.memOff.map((x) => x.toFixed(0)).join('/')})`);
console.log(`the same as RSS, on ${m.rssOn.toFixed(1)} MiB vs off ${m.rssOff.toFixed(1)} MiB: ratio ` +
  `${(m.rssOn / m.rssOff).toFixed(3)}`);
console.log(JSON.stringify({ start_ratio: m.on / m.off, added_ms: m.on - m.off, memory_ratio: m.memOn / m.memOff, medians: m }));
