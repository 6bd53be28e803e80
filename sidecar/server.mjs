// The workbench's HTTP server: health answer, the page and its files, and the export endpoint.
// It listens on loopback only and answers only requests addressed to exactly 127.0.0.1:<port>,
// so a web page that rebinds its own name to 127.0.0.1 cannot reach it.
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

import {checkToken, claimGrant, exportWithClaim, releaseGrant} from './export.mjs';
import {readState, STATE_LIMIT, writeState} from './state.mjs';

export const EXPORT_BODY_LIMIT = 20 * 1024 * 1024;

// The bundle writes the version of the build beside this file; a source checkout has none.
const VERSION = (() => {
  try {
    return fsSync.readFileSync(new URL('./version.txt', import.meta.url), 'utf8').trim() ||
        '0.62.0';
  } catch {
    return '0.62.0';
  }
})();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

// Every answer: never cached (the page changes with the app), never sniffed, never framed, and
// only this server's own script, styles and connections (the shell's command channel needs no
// exception); images may also be the page's own blob: URLs, which the file preview shows.
const COMMON_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; img-src 'self' blob:",
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
};

function send(res, status, type, body, extra = {}) {
  const data = typeof body === 'string' ? Buffer.from(body, 'utf8') : body;
  res.writeHead(status, {
    ...COMMON_HEADERS,
    'Content-Type': type,
    'Content-Length': data.length,
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : data);
}

function sendText(res, status, text, extra) {
  send(res, status, 'text/plain; charset=utf-8', text, extra);
}

function sendJson(res, status, value, extra) {
  send(res, status, 'application/json', JSON.stringify(value), extra);
}

// The request path without its query, for the log; control characters cannot reach here
// (the HTTP parser refuses them) but the length is the client's choice.
function logPath(url) {
  const q = url.indexOf('?');
  const p = q < 0 ? url : url.slice(0, q);
  return p.length > 200 ? p.slice(0, 200) + '…' : p;
}

function hostHeaderCount(req) {
  let n = 0;
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() === 'host') n++;
  }
  return n;
}

// The file below `publicDir` that a URL path names, or null. Decoding happens once, and any
// path that would leave the folder, or that names a hidden file, names nothing.
function publicFile(publicDir, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded === '/') decoded = '/index.html';
  if (decoded.includes('\0') || decoded.includes('\\')) return null;
  const parts = decoded.split('/').slice(1);
  if (parts.some((p) => p === '' || p.startsWith('.'))) return null;
  const file = path.join(publicDir, ...parts);
  return file.startsWith(publicDir + path.sep) ? file : null;
}

async function serveStatic(res, publicDir, pathname) {
  const file = publicFile(publicDir, pathname);
  if (!file) return sendText(res, 404, '没有这个页面。');
  let data;
  try {
    const st = await fs.stat(file);
    if (!st.isFile()) return sendText(res, 404, '没有这个页面。');
    data = await fs.readFile(file);
  } catch {
    return sendText(res, 404, '没有这个页面。');
  }
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  send(res, 200, type, data);
}

const EXPORT_TOO_LARGE = {ok: false, error: '导出内容太大，最多 20 MiB。'};

// Reads a request body of at most `limit` bytes. Answers the bytes, or null after it has
// answered 413 with `tooLargeAnswer` itself.
function readBody(req, res, limit, tooLargeAnswer) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => refuseUnread(req, res, 413, tooLargeAnswer);
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      tooLarge();
      return resolve(null);
    }
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over) return;
      size += chunk.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        tooLarge();
        resolve(null);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!over) resolve(Buffer.concat(chunks));
    });
    req.on('error', reject);
  });
}

// Answers without reading the (rest of the) body, and closes the connection once the answer is
// out so that the rest of the body is never read either.
function refuseUnread(req, res, status, answer) {
  sendJson(res, status, answer, {Connection: 'close'});
  res.on('finish', () => req.destroy());
}

async function handleExport(req, res, {dataDir, origin, bodyLimit, url}) {
  // Only the workbench page itself may export: a page of another origin in a browser would
  // send its own Origin here.
  const from = req.headers.origin;
  if (from !== undefined && from !== origin) {
    return refuseUnread(req, res, 403, {ok: false, error: '只接受本机工作台页面的导出请求。'});
  }
  const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') {
    return refuseUnread(req, res, 415, {ok: false, error: '导出请求必须是 JSON。'});
  }
  // The grant is checked and claimed before the body is read: a request without one costs
  // nothing, and two requests with one token never both write.
  const tokens = url.searchParams.getAll('token');
  const bad = checkToken(dataDir, tokens.length === 1 ? tokens[0] : undefined);
  if (bad) return refuseUnread(req, res, bad.status, bad.body);
  const {claim, error} = await claimGrant(dataDir, tokens[0]);
  if (error) return refuseUnread(req, res, error.status, error.body);
  let body;
  try {
    body = await readBody(req, res, bodyLimit, EXPORT_TOO_LARGE);
  } catch (err) {
    await releaseGrant(claim);
    throw err;
  }
  if (body === null) return releaseGrant(claim);
  let request;
  try {
    request = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(body));
  } catch {
    await releaseGrant(claim);
    return sendJson(res, 400, {ok: false, error: '导出请求的格式不正确。'});
  }
  const {status, body: answer} = await exportWithClaim(claim, request);
  sendJson(res, status, answer);
}

// GET answers the remembered state, PUT replaces it. Only the workbench page itself may change
// it, as for the export.
async function handleState(req, res, {dataDir, origin}) {
  if (!dataDir) return sendJson(res, req.method === 'GET' ? 200 : 503, {});
  if (req.method === 'GET') return sendJson(res, 200, await readState(dataDir), {'Cache-Control': 'no-store'});
  const from = req.headers.origin;
  if (from !== undefined && from !== origin)
    return refuseUnread(req, res, 403, {ok: false, error: '只接受本机工作台页面的请求。'});
  const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json')
    return refuseUnread(req, res, 415, {ok: false, error: '请求必须是 JSON。'});
  const body = await readBody(req, res, STATE_LIMIT, {ok: false, error: '内容太大。'});
  if (body === null) return;
  let value;
  try {
    value = JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(body));
  } catch {
    return sendJson(res, 400, {ok: false, error: '请求的格式不正确。'});
  }
  await writeState(dataDir, value);
  sendJson(res, 200, {ok: true});
}

// Options: port (number), dataDir (string or ''), publicDir (absolute), log (line => void),
// bodyLimit (bytes, for the export body).
export function createWorkbenchServer({
  port,
  dataDir,
  publicDir,
  log = (line) => console.log(line),
  bodyLimit = EXPORT_BODY_LIMIT,
}) {
  const host = `127.0.0.1:${port}`;
  const origin = `http://${host}`;
  const health =
      JSON.stringify({ok: true, name: 'varek-workbench', version: VERSION, pid: process.pid});

  async function route(req, res) {
    if (req.headers.host !== host || hostHeaderCount(req) !== 1) {
      return sendText(res, 421, `只接受发往 ${host} 的请求。`);
    }
    let url;
    try {
      url = new URL(req.url, origin);
    } catch {
      return sendText(res, 400, '请求地址不正确。');
    }
    const {pathname} = url;
    const isExport = pathname === '/api/export';
    if (req.method === 'POST' && isExport)
      return handleExport(req, res, {dataDir, origin, bodyLimit, url});
    if (pathname === '/api/state' && (req.method === 'GET' || req.method === 'PUT'))
      return handleState(req, res, {dataDir, origin});
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      return sendText(res, 405, '不支持这种请求方法。', {Allow: isExport ? 'POST' : 'GET, HEAD'});
    }
    if (isExport) return sendText(res, 405, '不支持这种请求方法。', {Allow: 'POST'});
    if (pathname === '/api/health') return send(res, 200, 'application/json', health);
    if (pathname.startsWith('/api/')) return sendText(res, 404, '没有这个接口。');
    return serveStatic(res, publicDir, pathname);
  }

  // The shell probes health every few seconds for as long as it runs: a probe is logged only
  // when its answer differs from the last one logged, so the log keeps what happened.
  let lastHealth = null;
  return http.createServer((req, res) => {
    const started = new Date();
    let logged = false;
    const done = () => {
      if (logged) return;
      logged = true;
      const status = res.headersSent ? res.statusCode : '-';
      const where = logPath(req.url);
      let note = '';
      if (where === '/api/health') {
        const answer = `${req.method} ${status}`;
        if (answer === lastHealth) return;
        lastHealth = answer;
        note = ' (the same answer again is not logged)';
      }
      log(`${started.toISOString()} ${req.method} ${where} ${status}${note}`);
    };
    res.on('finish', done);
    res.on('close', done);
    route(req, res).catch((err) => {
      log(`${new Date().toISOString()} error ${req.method} ${logPath(req.url)}: ${
          err && err.stack}`);
      if (!res.headersSent)
        sendText(res, 500, '本机服务出错了，请稍后再试。');
      else
        res.destroy();
    });
  });
}
