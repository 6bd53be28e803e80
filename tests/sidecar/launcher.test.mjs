// The workbench server as the shell runs it: a real `node launcher.mjs` child with a temp data
// directory, a free port and a parent process that the test controls.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {waitFor as pollUntil} from '../e2e/lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sidecarDir = path.join(root, 'sidecar');
const launcherPath = path.join(sidecarDir, 'launcher.mjs');

// The shared poll, with this file's shorter limit and interval (the launcher answers quickly).
const waitFor = (what, probe, options = {}) =>
    pollUntil(what, probe, {timeout: 10000, interval: 50, ...options});

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen({port: 0, host: '127.0.0.1'}, () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Every temp folder a test makes goes when the file's tests are done, however they ended.
const made = [];
after(() => made.forEach((d) => fs.rmSync(d, {recursive: true, force: true})));

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// A process that stands in for the shell: it only has to exist until the test kills it.
function fakeParent() {
  const proc = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], {stdio: 'ignore'});
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {proc, exited};
}

// Starts the launcher the way the shell does. Resolves once it listens (or has exited).
async function startLauncher({port, dataDir, parentPid, env = {}} = {}) {
  const childEnv = {...process.env, NODE_SKIP_PLATFORM_CHECK: '1', ...env};
  if (port !== undefined) childEnv.PORT = String(port);
  if (dataDir !== undefined) childEnv.VAREK_DATA_DIR = dataDir;
  if (parentPid !== undefined) childEnv.VAREK_PARENT_PID = String(parentPid);
  const proc = spawn(process.execPath, [launcherPath], {
    cwd: sidecarDir,
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = {stdout: '', stderr: ''};
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  let exit = null;
  const exited = new Promise(
      (resolve) => proc.on('exit', (code, signal) => resolve((exit = {code, signal}))),
  );
  await waitFor('the launcher to listen or exit', () => exit || /listening on/.test(out.stdout));
  return {proc, out, exited, exitStatus: () => exit};
}

function stop(launcher) {
  if (launcher && launcher.exitStatus() === null) launcher.proc.kill('SIGKILL');
}

// Sends `text` as it stands and collects everything until the server closes the connection.
function rawRequest(port, text, {timeout = 3000} = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({port, host: '127.0.0.1'}, () => socket.write(text));
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('the server did not close the connection'));
    }, timeout);
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('utf8'));
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

function request(port, {method = 'GET', path: p = '/', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
        {host: '127.0.0.1', port, method, path: p, headers: {Connection: 'close', ...headers}},
        (res) => {
          const chunks = [];
          res.on('data', (d) => chunks.push(d));
          res.on(
              'end',
              () => resolve({
                status: res.statusCode,
                headers: res.headers,
                text: Buffer.concat(chunks).toString('utf8')
              }),
          );
        },
    );
    req.on('error', reject);
    req.end(body);
  });
}

describe('a running launcher', () => {
  let port;
  let dataDir;
  let parent;
  let launcher;

  before(async () => {
    port = await freePort();
    dataDir = tempDir('varek-sidecar-data-');
    parent = fakeParent();
    launcher = await startLauncher({port, dataDir, parentPid: parent.proc.pid});
    assert.equal(launcher.exitStatus(), null, launcher.out.stderr);
  });

  after(() => {
    stop(launcher);
    parent.proc.kill('SIGKILL');
  });

  test(
      'answers the shell\'s health probe with 200, "ok":true, and closes the connection',
      async () => {
        const answer = await rawRequest(
            port,
            `GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`,
        );
        assert.ok(answer.startsWith('HTTP/1.1 200'), answer);
        assert.ok(answer.includes('"ok":true'), answer);
        assert.match(answer, /\r\ncontent-type: application\/json\r\n/i);
      });

  test('logs each request on standard output, a health probe only when its answer changes',
       async () => {
         const host = {Host: `127.0.0.1:${port}`};
         const healthLines = () => launcher.out.stdout.match(/^.* \/api\/health .*$/gm) ?? [];
         const logged = (re) => waitFor(`a log line ${re}`, () => re.test(launcher.out.stdout));
         const probe = (headers = host) =>
             request(port, {path: '/api/health?probe=1', headers});
         await probe();
         await request(port, {path: '/api/nothing-1', headers: host});
         await logged(/^\d{4}-\d\d-\d\dT[\d:.]+Z GET \/api\/nothing-1 404$/m);
         const before = healthLines().length;

         for (let i = 0; i < 3; i++) await probe();  // the same answer: not logged
         await probe({Host: 'evil.com'});             // refused: logged
         await probe();                               // answered again: logged
         await probe();
         await request(port, {path: '/api/nothing-2', headers: host});
         await logged(/ GET \/api\/nothing-2 404$/m);
         const added = healthLines().slice(before);
         assert.equal(added.length, 2, added.join('\n'));
         assert.match(added[0], / GET \/api\/health 421 \(the same answer again is not logged\)$/);
         assert.match(
             added[1],
             /^\d{4}-\d\d-\d\dT[\d:.]+Z GET \/api\/health 200 \(the same answer again is not logged\)$/);
       });

  test('refuses every Host but exactly 127.0.0.1:<port>', async () => {
    const wrong = [
      `localhost:${port}`, 'evil.com', `evil.com:${port}`, '127.0.0.1', `127.0.0.1:${port + 1}`,
      `127.0.0.1:${port}.`, `[::1]:${port}`
    ];
    for (const host of wrong) {
      const r = await request(port, {path: '/api/health', headers: {Host: host}});
      assert.equal(r.status, 421, host);
      assert.ok(!r.text.includes('"ok":true'), host);
    }
    // No Host at all, and a second Host header after a good one.
    const none = await rawRequest(port, 'GET /api/health HTTP/1.0\r\n\r\n');
    assert.ok(none.startsWith('HTTP/1.1 421'), none);
    const twice = await rawRequest(
        port,
        `GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:${
            port}\r\nHost: evil.com\r\nConnection: close\r\n\r\n`);
    assert.ok(!twice.startsWith('HTTP/1.1 200'), twice);
  });

  test('serves the workbench page at / without caching, with its files', async () => {
    const host = {Host: `127.0.0.1:${port}`};
    const page = await request(port, {headers: host});
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html; charset=utf-8/);
    assert.equal(page.headers['cache-control'], 'no-store');
    // A strict policy, which the page keeps: no inline script, nothing from elsewhere.
    assert.equal(page.headers['content-security-policy'], "default-src 'self'; img-src 'self' blob:");
    assert.doesNotMatch(page.text, /<script(?![^>]*\ssrc=)[^>]*>/);
    assert.doesNotMatch(page.text, /\son[a-z]+=|\sstyle=/);
    for (const text
             of ['__VAREK__', '请在 Varek 桌面端中打开', '（2026）京0105民初1234号 合同纠纷',
                 '本地文件夹']) {
      assert.ok(page.text.includes(text), text);
    }
    // No external resources: every src and href is same-origin.
    for (const m of page.text.matchAll(/(?:src|href)="([^"]*)"/g)) {
      assert.match(m[1], /^\/[^/]/, m[1]);
    }
    const script = await request(port, {path: '/app.js', headers: host});
    assert.equal(script.status, 200);
    assert.match(script.headers['content-type'], /^text\/javascript/);
    assert.ok(script.text.includes('window.__VAREK__'));
    const style = await request(port, {path: '/style.css', headers: host});
    assert.equal(style.status, 200);
    assert.match(style.headers['content-type'], /^text\/css/);
  });

  test('serves nothing outside its page folder and 404 for unknown paths', async () => {
    const paths = [
      '/../launcher.mjs', '/%2e%2e/launcher.mjs', '/..%2flauncher.mjs', '/..%5claunch.mjs',
      '/%2e%2e%2fserver.mjs', '/public/index.html', '/.hidden', '/nope.html', '/api/nothing',
      '/index.html%00'
    ];
    for (const p of paths) {
      const r = await rawRequest(
          port, `GET ${p} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
      assert.ok(
          r.startsWith('HTTP/1.1 404') || r.startsWith('HTTP/1.1 400'), `${p}: ${r.slice(0, 40)}`);
      assert.ok(!r.includes('createWorkbenchServer'), p);
    }
  });

  test('refuses methods other than GET and HEAD, except POST to the export', async () => {
    const cases = [
      ['PUT', '/', 'GET, HEAD'],
      ['DELETE', '/api/health', 'GET, HEAD'],
      ['POST', '/', 'GET, HEAD'],
      ['OPTIONS', '/api/export', 'POST'],
      ['GET', '/api/export', 'POST'],
    ];
    for (const [method, p, allow] of cases) {
      const r = await request(port, {method, path: p, headers: {Host: `127.0.0.1:${port}`}});
      assert.equal(r.status, 405, `${method} ${p}`);
      assert.equal(r.headers.allow, allow, `${method} ${p}`);
    }
    const head = await request(
        port, {method: 'HEAD', path: '/api/health', headers: {Host: `127.0.0.1:${port}`}});
    assert.equal(head.status, 200);
    assert.equal(head.text, '');
  });

  describe('export through a save grant', () => {
    const token = (n) => n.toString(16).padStart(32, '0');
    let seq = 0;
    let outDir;

    function grant(target, t = token(++seq)) {
      const dir = path.join(dataDir, 'save-grants');
      fs.mkdirSync(dir, {recursive: true});
      fs.writeFileSync(path.join(dir, `${t}.txt`), target);
      return t;
    }

    // The token goes in the address, the rest as the JSON body.
    function exportRequest(body, headers = {}, token = undefined) {
      let t = token;
      let rest = body;
      if (body !== null && typeof body === 'object' && 'token' in body) {
        ({token: t, ...rest} = body);
      }
      const query = t === undefined ? '' : '?token=' + encodeURIComponent(String(t));
      return request(port, {
        method: 'POST',
        path: '/api/export' + query,
        headers: {Host: `127.0.0.1:${port}`, 'Content-Type': 'application/json', ...headers},
        body: typeof rest === 'string' ? rest : JSON.stringify(rest),
      });
    }
    const grantFile = (t) => path.join(dataDir, 'save-grants', `${t}.txt`);

    const leftovers = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.tmp'));

    before(() => {
      outDir = tempDir('varek-sidecar-out-');
    });

    test('replaces the chosen file whole, through a new file renamed over it', async () => {
      const target = path.join(outDir, '案件摘要.txt');
      fs.writeFileSync(target, 'old summary, longer than the new one '.repeat(100));
      fs.chmodSync(target, 0o640);
      const before = fs.statSync(target);
      const t = grant(target);
      const content = '案件摘要\n案号：（2026）京0105民初1234号\n';
      const r = await exportRequest({token: t, content});
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(JSON.parse(r.text), {ok: true, path: target});
      assert.equal(fs.readFileSync(target, 'utf8'), content);
      const now = fs.statSync(target);
      assert.notEqual(now.ino, before.ino, 'written in place, not renamed over');
      assert.equal(now.mode & 0o777, 0o640);
      assert.deepEqual(leftovers(outDir), []);
    });

    test('creates a file that does not exist yet, and uses the grant up', async () => {
      const target = path.join(outDir, 'new summary.txt');
      const t = grant(target);
      const first = await exportRequest({token: t, content: ''});
      assert.equal(first.status, 200, first.text);
      assert.equal(fs.readFileSync(target, 'utf8'), '');
      const again = await exportRequest({token: t, content: 'second'});
      assert.equal(again.status, 404);
      assert.equal(fs.readFileSync(target, 'utf8'), '');
    });

    test(
        'refuses a token that is not 32 lowercase hex digits, without reading any file',
        async () => {
          // A grant-shaped file one folder up: "../x" must not reach it.
          const bait = path.join(outDir, 'bait.txt');
          fs.writeFileSync(path.join(dataDir, 'x.txt'), bait);
          const upper = grant(path.join(outDir, 'upper.txt'), 'ABCDEF' + token(1).slice(6));
          const tokens = [
            '../x', '../../x', upper, token(7).slice(1), token(7) + '0', token(7) + '\n',
            token(7) + '.txt', '', 42, null, undefined
          ];
          for (const t of tokens) {
            const r = await exportRequest({token: t, content: 'x'});
            assert.equal(r.status, 400, JSON.stringify(t));
            assert.equal(JSON.parse(r.text).ok, false);
          }
          assert.ok(!fs.existsSync(bait));
          assert.ok(!fs.existsSync(path.join(outDir, 'upper.txt')));
        });

    test('answers 404 for a grant that does not exist', async () => {
      const r = await exportRequest({token: token(0xdeadbeef), content: 'x'});
      assert.equal(r.status, 404);
      assert.match(JSON.parse(r.text).error, /保存授权/);
    });

    test('a failed write leaves the target and the folder as they were', async () => {
      const folderTarget = path.join(outDir, 'a folder');
      fs.mkdirSync(folderTarget);
      fs.writeFileSync(path.join(folderTarget, 'inside.txt'), 'kept');
      const cases = [
        [folderTarget, outDir],
        [path.join(outDir, 'missing', 'x.txt'), outDir],
      ];
      for (const [target, dir] of cases) {
        const t = grant(target);
        const r = await exportRequest({token: t, content: 'new'});
        assert.equal(r.status, 500, target);
        assert.match(JSON.parse(r.text).error, /^导出失败：/);
        assert.deepEqual(leftovers(dir), []);
        // The grant is back for another try.
        assert.equal(fs.readFileSync(grantFile(t), 'utf8'), target);
      }
      assert.equal(fs.readFileSync(path.join(folderTarget, 'inside.txt'), 'utf8'), 'kept');
    });

    test('refuses malformed requests and grants', async () => {
      const relative = grant('relative/summary.txt');
      const cases = [
        ['not json', {}, 400],
        ['[1,2]', {}, 400],
        [{token: token(3)}, {}, 400],
        [{token: token(3), content: 5}, {}, 400],
        [{token: relative, content: 'x'}, {}, 400],
        [{token: token(3), content: 'x'}, {'Content-Type': 'text/plain'}, 415],
        [
          {token: grant(path.join(outDir, 'csrf.txt')), content: 'x'}, {Origin: 'https://evil.com'},
          403
        ],
        [{token: token(3), content: 'x'}, {Origin: `http://localhost:${port}`}, 403],
      ];
      for (const [body, headers, status] of cases) {
        const r = await exportRequest(body, headers);
        assert.equal(r.status, status, JSON.stringify([body, headers]));
        assert.equal(JSON.parse(r.text).ok, false);
      }
      // A body that is not right leaves a live grant as it was.
      const kept = grant(path.join(outDir, 'kept.txt'));
      for (const body of ['not json', '[1,2]', {content: 5}, {}]) {
        const r = await exportRequest(body, {}, kept);
        assert.equal(r.status, 400, JSON.stringify(body));
        assert.ok(fs.existsSync(grantFile(kept)));
      }
      assert.ok(!fs.existsSync(path.join(outDir, 'kept.txt')));
      assert.ok(!fs.existsSync(path.join(outDir, 'csrf.txt')));
      assert.ok(!fs.existsSync(path.join(sidecarDir, 'relative')));
    });

    test(
        'one grant writes once, however many requests carry its token at the same time',
        async () => {
          const target = path.join(outDir, 'raced.txt');
          const t = grant(target);
          const answers = await Promise.all(Array.from(
              {length: 50}, (_, i) => exportRequest({token: t, content: `export ${i}`})));
          const statuses = answers.map((r) => r.status).sort();
          assert.deepEqual(statuses, [200, ...Array(49).fill(404)]);
          const winner = answers.find((r) => r.status === 200);
          assert.equal(JSON.parse(winner.text).path, target);
          assert.match(fs.readFileSync(target, 'utf8'), /^export \d+$/);
          assert.deepEqual(
              fs.readdirSync(path.join(dataDir, 'save-grants')).filter((n) => n.startsWith(t)), []);
        });

    test('a request without a live grant is answered before its body is sent', async () => {
      const cases = [
        ['unknown token', `?token=${token(0xbadbad)}`, '404'],
        ['no token', '', '400'],
        ['two tokens', `?token=${token(1)}&token=${token(2)}`, '400'],
      ];
      for (const [name, query, status] of cases) {
        // Headers that announce 19 MiB, and no body at all: the answer must not wait for it.
        const answer = await rawRequest(
            port,
            `POST /api/export${query} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
                `Content-Type: application/json\r\nContent-Length: ${19 * 1024 * 1024}\r\n\r\n`);
        assert.ok(answer.startsWith(`HTTP/1.1 ${status}`), `${name}: ${answer}`);
      }
    });

    test('accepts the page\'s own Origin, and refuses a body over 20 MiB', async () => {
      const target = path.join(outDir, 'own origin.txt');
      const ok = await exportRequest(
          {token: grant(target), content: 'ok'}, {Origin: `http://127.0.0.1:${port}`});
      assert.equal(ok.status, 200, ok.text);
      const big = await rawRequest(
          port,
          `POST /api/export?token=${grant(path.join(outDir, 'big.txt'))} HTTP/1.1\r\n` +
              `Host: 127.0.0.1:${port}\r\n` +
              `Content-Type: application/json\r\nContent-Length: ${
                  20 * 1024 * 1024 + 1}\r\n\r\n{"content":`);
      assert.ok(big.startsWith('HTTP/1.1 413'), big);
      // The same without a declared length: the limit holds while the body streams in.
      const streamed = await new Promise((resolve, reject) => {
        const req = http.request(
            {
              host: '127.0.0.1',
              port,
              method: 'POST',
              path: `/api/export?token=${grant(path.join(outDir, 'streamed.txt'))}`,
              headers: {
                Host: `127.0.0.1:${port}`,
                'Content-Type': 'application/json',
                'Transfer-Encoding': 'chunked'
              }
            },
            (res) => {
              res.resume();
              resolve(res.statusCode);
            });
        req.on(
            'error',
            (err) => (['EPIPE', 'ECONNRESET'].includes(err.code) ? undefined : reject(err)));
        const chunk = Buffer.alloc(1024 * 1024, 'a');
        for (let i = 0; i < 21; i++) req.write(chunk);
        req.end();
      });
      assert.equal(streamed, 413);
    });
  });
});

describe('launcher lifetime', () => {
  test('exits by itself soon after the parent process is gone', async () => {
    const parent = fakeParent();
    const launcher = await startLauncher({
      port: await freePort(),
      dataDir: tempDir('varek-sidecar-data-'),
      parentPid: parent.proc.pid
    });
    try {
      assert.equal(launcher.exitStatus(), null, launcher.out.stderr);
      parent.proc.kill('SIGKILL');
      await parent.exited;
      const exit = await waitFor('the launcher to exit', launcher.exitStatus, {timeout: 5000});
      assert.deepEqual(exit, {code: 0, signal: null});
      assert.match(launcher.out.stdout, /parent process \d+ is gone/);
    } finally {
      stop(launcher);
    }
  });

  test('refuses to start with a bad PORT, VAREK_PARENT_PID or VAREK_DATA_DIR', async () => {
    const good = {port: await freePort(), dataDir: tempDir('varek-sidecar-data-')};
    const cases = [
      {...good, port: 'abc'},
      {...good, port: 70000},
      {...good, parentPid: '0'},
      {...good, parentPid: '-1'},
      {...good, parentPid: '12x'},
      {...good, dataDir: 'relative/dir'},
    ];
    for (const c of cases) {
      const launcher = await startLauncher(c);
      const exit = await waitFor('the launcher to exit', launcher.exitStatus);
      assert.equal(exit.code, 1, JSON.stringify(c));
      assert.notEqual(launcher.out.stderr, '', JSON.stringify(c));
    }
  });

  test('exits with an error when the port is taken', async () => {
    const port = await freePort();
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen({port, host: '127.0.0.1'}, resolve));
    try {
      const launcher = await startLauncher({port, dataDir: tempDir('varek-sidecar-data-')});
      const exit = await waitFor('the launcher to exit', launcher.exitStatus);
      assert.equal(exit.code, 1);
      assert.match(launcher.out.stderr, /cannot listen on 127\.0\.0\.1:\d+/);
    } finally {
      holder.close();
    }
  });
});
