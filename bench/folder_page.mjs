// Page-level benchmarks of reading and writing files, as ratios measured in one run (run under
// Xvfb, see the README):
//   read:   read_file, against fetch() of the same file from the page's loopback server plus
//           the same conversion (into a plain Array for the Array form, none for typed bytes);
//   write:  write_to_folder, against a POST of the same bytes to a server that writes them to a
//           temp file, fsyncs and renames it (durable), and against a POST that only counts
//           them (plain); an Array is turned into bytes for both, as the page API must;
//   memory: the peak resident memory of the shell (UI process) and of the web process during
//           one call, above their level just before it, as a multiple of the file size;
//   path:   the page API's own path (the web-process extension's) against the channel scheme;
//   limit:  one read just over the Array limit (and over the typed limit where typed reads
//           exist), which should be refused at once.
// Arrays at 1, 16 and 64 MiB, typed bytes at 1, 16, 64 and 256 MiB unless told otherwise.
// usage: node bench/folder_page.mjs [build-dir] [rounds] [array MiB,...] [typed MiB,...]
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { MiB, root, startBenchApp, waitForFreePorts, withTempBase } from './lib.mjs';

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 5);
const sizes = (arg, dflt) => (arg !== undefined ? arg.split(',').filter(Boolean).map(Number) : dflt);
const arraySizes = sizes(process.argv[4], [1, 16, 64]);
const typedSizes = sizes(process.argv[5], [1, 16, 64, 256]);
const ARRAY_LIMIT_MIB = 64;
const TYPED_LIMIT_MIB = 1024;

await withTempBase('varek-folder-bench-', async (base) => {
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

  await waitForFreePorts();
  const app = startBenchApp({
    build, base, pageScript: 'folder_page.js', authorized: [dir],
    config: { dir, files, arraySizes, typedSizes, overArray, overTyped, rounds },
  });
  try {
    const r = await app.next('folder', 1800000);
    const rows = [];
    const ratio = (a, b) => (a && b ? a.median / b.median : null);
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
    const o = (v, limit) => (v ? `${v.refused ? 'refused' : 'NOT refused'} in ${v.ms.toFixed(0)} ms` +
      ` (target: refused within 100 ms)${v.text ? `: ${v.text}` : ''}` : 'not measured (no typed reads)');
    console.log(`read just over the Array limit (${ARRAY_LIMIT_MIB} MiB + 1): ${o(r.overArray)}`);
    console.log(`typed read just over the typed limit (${TYPED_LIMIT_MIB} MiB + 1): ${o(r.overTyped)}`);
    if (!r.typedReads) console.log('typed reads: not available (the reply to a typed read was a plain Array)');
  } finally {
    await app.stop();
  }
});
