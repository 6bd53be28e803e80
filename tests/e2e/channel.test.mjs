// The command channel as a workbench page under a strict Content-Security-Policy meets it: the
// real app on the test sidecar, which sends `default-src 'self'` and serves its script from its
// own origin; commands, bytes both ways and events work, and a foreign-origin iframe is refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  dataDirOf, makeBundle, pageScript, rangeFree, reports, startApp, stopApp, tempDir, testSidecar,
  waitFor,
} from './lib.mjs';

// Runs in the top page and, loaded again from the other host name, in its iframe.
async function page({ file, dir }) {
  if (window !== top) {
    await report({ step: 'frame', origin: location.origin, result: await call('app.version') });
    return;
  }
  const out = { step: 'top', send: typeof window.__varekSend };
  out.version = await call('app.version');
  const read = await call('read_file', { path: file });
  out.read = read.ok ? { length: read.ok.length, head: read.ok.slice(0, 4), array: Array.isArray(read.ok) } : read;
  out.write = await call('write_to_folder', { dir, name: 'out.bin', data: [1, 2, 3, 250] });
  let hear;
  const heard = new Promise((resolve) => (hear = resolve));
  await window.__VAREK__.listen('case:e2e', (e) => hear(e.payload));
  await window.__VAREK__.emit('case:e2e', { n: 3 });
  out.event = await Promise.race([heard, new Promise((r) => setTimeout(() => r('none'), 5000))]);
  await report(out);
  const frame = document.createElement('iframe');
  frame.src = `http://localhost:${location.port}/`;
  document.body.appendChild(frame);
}

test('a page under default-src \'self\': commands, bytes, events; a foreign iframe refused', async (t) => {
  if (!(await rangeFree(t))) return;
  const dir = fs.realpathSync(tempDir('varek-case-'));
  const file = path.join(dir, 'in.bin');
  fs.writeFileSync(file, Buffer.from([9, 8, 7, 6, ...Array(300000).fill(5)]));
  const home = tempDir('varek-home-');
  fs.mkdirSync(dataDirOf(home), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(home), 'allowed-folders.json'), JSON.stringify([dir]));
  const results = path.join(tempDir(), 'results.txt');
  const app = startApp(makeBundle({ sidecar: testSidecar }), {
    home,
    env: {
      VAREK_E2E_SCRIPT: pageScript(page, { file, dir }),
      VAREK_E2E_RESULTS: results,
      VAREK_E2E_POLICY: "default-src 'self'; frame-src http://localhost:*",
    },
  });
  try {
    const top = await waitFor('the page report', () => reports(results).find((r) => r.step === 'top'));
    assert.deepEqual(top, {
      step: 'top',
      send: 'function',
      version: { ok: '0.62.0' },
      read: { length: 300004, head: [9, 8, 7, 6], array: true },
      write: { ok: path.join(dir, 'out.bin') },
      event: { n: 3 },
    });
    assert.deepEqual([...fs.readFileSync(path.join(dir, 'out.bin'))], [1, 2, 3, 250]);
    const frame = await waitFor('the frame report', () => reports(results).find((r) => r.step === 'frame'));
    assert.match(frame.origin, /^http:\/\/localhost:\d+$/);
    assert.deepEqual(frame.result, { err: 'Command app.version not allowed by ACL' });
  } finally {
    await stopApp(app);
  }
});
