// Command channel round trip (through the web-process extension) against the channel scheme's
// fetch() and against fetch() to a loopback HTTP server, from the same page, 10,000 calls each;
// prints p50 and p99 and their ratios. Run under Xvfb.
// usage: node bench/roundtrip.mjs [build-dir]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeBundle } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varek-rt-'));
// The bundle, its home and the results go when the run ends, however it ends.
process.on('exit', () => fs.rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
const app = makeBundle({ build, base, exe: path.join(build, 'bench', 'varek_bench'),
  sidecar: path.join(root, 'tests', 'e2e', 'fixtures', 'sidecar') });
const results = path.join(base, 'results.txt');
const p = spawn(app.exe, [], {
  stdio: 'ignore',
  env: { ...process.env, HOME: base,
    // The page's policy lets the channel scheme through, so that both paths can be measured.
    VAREK_E2E_POLICY: "default-src 'self'; connect-src 'self' varek-ipc:",
    VAREK_E2E_SCRIPT: path.join(root, 'bench', 'pages', 'roundtrip.js'), VAREK_E2E_RESULTS: results },
});
const deadline = Date.now() + 180000;
let r = null;
while (!r && Date.now() < deadline) {
  await new Promise((res) => setTimeout(res, 200));
  if (fs.existsSync(results)) r = fs.readFileSync(results, 'utf8').split('\n').filter(Boolean).map(JSON.parse).find((x) => x.kind === 'roundtrip');
}
p.kill('SIGTERM');
await new Promise((res) => (p.exitCode !== null || p.signalCode !== null ? res() : p.once('exit', res)));
if (!r) { console.error('no result'); process.exit(1); }
const ratio = {
  p50: r.channel.p50 / r.http.p50, p99: r.channel.p99 / r.http.p99,
  schemeP50: r.channel.p50 / r.scheme.p50, schemeP99: r.channel.p99 / r.scheme.p99,
};
console.log(JSON.stringify({ ...r, ratio }, null, 2));
const f = (x) => x.toFixed(3);
console.log(`channel (extension${r.bridge ? '' : ' NOT LOADED'}) p50 ${f(r.channel.p50)} ms, p99 ${f(r.channel.p99)} ms; ` +
  `channel scheme p50 ${f(r.scheme.p50)} ms, p99 ${f(r.scheme.p99)} ms; fetch p50 ${f(r.http.p50)} ms, p99 ${f(r.http.p99)} ms`);
console.log(`ratio to the channel scheme: p50 ${f(ratio.schemeP50)}, p99 ${f(ratio.schemeP99)} (target <= 1.0); ` +
  `to fetch: p50 ${f(ratio.p50)}, p99 ${f(ratio.p99)} (target <= 1.0)`);
fs.rmSync(base, { recursive: true, force: true });
