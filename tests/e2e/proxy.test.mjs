// Behind a proxy, as many office machines are set up: the workbench on 127.0.0.1 loads directly,
// the proxy never sees its traffic, and the server keeps the environment the user started with.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  makeBundle, pageScript, rangeFree, removeTemps, reports, startApp, stopApp, tempDir, testSidecar,
  waitFor,
} from './lib.mjs';

afterEach(removeTemps);

// A proxy that records every request it gets (plain or CONNECT) and answers each with 502.
async function recordingProxy() {
  const seen = [];
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let head = '';
    s.on('data', (d) => {
      head += d.toString('latin1');
      const end = head.indexOf('\r\n');
      if (end < 0) return;
      seen.push(head.slice(0, end));
      s.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
  });
  await new Promise((resolve) => server.listen({ port: 0, host: '127.0.0.1' }, resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, seen, close: () => { sockets.forEach((s) => s.destroy()); server.close(); } };
}

async function page() {
  const health = await (await fetch('/api/health', { cache: 'no-store' })).json();
  await report({ step: 'loaded', origin: location.origin, pid: health.pid });
}

function environOf(pid) {
  const pairs = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)
    .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]);
  return Object.fromEntries(pairs);
}

const cases = [
  { name: 'a recording proxy and no no_proxy', proxy: 'live', noProxy: undefined },
  { name: 'a dead proxy and a no_proxy of the user\'s', proxy: 'dead', noProxy: 'intranet.example' },
];

for (const c of cases) {
  test(`the workbench loads directly with ${c.name}`, async (t) => {
    if (!(await rangeFree(t))) return;
    const proxy = await recordingProxy();
    t.after(proxy.close);
    const url = c.proxy === 'live' ? proxy.url : 'http://127.0.0.1:9';
    const results = path.join(tempDir(), 'results.txt');
    const env = { VAREK_E2E_SCRIPT: pageScript(page), VAREK_E2E_RESULTS: results };
    for (const name of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY'])
      env[name] = url;
    env.no_proxy = c.noProxy;
    env.NO_PROXY = c.noProxy;
    // The environment's proxy settings, not a desktop's.
    env.XDG_CURRENT_DESKTOP = undefined;
    const app = startApp(makeBundle({ sidecar: testSidecar }), { env });
    try {
      const loaded = await waitFor('the workbench page', () => reports(results).find((r) => r.step === 'loaded'),
        { timeout: 60000 });
      assert.match(loaded.origin, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.deepEqual(proxy.seen, []);
      // The server sees the user's own settings, untouched.
      const server = environOf(loaded.pid);
      assert.equal(server.http_proxy, url);
      assert.equal(server.no_proxy, c.noProxy);
      assert.equal(server.NO_PROXY, c.noProxy);
      assert.equal(server.WEBKIT_DISABLE_COMPOSITING_MODE, undefined);
    } finally {
      await stopApp(app);
    }
  });
}
