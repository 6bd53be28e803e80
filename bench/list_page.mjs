// Page-level benchmarks of big folders, measured in one run (run under Xvfb, see the README):
//   listing: list_folder of 1,000 / 10,000 / 100,000 / 1,000,000 entries until the page has the
//            parsed listing, against the page fetching the same listing as JSON from its
//            loopback server, and against the plain C++ loop (readdir, lstat, sort) with and
//            without its JSON encoding (bench/list_floor), and against that loop + JSON plus the
//            page's own decoding and parsing of the same bytes; target <= 1.3 x loop + JSON;
//   busy:    while a listing of the biggest folder (and a typed write of 256 MiB) runs, how
//            soon trivial calls from a second frame are answered (target: within 50 ms), and
//            the UI thread's longest gap between two ticks of a 10 ms timeout (target: under
//            50 ms), from the bench build's log.
// usage: node bench/list_page.mjs [build-dir] [rounds] [entries,...] [busy write MiB]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { MiB, root, startBenchApp, waitForFreePorts, withTempBase } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 5);
const counts = (process.argv[4] || '1000,10000,100000,1000000').split(',').map(Number);
const busyMiB = Number(process.argv[5] ?? 256);

// Names in scrambled order, so that the sort has work to do; a few folders and links among
// files, some files with content.
function makeFolder(folder, n) {
  fs.mkdirSync(folder);
  const some = Buffer.from('0123456789abcdef');
  for (let i = 0; i < n; i++) {
    const scrambled = ((i * 2654435761) >>> 0).toString(16).padStart(8, '0');
    const p = path.join(folder, `${scrambled}-证据-${i}.pdf`);
    if (i % 100 === 0) fs.mkdirSync(p);
    else if (i % 100 === 1) fs.symlinkSync('target', p);
    else if (i % 10 === 0) fs.writeFileSync(p, some);
    else fs.closeSync(fs.openSync(p, 'w'));
  }
}

await withTempBase('varek-list-bench-', async (base) => {
  const folders = {};
  for (const n of counts) {
    folders[n] = path.join(base, `case-${n}`);
    makeFolder(folders[n], n);
  }
  const dir = path.join(base, 'out');
  fs.mkdirSync(dir);
  const busyFolder = folders[Math.max(...counts)];

  const authorized = [...Object.values(folders), dir];
  const run = async (phase, body) => {
    await waitForFreePorts();
    const app = startBenchApp({
      build, base, name: phase, pageScript: 'list_page.js', authorized,
      config: { phase, folders, rounds, busyFolder, dir, busyBytes: busyMiB * MiB, busyRounds: 3 },
    });
    try {
      return await body(app);
    } finally {
      await app.stop();
    }
  };
  const { listing } = await run('list', (app) => app.next('list', 1800000));
  const busy = await run('busy', async (app) => {
    const stamps = [];
    for (const name of ['list', ...(busyMiB ? ['write'] : [])])
      for (let round = 0; round < 3; round++)
        stamps.push({ name, round, start: await app.next('busy-start', 600000), end: await app.next('busy-end', 600000) });
    const r = (await app.next('busy', 600000)).busy;
    for (const s of stamps) r[s.name][s.round].uiGapMs = app.longestGap(s.start, s.end);
    return r;
  });

  const floor = {};
  for (const n of counts) {
    const out = spawnSync(path.join(build, 'bench', 'list_floor'), [folders[n], String(rounds)], { encoding: 'utf8' });
    floor[n] = JSON.parse(out.stdout);
  }
  console.log(JSON.stringify({ listing, busy, floor }, null, 2));
  console.log('entries   | list_folder at the page | fetch() JSON  | C++ loop (+JSON)      | page parse | ratio vs loop+JSON | vs loop+JSON+parse | vs fetch');
  for (const n of counts) {
    const c = listing[n].channel.median, f = listing[n].fetch.median, p = listing[n].parse.median, fl = floor[n];
    console.log(`${String(n).padStart(9)} | ${c.toFixed(1).padStart(10)} ms           | ${f.toFixed(1).padStart(8)} ms   | ` +
      `${fl.loop_ms.toFixed(1)} (${fl.loop_and_json_ms.toFixed(1)}) ms | ${p.toFixed(1)} ms | ${(c / fl.loop_and_json_ms).toFixed(2)} (target <= 1.3) | ` +
      `${(c / (fl.loop_and_json_ms + p)).toFixed(2)} | ${(c / f).toFixed(2)}`);
  }
  for (const [name, runs] of Object.entries(busy)) {
    for (const b of runs)
      console.log(`busy ${name}: big call ${b.bigMs.toFixed(0)} ms; trivial call from a second frame: first ` +
        `${b.first === null ? '-' : b.first.toFixed(1)} ms, max ${b.max === null ? '-' : b.max.toFixed(1)} ms over ` +
        `${b.calls} calls (target <= 50); UI thread's longest gap ${b.uiGapMs.toFixed(1)} ms (target < 50` +
        `${b.uiGapMs === 0 ? '; none over 15 ms logged' : ''})`);
  }
});
