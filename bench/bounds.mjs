// What one trusted page can make the shell hold, and how long the shell keeps others waiting
// meanwhile (run under Xvfb, see the README): for each worst case of one kind (a parameter type
// at its worst, a byte part where no bytes fit, a large event), one call in a fresh app:
//   peak:  the shell's (UI process's) peak resident memory during the call, above its level
//          just before, as a multiple of the call's body (the reference, measured in the page);
//   wait:  the longest answer of the `app.version` calls the page makes one after another while
//          the call runs, and the UI thread's longest gap between two ticks of a 10 ms timeout.
// Each case `rounds` times (odd), the rounds interleaved across the cases; the median and the
// spread are shown.
// usage: node bench/bounds.mjs [build-dir] [rounds] [case|case...]
import path from 'node:path';

import { MiB, median, root, startBenchApp, waitForFreePorts, withTempBase } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 3);
const allCases = [
  'text 48 MiB',
  'texts, 249,990 entries',
  'texts, 10 million entries',
  'texts offered 32 MiB of bytes',
  'json, 249,990 empty texts',
  'json offered 32 MiB of bytes',
  'integer offered 32 MiB of bytes',
  'data 32 MiB',
  'byte event 16 MiB, 50 listeners',
  'JSON event 16 MiB text, 50 listeners',
];
// The cases to run, separated by "|"; all of them when none are named.
const cases = process.argv[4] ? allCases.filter((c) => process.argv[4].split('|').includes(c)) : allCases;

await withTempBase('varek-bounds-bench-', async (base) => {
  const got = Object.fromEntries(cases.map((c) => [c, []]));
  let n = 0;
  for (let round = 0; round < rounds; round++) {
    for (const name of cases) {
      await waitForFreePorts();
      const app = startBenchApp({ build, base, name: `run-${n++}`, pageScript: 'bounds_page.js',
        config: { case: name } });
      try {
        const start = await app.next('start', 120000);
        const end = await app.next('end', 300000);
        const r = await app.next('case', 60000);
        r.gap = app.longestGap(start, end);
        got[name].push(r);
      } catch (e) {
        got[name].push({ error: String(e.message || e) });
      } finally {
        await app.stop();
      }
    }
  }
  const spread = (xs, f = (v) => v.toFixed(2)) =>
    `${f(median(xs))} (${f(Math.min(...xs))}–${f(Math.max(...xs))})`;
  console.log('case | body | answer | peak rise (x body) | longest app.version (ms) | longest UI gap (ms) | call (ms)');
  for (const name of cases) {
    const ok = got[name].filter((r) => !r.error);
    if (ok.length === 0) {
      console.log(`${name} | failed: ${got[name].map((r) => r.error).join('; ')}`);
      continue;
    }
    const peak = ok.map((r) => (r.uiRiseKb * 1024) / r.size);
    console.log(`${name} | ${(ok[0].size / MiB).toFixed(1)} MiB | ${ok[0].outcome} | ` +
      `${spread(peak)} (${spread(ok.map((r) => r.uiRiseKb / 1024), (v) => v.toFixed(0))} MiB) | ` +
      `${spread(ok.map((r) => r.longest), (v) => v.toFixed(0))} | ` +
      `${spread(ok.map((r) => r.gap), (v) => v.toFixed(0))} | ` +
      `${spread(ok.map((r) => r.ms), (v) => v.toFixed(0))}`);
  }
});
