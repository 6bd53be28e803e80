// Page-level benchmarks of the folder bridge, as ratios measured in one run (run under Xvfb):
//   read:   read_file of a 64 MiB file into a plain Array, against fetch() of the same file from
//           the page's loopback server plus the same loop into a plain Array (target <= 1.25);
//   write:  write_to_folder of a 64 MiB plain Array, against turning that Array into bytes and
//           a fetch() POST of them to the loopback server (target <= 1.25);
//   memory: the UI process's peak resident memory during one 64 MiB read_file, above its level
//           just before the read, as a multiple of the file size (target <= 4).
// The folder is authorized by writing the stored list before the app starts.
// usage: node bench/folder_page.mjs [build-dir] [rounds] [MiB]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const rounds = Number(process.argv[3] || 5);
const size = Number(process.argv[4] || 64) * 1024 * 1024;

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varek-folder-bench-'));
const contents = path.join(base, 'Varek.app', 'Contents');
fs.mkdirSync(path.join(contents, 'MacOS'), { recursive: true });
const exe = path.join(contents, 'MacOS', 'varek');
fs.copyFileSync(path.join(build, 'bench', 'varek_bench'), exe);
fs.chmodSync(exe, 0o755);
const extDir = path.join(contents, 'Resources', 'web-extension');
fs.mkdirSync(extDir, { recursive: true });
fs.copyFileSync(path.join(build, 'web-extension', 'libvarek_web_extension.so'), path.join(extDir, 'libvarek_web_extension.so'));
fs.cpSync(path.join(root, 'tests', 'e2e', 'fixtures', 'sidecar'), path.join(contents, 'Resources', 'sidecar'),
  { recursive: true });

const home = path.join(base, 'home');
fs.mkdirSync(path.join(base, 'case'));
const dir = fs.realpathSync(path.join(base, 'case'));
const file = path.join(dir, 'big.bin');
fs.writeFileSync(file, crypto.randomBytes(size));
const dataDir = path.join(home, '.local', 'share', 'com.norrowfeld.varek.workbench');
fs.mkdirSync(dataDir, { recursive: true });
fs.writeFileSync(path.join(dataDir, 'allowed-folders.json'), JSON.stringify([dir]));

const control = path.join(base, 'control.txt');
fs.writeFileSync(control, 'wait');
const results = path.join(base, 'results.txt');
const script = path.join(base, 'page.js');
fs.writeFileSync(script, `window.BENCH = ${JSON.stringify({ file, dir, control, rounds })};\n` +
  fs.readFileSync(path.join(root, 'bench', 'pages', 'folder_page.js'), 'utf8'));

// With a healthy server already on the first ports (another app's) the app would attach to it
// and never run this page.
const portFree = (port) => new Promise((resolve) => {
  const s = net.createServer();
  s.once('error', () => resolve(false));
  s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
});
for (const port of [18787, 18788, 18789, 18790]) {
  const deadline = Date.now() + 60000;
  while (!(await portFree(port))) {
    if (Date.now() > deadline) {
      console.error(`port ${port} stayed in use; not started`);
      process.exit(1);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

const env = {
  ...process.env, HOME: home, VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results,
  // Lets the channel scheme through the page's policy, so that both paths can be measured.
  VAREK_E2E_POLICY: "default-src 'self'; connect-src 'self' varek-ipc:",
};
delete env.XDG_DATA_HOME;
const p = spawn(exe, [], { stdio: 'ignore', env });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lines = () => (fs.existsSync(results)
  ? fs.readFileSync(results, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []);
async function until(kind, timeout = 600000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const all = lines();
    const failed = all.find((x) => x.kind === 'error');
    if (failed) throw new Error(failed.error);
    const hit = all.find((x) => x.kind === kind);
    if (hit) return hit;
    if (Date.now() > deadline || p.exitCode !== null) throw new Error(`no "${kind}" from the page`);
    await sleep(20);
  }
}
// kB figures from /proc/<pid>/status.
function status(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(s.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}

try {
  await until('mem-ready', 180000);
  // Writing 5 resets VmHWM to the current RSS; sampling covers a kernel that refuses it.
  let resettable = true;
  try {
    fs.writeFileSync(`/proc/${p.pid}/clear_refs`, '5');
  } catch {
    resettable = false;
  }
  const before = status(p.pid);
  let sampled = before.rss;
  const sampler = setInterval(() => {
    try {
      sampled = Math.max(sampled, status(p.pid).rss);
    } catch {}
  }, 20);
  fs.writeFileSync(`${control}.tmp`, 'go');
  fs.renameSync(`${control}.tmp`, control);
  const memDone = await until('mem-done');
  clearInterval(sampler);
  const after = status(p.pid);
  const peakKb = Math.max(resettable ? after.hwm : 0, sampled);
  const baseKb = resettable ? before.hwm : before.rss;
  const memory = {
    beforeKb: baseKb, peakKb, sampledPeakKb: sampled, resettable, readMs: memDone.ms,
    ratio: ((peakKb - baseKb) * 1024) / size,
  };

  const r = await until('folder');
  const ratio = {
    read: r.read.channel.median / r.read.http.median,
    write: r.write.channel.median / r.write.http.median,
    writeVsRawPost: r.write.channel.median / r.write.rawPost.median,
    readVsScheme: r.read.channel.median / r.read.scheme.median,
    writeVsScheme: r.write.channel.median / r.write.scheme.median,
  };
  console.log(JSON.stringify({ ...r, memory, ratio }, null, 2));
  const mib = (size / 1048576).toFixed(0);
  const ms = (x) => `${x.toFixed(0)} ms`;
  console.log(`read ${mib} MiB: read_file ${ms(r.read.channel.median)}, fetch + Array ` +
    `${ms(r.read.http.median)}, ratio ${ratio.read.toFixed(3)} (target <= 1.25)`);
  console.log(`write ${mib} MiB: write_to_folder ${ms(r.write.channel.median)}, bytes + POST ` +
    `${ms(r.write.http.median)}, ratio ${ratio.write.toFixed(3)} (target <= 1.25); against a POST ` +
    `of ready bytes (${ms(r.write.rawPost.median)}) ${ratio.writeVsRawPost.toFixed(3)}`);
  console.log(`against the channel scheme: read ${ms(r.read.scheme.median)}, ratio ` +
    `${ratio.readVsScheme.toFixed(3)}; write ${ms(r.write.scheme.median)}, ratio ` +
    `${ratio.writeVsScheme.toFixed(3)} (target <= 1.0)`);
  console.log(`UI process peak during a ${mib} MiB read: +${((peakKb - baseKb) / 1024).toFixed(0)} MiB ` +
    `over ${(baseKb / 1024).toFixed(0)} MiB, ${memory.ratio.toFixed(2)} x the file (target <= 4)` +
    `${resettable ? '' : ', from 20 ms RSS samples'}`);
} catch (e) {
  console.error(String(e.message || e));
  process.exitCode = 1;
} finally {
  p.kill('SIGTERM');
  await sleep(500);
  fs.rmSync(base, { recursive: true, force: true });
}
