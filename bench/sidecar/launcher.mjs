// Benchmark sidecar: answers the health probe and serves a page that runs the script named by
// VAREK_BENCH_SCRIPT, plus the references the benchmarks measure the shell against:
//   GET  /file?path=P        the file's bytes
//   GET  /list?path=P        the folder's listing as JSON, the same records list_folder answers
//                            (built once per folder and kept, so only the transfer is measured)
//   POST /ping               counts the body and answers the count
//   POST /durable?dir=D      writes the body to a temp file in D, fsyncs it, renames it over
//                            D/durable.bin and fsyncs D, as the shell's write does
//   POST /mem/reset          resets the high-water marks of the shell and its web processes
//   GET  /mem/peak           their peak and current resident sizes since the reset (kB)
//   POST /result             appends the body, stamped with the monotonic clock in ns, as one
//                            JSON line to VAREK_BENCH_RESULTS
//   GET  /frame              an empty page of this origin, for a second frame
//   GET  /floor?path=P       one round of the listing floor (the program VAREK_BENCH_FLOOR
//                            names: readdir + lstat + sort + JSON) on P, its figures as JSON,
//                            so that a page takes the floor round by round with its own calls
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const port = Number(process.env.PORT);
const script = process.env.VAREK_BENCH_SCRIPT;
const results = process.env.VAREK_BENCH_RESULTS;
const shellPid = Number(process.env.VAREK_PARENT_PID);

const prelude = `
window.report = (value) => fetch('/result', { method: 'POST', body: JSON.stringify(value) });
`;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// The shell's listing records: name, plain path, size, is_dir, sorted by the
// names' bytes; links are not followed.
function listing(dir) {
  const entries = [];
  for (const name of fs.readdirSync(dir)) {
    const full = path.join(dir, name);
    const st = fs.lstatSync(full);
    entries.push({ name, path: full, size: st.size, is_dir: st.isDirectory() });
  }
  entries.sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
  return Buffer.from(JSON.stringify(entries));
}
const listings = new Map();

// The shell and every web process below it (the engine may put a sandbox launcher between).
function processes() {
  const parent = new Map();
  const comm = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      comm.set(Number(d), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(d), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {}
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === shellPid) return true;
    return false;
  };
  const web = [...comm].filter(([pid, c]) => c.startsWith('WebKitWebProces') && below(pid)).map(([pid]) => pid);
  return { ui: shellPid, web };
}

function status(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((s.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}

let baseline = null;
function resetMemory() {
  const { ui, web } = processes();
  baseline = {};
  for (const pid of [ui, ...web]) {
    try {
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');  // VmHWM := VmRSS
      baseline[pid] = status(pid).hwm;
    } catch {}
  }
  return { ui, web, baseline };
}

// Peak above the level at the reset, in kB: the shell's, and the largest of its web processes.
function peakMemory() {
  const { ui, web } = processes();
  const rise = (pid) => {
    try {
      const s = status(pid);
      return { baseKb: baseline[pid] ?? 0, peakKb: s.hwm, riseKb: s.hwm - (baseline[pid] ?? s.hwm) };
    } catch {
      return null;
    }
  };
  const webs = web.map(rise).filter((x) => x && x.baseKb > 0);
  const topWeb = webs.reduce((a, b) => (a && a.riseKb >= b.riseKb ? a : b), null);
  return { ui: rise(ui), web: topWeb };
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const send = (status, type, body) => {
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  };
  try {
    switch (url.pathname) {
      case '/api/health':
        return send(200, 'application/json', JSON.stringify({ ok: true, pid: process.pid, port }));
      case '/':
        return send(200, 'text/html; charset=utf-8', `<!doctype html><meta charset="utf-8">
<title>benchmark workbench</title><p>benchmark workbench</p><script>${prelude}</script>
<script src="/script.js"></script>`);
      case '/frame':
        return send(200, 'text/html; charset=utf-8', '<!doctype html><meta charset="utf-8"><title>frame</title>');
      case '/script.js':
        return send(200, 'text/javascript', script ? fs.readFileSync(script) : '');
      case '/file':
        return send(200, 'application/octet-stream', fs.readFileSync(url.searchParams.get('path')));
      case '/list': {
        const dir = url.searchParams.get('path');
        if (!listings.has(dir)) listings.set(dir, listing(dir));
        return send(200, 'application/json', listings.get(dir));
      }
      case '/floor': {
        const r = spawnSync(process.env.VAREK_BENCH_FLOOR, [url.searchParams.get('path'), '1'], { encoding: 'utf8' });
        if (r.status !== 0) return send(500, 'text/plain', `list_floor: ${r.stderr || r.error}`);
        return send(200, 'application/json', r.stdout);
      }
      case '/ping':
        return send(200, 'text/plain', String((await readBody(req)).length));
      case '/durable': {
        const dir = url.searchParams.get('dir');
        const temp = path.join(dir, `.durable-${process.pid}-${Date.now()}.tmp`);
        const fd = fs.openSync(temp, 'wx');
        let n = 0;
        try {
          for await (const chunk of req) {
            fs.writeSync(fd, chunk);
            n += chunk.length;
          }
          fs.fsyncSync(fd);
        } finally {
          fs.closeSync(fd);
        }
        fs.renameSync(temp, path.join(dir, 'durable.bin'));
        const dfd = fs.openSync(dir, 'r');
        fs.fsyncSync(dfd);
        fs.closeSync(dfd);
        return send(200, 'text/plain', String(n));
      }
      case '/mem/reset':
        return send(200, 'application/json', JSON.stringify(resetMemory()));
      case '/mem/peak':
        return send(200, 'application/json', JSON.stringify(peakMemory()));
      case '/result': {
        const at = process.hrtime.bigint().toString();
        const value = JSON.parse((await readBody(req)).toString('utf8'));
        if (results) fs.appendFileSync(results, JSON.stringify({ ...value, at }) + '\n');
        return send(200, 'text/plain', 'ok');
      }
      default:
        return send(404, 'text/plain', 'not found');
    }
  } catch (e) {
    send(500, 'text/plain', String(e && e.message || e));
  }
});
server.listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
