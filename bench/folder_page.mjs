// Page-level benchmarks of reading and writing files, as ratios measured in one run (run under
// Xvfb, see the README):
//   read:   read_file, against fetch() of the same file from the page's loopback server plus
//           the same conversion (into a plain Array for the Array form, none for typed bytes);
//   write:  write_to_folder, against a POST of the same bytes to a server that writes them to a
//           temp file, fsyncs and renames it (durable), and against a POST that only counts
//           them (plain); an Array is turned into bytes for both, as the page API must;
//   memory: the peak resident memory of the shell (UI process) and of the web process during
//           one call, above their level just before it, as a multiple of the file size, each
//           in a fresh app (memory that earlier calls freed would hide a call's cost);
//   path:   the page API's own path (the web-process extension's) against the channel scheme;
//   limit:  one read just over the Array limit (and over the typed limit where typed reads
//           exist), which should be refused at once.
// Arrays at 1, 16 and 64 MiB, typed bytes at 1, 16, 64 and 256 MiB unless told otherwise.
// usage: node bench/folder_page.mjs [build-dir] [rounds] [array MiB,...] [typed MiB,...]
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  MiB, loadAverage, ratios, root, roundsArg, spread, startBenchApp, summary, waitForFreePorts, withTempBase,
} from './lib.mjs';

const summaryOf = (x) => summary(x.all);

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = roundsArg(process.argv[3], 5);
const sizes = (arg, dflt) => (arg !== undefined ? arg.split(',').filter(Boolean).map(Number) : dflt);
const arraySizes = sizes(process.argv[4], [1, 16, 64]);
const typedSizes = sizes(process.argv[5], [1, 16, 64, 256]);
const ARRAY_LIMIT_MIB = 64;
const TYPED_LIMIT_MIB = 1024;

await withTempBase('varek-folder-bench-', async (base) => {
  const loadStart = loadAverage();
  const dir = path.join(base, 'case');
  fs.mkdirSync(dir);
  const files = {};
  for (const mib of new Set([...arraySizes, ...typedSizes])) {
    files[mib] = path.join(dir, `in-${mib}.bin`);
    const fd = fs.openSync(files[mib], 'w');
    for (let left = mib * MiB; left > 0; left -= Math.min(left, 16 * MiB))
      fs.writeSync(fd, crypto.randomBytes(Math.min(left, 16 * MiB)));
    fs.closeSync(fd);
  }
  const overArray = path.join(dir, 'over-array.bin');
  fs.writeFileSync(overArray, crypto.randomBytes(ARRAY_LIMIT_MIB * MiB + 1));
  const overTyped = path.join(dir, 'over-typed.bin');
  fs.closeSync(fs.openSync(overTyped, 'w'));
  fs.truncateSync(overTyped, TYPED_LIMIT_MIB * MiB + 1);  // sparse: nothing is written

  const config = { dir, files, arraySizes, typedSizes, overArray, overTyped, rounds };
  const run = async (name, extra, kind) => {
    await waitForFreePorts();
    const app = startBenchApp({ build, base, name, pageScript: 'folder_page.js', authorized: [dir],
      config: { ...config, ...extra } });
    try {
      return await app.next(kind, 1800000);
    } finally {
      await app.stop();
    }
  };
  {
    const r = await run('timing', {}, 'folder');
    // Each memory figure from a fresh app; typed reads only where the timing run found them.
    for (const [form, sizes] of [['array', arraySizes], ['typed', typedSizes]]) {
      for (const mib of sizes) {
        const row = r[form][mib];
        for (const direction of ['read', 'write']) {
          if (direction === 'read' && form === 'typed' && !r.typedReads) continue;
          try {
            row[direction].memory = await run(`mem-${form}-${mib}-${direction}`, { memory: { form, mib, direction } }, 'memory');
          } catch (e) {
            row[direction].memory = { error: String(e.message || e) };
          }
        }
      }
    }
    const rows = [];
    const ratio = (a, b) => (a && b ? a.median / b.median : null);
    // Per round, with the spread: "0.31 (0.28–0.35, 5 rounds)".
    const perRound = (a, b) => (a && b && a.all.length === b.all.length ? spread(ratios(a.all, b.all), 2) : '-');
    const x = (v) => (v === null || v === undefined ? '-' : v.toFixed(2));
    for (const form of ['array', 'typed']) {
      for (const [mib, row] of Object.entries(r[form])) {
        row.ratio = {
          read: ratio(row.read.channel, row.read.fetch),
          writeVsDurable: ratio(row.write.channel, row.write.durable),
          writeVsPost: ratio(row.write.channel, row.write.post),
          readVsScheme: ratio(row.read.channel, row.read.scheme),
          writeVsScheme: ratio(row.write.channel, row.write.scheme),
        };
        if (row.error) {
          rows.push(`${form.padEnd(5)} ${String(mib).padStart(4)} MiB | failed: ${row.error}`);
          continue;
        }
        const rm = row.read.memory || {}, wm = row.write.memory || {};
        rows.push(`${form.padEnd(5)} ${String(mib).padStart(4)} MiB | read ` +
          `${row.read.channel ? row.read.channel.median.toFixed(0).padStart(5) : '    -'} ms ` +
          `(fetch ${row.read.fetch ? row.read.fetch.median.toFixed(0) : '-'}) x${x(row.ratio.read)} ` +
          `| write ${row.write.channel.median.toFixed(0).padStart(5)} ms (durable ` +
          `${row.write.durable.median.toFixed(0)}, post ${row.write.post.median.toFixed(0)}) ` +
          `x${x(row.ratio.writeVsDurable)} / x${x(row.ratio.writeVsPost)} ` +
          `| peak read ui ${x(rm.ui)} web ${x(rm.web)}, write ui ${x(wm.ui)} web ${x(wm.web)} (x file) ` +
          `| vs the channel scheme: read x${x(row.ratio.readVsScheme)}, write x${x(row.ratio.writeVsScheme)}`);
      }
    }
    console.log(JSON.stringify(r, null, 2));
    console.log('form   size | read_file (fetch ref) ratio | write_to_folder (refs) ratio vs durable / vs post | peak memory');
    for (const line of rows) console.log(line);
    // Typed reads against the least the same reply costs on the channel: the channel scheme's
    // fetch() of the same read_file call, its bytes taken as an ArrayBuffer, and against fetch()
    // of the file from the loopback server; ratios per round.
    for (const [mib, row] of Object.entries(r.typed)) {
      if (row.error || !row.read.channel) continue;
      console.log(`typed read ${mib} MiB: ${spread(summaryOf(row.read.channel), 0, ' ms')}; ` +
        `against a plain read into an ArrayBuffer through the channel scheme ${perRound(row.read.channel, row.read.scheme)} ` +
        `(${spread(summaryOf(row.read.scheme), 0, ' ms')}); against fetch() of the file ${perRound(row.read.channel, row.read.fetch)} ` +
        `(${spread(summaryOf(row.read.fetch), 0, ' ms')})`);
    }
    console.log(`load average at the start ${loadStart}, at the end ${loadAverage()} (a shared machine: the ratios count)`);
    const o = (v, limit) => (v ? `${v.refused ? 'refused' : 'NOT refused'} in ${v.ms.toFixed(0)} ms` +
      ` (target: refused within 100 ms)${v.text ? `: ${v.text}` : ''}` : 'not measured (no typed reads)');
    console.log(`read just over the Array limit (${ARRAY_LIMIT_MIB} MiB + 1): ${o(r.overArray)}`);
    console.log(`typed read just over the typed limit (${TYPED_LIMIT_MIB} MiB + 1): ${o(r.overTyped)}`);
    if (!r.typedReads) console.log('typed reads: not available (the reply to a typed read was a plain Array)');
  }
});
