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
// usage: node bench/sandbox.mjs [build-dir] [rounds] [memory rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  loadAverage, makeBundle, ratios, root, roundsArg, sleep, spread, summary, tempBase, timeToPaint as paintTime,
  waitForFreePorts,
} from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = roundsArg(process.argv[3], 7);
// The idle memory's samples per side: enough to show both of the groups they fall in.
const memoryRounds = roundsArg(process.argv[4], 15);
const loadStart = loadAverage();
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

// The memory of `pid` and every process below it, in MiB, in all and process by process (by
// name: the engine's, the server's, the sandbox's), so that the samples' groups can be told apart.
function treeMemory(pid) {
  const kib = { uss: 0, rss: 0, dirty: 0, clean: 0 };
  const byName = {};
  const count = {};
  for (const stack = [pid]; stack.length;) {
    const p = stack.pop();
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const field = (f) => Number((rollup.match(new RegExp(`^${f}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
      const uss = field('Private_Clean') + field('Private_Dirty');
      kib.uss += uss;
      kib.dirty += field('Private_Dirty');
      kib.clean += field('Private_Clean');
      kib.rss += field('Rss');
      byName[name] = (byName[name] || 0) + uss / 1024;
      count[name] = (count[name] || 0) + 1;
    } catch { /* gone */ }
    stack.push(...children(p));
  }
  return { uss: kib.uss / 1024, rss: kib.rss / 1024, dirty: kib.dirty / 1024, clean: kib.clean / 1024, byName, count };
}

// Splits samples (MiB) at their widest gap when it is wider than a tenth of the smallest: the
// two groups the idle memory falls in; one group when there is no such gap.
function groups(samples) {
  const sorted = [...samples].sort((a, b) => a.uss - b.uss);
  let at = -1, widest = 0;
  for (let i = 1; i < sorted.length; i++) {
    const gap = sorted[i].uss - sorted[i - 1].uss;
    if (gap > widest) { widest = gap; at = i; }
  }
  if (at < 0 || widest < sorted[0].uss / 10) return [sorted];
  return [sorted.slice(0, at), sorted.slice(at)];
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

// Start-up rounds, then the idle memory's own rounds (many more: its samples fall in groups).
const results = { on: [], off: [] };
for (let i = 0; i < rounds; i++) {
  for (const sandboxed of i % 2 ? [false, true] : [true, false]) {
    await waitForFreePorts([18787]);
    (sandboxed ? results.on : results.off).push(timeToPaint(app, envWith(sandboxed ? {} : OFF), sandboxed));
  }
}
const memory = { on: [], off: [] };
for (let i = 0; i < memoryRounds; i++) {
  for (const sandboxed of i % 2 ? [false, true] : [true, false]) {
    await waitForFreePorts([18787]);
    memory[sandboxed ? 'on' : 'off'].push({ ...(await idleMemory(reporting, envWith(sandboxed ? {} : OFF))), round: i });
  }
}

const on = summary(results.on), off = summary(results.off);
console.log(`exec -> workbench painted, sandbox on ${spread(on, 0, ' ms')} vs off ${spread(off, 0, ' ms')}: ratio of ` +
  `medians ${(on.median / off.median).toFixed(3)}, +${(on.median - off.median).toFixed(0)} ms; per round ` +
  `${spread(ratios(results.on, results.off), 3)} (target <= 1.15)`);

const mib = (x) => x.toFixed(1);
const uss = (xs) => summary(xs.map((x) => x.uss));
console.log(`idle memory of all processes (USS), on ${spread(uss(memory.on), 1, ' MiB')} vs off ` +
  `${spread(uss(memory.off), 1, ' MiB')}: ratio of medians ${(uss(memory.on).median / uss(memory.off).median).toFixed(3)} ` +
  `(target <= 1.05)`);
console.log(`  samples, on:  ${memory.on.map((x) => x.uss.toFixed(0)).join(' ')}`);
console.log(`  samples, off: ${memory.off.map((x) => x.uss.toFixed(0)).join(' ')}`);
// Like with like: the samples of both sides split into the same groups, each group's sides
// compared; and which processes make the difference between the groups.
const all = groups([...memory.on.map((x) => ({ ...x, side: 'on' })), ...memory.off.map((x) => ({ ...x, side: 'off' }))]);
const mid = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
all.forEach((g, i) => {
  const side = (name) => g.filter((x) => x.side === name).map((x) => x.uss);
  const names = [...new Set(g.flatMap((x) => Object.keys(x.byName)))].sort();
  const each = names.map((n) => `${n} ${mib(mid(g.map((x) => x.byName[n] || 0)))} ` +
    `(${[...new Set(g.map((x) => x.count[n] || 0))].sort().join(' or ')} processes)`).join(', ');
  const at = g.map((x) => `${x.side} ${x.round + 1}`).join(', ');
  console.log(`  group ${i + 1} (${mib(g[0].uss)}-${mib(g.at(-1).uss)} MiB): on ${side('on').length} samples, median ` +
    `${mib(mid(side('on')))} MiB; off ${side('off').length}, median ${mib(mid(side('off')))} MiB; on/off ` +
    `${(mid(side('on')) / mid(side('off'))).toFixed(3)}; of which private clean (file pages no other process maps) ` +
    `${mib(mid(g.map((x) => x.clean)))}, private dirty ${mib(mid(g.map((x) => x.dirty)))}; by process (medians, MiB): ${each}; samples ${at}`);
});
// Private dirty pages alone: what the processes themselves wrote, whatever else the machine runs
// (a clean file page counts as private only while no other process maps the same file).
const dirty = (xs) => summary(xs.map((x) => x.dirty));
console.log(`idle private dirty memory, on ${spread(dirty(memory.on), 1, ' MiB')} vs off ` +
  `${spread(dirty(memory.off), 1, ' MiB')}: ratio of medians ${(dirty(memory.on).median / dirty(memory.off).median).toFixed(3)}`);
const rss = (xs) => summary(xs.map((x) => x.rss));
console.log(`the same as RSS, on ${spread(rss(memory.on), 1, ' MiB')} vs off ${spread(rss(memory.off), 1, ' MiB')}: ` +
  `ratio ${(rss(memory.on).median / rss(memory.off).median).toFixed(3)}`);
console.log(`load average at the start ${loadStart}, at the end ${loadAverage()} (a shared machine: the ratios count)`);
console.log(JSON.stringify({ start_ratio: on.median / off.median, added_ms: on.median - off.median,
  memory_ratio: uss(memory.on).median / uss(memory.off).median, start_ms: results, memory }));
