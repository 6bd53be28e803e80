// What the workbench page remembers, as the real server keeps it: shared by servers on any port
// that get the same data directory, changed only by the workbench page itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {createWorkbenchServer} from '../../sidecar/server.mjs';
import {STATE_FILE} from '../../sidecar/state.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const publicDir = path.join(root, 'sidecar', 'public');
const made = [];
after(() => made.forEach((d) => fs.rmSync(d, {recursive: true, force: true})));

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varek-state-'));
  made.push(dir);
  return dir;
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const {port} = s.address(); s.close(() => resolve(port)); });
  });
}

// A real server on a free port; closed when the test ends, also when it fails.
async function serve(t, dataDir) {
  const port = await freePort();
  const server = createWorkbenchServer({port, dataDir, publicDir, log: () => {}});
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${port}`;
}

const put = (origin, body, headers = {}) => fetch(`${origin}/api/state`, {
  method: 'PUT',
  headers: {'Content-Type': 'application/json', Origin: origin, ...headers},
  body: typeof body === 'string' ? body : JSON.stringify(body),
});
const get = async (origin) => (await fetch(`${origin}/api/state`)).json();

// A PUT of `size` bytes that declares no length: the limit must hold while the body streams in.
// Answers the status, or 'cut' when the server closed the connection before answering.
function putStreamed(origin, size) {
  const {port} = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'PUT', path: '/api/state',
      headers: {'Content-Type': 'application/json', Origin: origin, 'Transfer-Encoding': 'chunked'},
    }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', (err) => (['EPIPE', 'ECONNRESET'].includes(err.code) ? resolve('cut') : reject(err)));
    const chunk = Buffer.alloc(64 * 1024, 'a');
    req.write('{"noteDraft":"');
    for (let sent = 0; sent < size; sent += chunk.length) req.write(chunk);
    req.end('"}');
  });
}

test('state written through one port is what a server on another port answers', async (t) => {
  const dataDir = tempDir();
  const first = await serve(t, dataDir);
  assert.deepEqual(await get(first), {}, 'nothing yet');
  const state = {folder: '/案件/甲', noteName: '办案笔记.txt', noteDraft: '第一行\n第二行', appVersion: '0.62.0'};
  assert.equal((await put(first, state)).status, 200);
  const second = await serve(t, dataDir);
  assert.notEqual(first, second);
  assert.deepEqual(await get(second), state);
  // Replaced whole, nothing else kept beside it.
  assert.equal((await put(second, {noteDraft: null, extra: 'dropped'})).status, 200);
  assert.deepEqual(await get(first), {noteDraft: null});
  assert.deepEqual(fs.readdirSync(dataDir), [STATE_FILE], 'no temp file left');
});

test('refusals leave the state as it was', async (t) => {
  const dataDir = tempDir();
  const origin = await serve(t, dataDir);
  const kept = {noteDraft: '别人的笔记'};
  await put(origin, kept);
  const cases = [
    {name: 'another origin', send: () => put(origin, {noteDraft: 'x'}, {Origin: 'http://example.com'}), status: 403},
    {name: 'not JSON', send: () => put(origin, {noteDraft: 'x'}, {'Content-Type': 'text/plain'}), status: 415},
    {name: 'broken JSON', send: () => put(origin, '{"noteDraft":'), status: 400},
    {name: 'too large', send: () => put(origin, {noteDraft: 'x'.repeat(2 * 1024 * 1024)}), status: 413},
    {name: 'too large, streamed', send: async () => ({status: await putStreamed(origin, 2 * 1024 * 1024)}), status: 413},
  ];
  for (const c of cases) {
    const res = await c.send();
    assert.equal(res.status, c.status, c.name);
    assert.deepEqual(await get(origin), kept, c.name);
  }
});

test('a damaged state file starts the page empty instead of failing', async (t) => {
  const dataDir = tempDir();
  fs.writeFileSync(path.join(dataDir, STATE_FILE), '{"folder": ');
  const origin = await serve(t, dataDir);
  assert.deepEqual(await get(origin), {});
});
