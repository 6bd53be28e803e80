// Page-level benchmarks of big folders, measured in one run (run under Xvfb, see the README):
//   listing: list_folder of 1,000 / 10,000 / 100,000 / 1,000,000 entries until the page has the
//            parsed listing, against the floor: the plain C++ loop (readdir, lstat, sort) and its
//            JSON encoding (bench/list_floor, run by the page's server in each round) plus the
//            page's own decoding and parsing of the same bytes; target <= 1.10 at 10k-1M. Also
//            against the loop + JSON alone, and the page fetching the same listing as JSON from
//            its loopback server. All of them round by round, each ratio per round;
//   busy:    while a listing of the biggest folder (and a typed write of 256 MiB) runs, how
//            soon trivial calls from a second frame are answered (target: within 50 ms), and
//            the UI thread's longest gap between two ticks of a 10 ms timeout (target: under
//            50 ms), from the bench build's log.
// usage: node bench/list_page.mjs [build-dir] [rounds] [entries,...] [busy write MiB]
import fs from 'node:fs';
import path from 'node:path';

import { MiB, loadAverage, ratios, root, roundsArg, spread, startBenchApp, summary, waitForFreePorts, withTempBase } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = roundsArg(process.argv[3], 5);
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
  const loadStart = loadAverage();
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
      env: { VAREK_BENCH_FLOOR: path.join(build, 'bench', 'list_floor') },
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

  console.log(JSON.stringify({ listing, busy }, null, 2));
  console.log(`load average at the start ${loadStart}, at the end ${loadAverage()} (the machine is shared; ` +
    'the ratios within one run are what counts)');
  console.log('entries   | list_folder at the page | floor: loop+JSON+parse | ratio per round (target <= 1.10) | ' +
    'ratio of medians | loop (+JSON) | page parse | fetch() JSON | vs fetch');
  for (const n of counts) {
    const row = listing[n];
    const c = summary(row.channel), f = summary(row.fetch), p = summary(row.parse);
    const floorRound = row.loopAndJson.map((x, i) => x + row.parse[i]);
    const fl = summary(floorRound);
    console.log(`${String(n).padStart(9)} | ${spread(c, 1, ' ms')} | ${spread(fl, 1, ' ms')} | ` +
      `${spread(ratios(row.channel, floorRound), 2)} | ${(c.median / fl.median).toFixed(2)} | ` +
      `${summary(row.loop).median.toFixed(1)} (${summary(row.loopAndJson).median.toFixed(1)}) ms | ` +
      `${p.median.toFixed(1)} ms | ${spread(f, 1, ' ms')} | ${spread(ratios(row.channel, row.fetch), 2)}`);
  }
  for (const [name, runs] of Object.entries(busy)) {
    for (const b of runs)
      console.log(`busy ${name}: big call ${b.bigMs.toFixed(0)} ms; trivial call from a second frame: first ` +
        `${b.first === null ? '-' : b.first.toFixed(1)} ms, max ${b.max === null ? '-' : b.max.toFixed(1)} ms over ` +
        `${b.calls} calls (target <= 50); UI thread's longest gap ${b.uiGapMs.toFixed(1)} ms (target < 50` +
        `${b.uiGapMs === 0 ? '; none over 15 ms logged' : ''})`);
  }
});
