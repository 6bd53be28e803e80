// Helpers for end-to-end tests: a real bundle in a temp dir, the real app under Xvfb (or headless
// mutter), xdotool or the accessibility bus for the window and ImageMagick for what the user sees.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// In a Wayland session (tests/with-wayland) there is no X server: the app's dialogs are driven
// through the accessibility bus.
export const wayland = !process.env.DISPLAY && !!process.env.WAYLAND_DISPLAY;
export const buildDir = process.env.VAREK_BUILD_DIR || path.join(root, 'build');
export const TITLE = 'Varek · Quillmar';

// Every folder made here is removed by removeTemps (after each test) and, for whatever is still
// left when the test process ends, at exit, so a failed or aborted test leaves nothing behind.
const temps = new Set();

export function tempDir(prefix = 'varek-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.add(dir);
  return dir;
}

export function removeTemps() {
  for (const dir of temps) {
    // An engine helper of an app that just ended may still be writing into its home.
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    temps.delete(dir);
  }
}
process.on('exit', removeTemps);

// Puts the web-process extension where a bundle's executable looks for it.
export function addWebExtension(contents) {
  const dir = path.join(contents, 'Resources', 'web-extension');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'web-extension', 'libvarek_web_extension.so'),
    path.join(dir, 'libvarek_web_extension.so'));
}

// A bundle laid out as the app expects: Contents/MacOS/varek, Contents/Resources/web-extension
// and Contents/Resources/sidecar. `sidecar` is a folder to copy in (or null for none).
export function makeBundle({ exe = 'varek_e2e', sidecar = null, node = null } = {}) {
  const base = tempDir('varek-bundle-');
  const contents = path.join(base, 'Varek.app', 'Contents');
  const macos = path.join(contents, 'MacOS');
  fs.mkdirSync(macos, { recursive: true });
  const exePath = path.join(macos, 'varek');
  fs.copyFileSync(path.join(buildDir, 'tests', exe), exePath);
  fs.chmodSync(exePath, 0o755);
  addWebExtension(contents);
  const sidecarDir = path.join(contents, 'Resources', 'sidecar');
  if (sidecar) {
    fs.mkdirSync(sidecarDir, { recursive: true });
    fs.cpSync(sidecar, sidecarDir, { recursive: true });
  }
  if (node) {
    fs.mkdirSync(sidecarDir, { recursive: true });
    fs.writeFileSync(path.join(sidecarDir, 'node'), node, { mode: 0o755 });
  }
  return { base, contents, exePath, sidecarDir };
}

export function dataDirOf(home) {
  return path.join(home, '.local', 'share', 'com.norrowfeld.varek.workbench');
}

// Starts the app with its own HOME. Returns the child and a promise of its exit.
export function startApp(bundle, { home = tempDir('varek-home-'), env = {} } = {}) {
  const childEnv = { ...process.env, HOME: home, ...env };
  delete childEnv.XDG_DATA_HOME;
  if (env.XDG_DATA_HOME) childEnv.XDG_DATA_HOME = env.XDG_DATA_HOME;
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete childEnv[k];
  const proc = spawn(bundle.exePath, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, home, out, exited };
}

export async function stopApp(app) {
  if (app.proc.exitCode === null && app.proc.signalCode === null) {
    app.proc.kill('SIGTERM');
    const timer = setTimeout(() => app.proc.kill('SIGKILL'), 10000);
    await app.exited;
    clearTimeout(timer);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, probe, { timeout = 30000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

export function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024, ...opts });
  return { code: r.status, stdout: r.stdout || '', stderr: r.stderr || '' };
}

export function xdotool(...args) {
  return run('xdotool', args);
}

const atspiScript = path.join(root, 'tests', 'e2e', 'atspi.py');

// Runs tests/e2e/atspi.py (see there) without blocking this process; answers its output.
export function atspi(command, pid, ...args) {
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', [atspiScript, command, String(pid), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`atspi ${command} ${args.join(' ')}: ${err.trim()}`))));
  });
}

// The visible window of process `pid` whose title matches `name`.
export async function findWindow(pid, { name = TITLE, timeout = 30000, interval = 100 } = {}) {
  return waitFor(`window "${name}" of ${pid}`, () => {
    const r = xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', name);
    const ids = r.stdout.split('\n').filter(Boolean);
    return ids.length ? ids[ids.length - 1] : null;
  }, { timeout, interval });
}

export function geometry(wid) {
  const r = xdotool('getwindowgeometry', '--shell', wid);
  const g = Object.fromEntries(r.stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
}

export function screenshot(wid, file) {
  const r = run('import', ['-window', wid, file]);
  if (r.code !== 0) throw new Error(`import failed: ${r.stderr}`);
  return file;
}

// The pixels of a region as [r, g, b] triples.
export function pixels(file, x, y, w, h) {
  const r = run('convert', [file, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-depth', '8', 'txt:-']);
  const out = [];
  for (const line of r.stdout.split('\n')) {
    const m = line.match(/#([0-9A-Fa-f]{6})/);
    if (m && !line.startsWith('#')) {
      const v = parseInt(m[1], 16);
      out.push([(v >> 16) & 255, (v >> 8) & 255, v & 255]);
    }
  }
  return out;
}

export function near([r, g, b], hex, tolerance = 6) {
  const v = parseInt(hex.replace('#', ''), 16);
  return Math.abs(r - ((v >> 16) & 255)) <= tolerance && Math.abs(g - ((v >> 8) & 255)) <= tolerance &&
    Math.abs(b - (v & 255)) <= tolerance;
}

export function pidAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie still answers kill(0); it is gone for the user.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

export function portFree(port) {
  return new Promise((resolve) => {
    import('node:net').then(({ default: net }) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
    });
  });
}

// What the focused window shows, as a user would copy it: select all, copy, read the clipboard.
export async function pageText(wid) {
  xdotool('windowfocus', '--sync', wid);
  xdotool('key', '--clearmodifiers', 'ctrl+a');
  xdotool('key', '--clearmodifiers', 'ctrl+c');
  await sleep(300);
  return run('xclip', ['-o', '-selection', 'clipboard']).stdout;
}

export const testSidecar = path.join(root, 'tests', 'e2e', 'fixtures', 'sidecar');

// Lines the test sidecar's page reported, parsed.
export function reports(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A listener that accepts and never answers. It counts the connections it accepted and those
// the other side has closed (a probe that gave up). With `trickle` it sends one byte that is
// no answer every so many ms, which keeps a probe reading until its whole-answer limit.
export async function silentListener(port, { trickle = 0 } = {}) {
  const net = (await import('node:net')).default;
  const sockets = [];
  const counts = { accepted: 0, closedByPeer: 0 };
  const server = net.createServer((s) => {
    sockets.push(s);
    counts.accepted++;
    s.on('end', () => counts.closedByPeer++);
    s.on('error', () => {});
    if (trickle) {
      const timer = setInterval(() => s.write('x'), trickle);
      s.on('close', () => clearInterval(timer));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host: '127.0.0.1' }, resolve);
  });
  return { counts, close: () => { sockets.forEach((s) => s.destroy()); server.close(); } };
}

export function writeScript(body) {
  const file = path.join(tempDir(), 'script.js');
  fs.writeFileSync(file, body);
  return file;
}

// Waits for the ports the app scans first to be free: with a healthy server on one of them
// (another app's, or an earlier test's that is still letting go) the app would attach to it.
// Skips the test when they stay busy.
export async function rangeFree(t, { ports = [18787, 18788, 18789, 18790], timeout = 60000 } = {}) {
  for (const p of ports) {
    try {
      await waitFor(`port ${p} to be free`, () => portFree(p), { timeout, interval: 250 });
    } catch {
      t.skip(`port ${p} stayed in use for ${timeout / 1000} s`);
      return false;
    }
  }
  return true;
}

// A page script file for the test sidecar: `fn` is called in the page with `params`.
export function pageScript(fn, params = {}) {
  const file = path.join(tempDir('varek-script-'), 'script.js');
  const crashed = `(e) => report({ step: 'crashed', error: String(e && e.stack || e) })`;
  fs.writeFileSync(file, `(${fn.toString()})(${JSON.stringify(params)}).catch(${crashed});\n`);
  return file;
}

// The report at `index` once the page has sent it.
export function nthReport(file, index, { timeout = 30000 } = {}) {
  return waitFor(`report ${index} in ${file}`, () => reports(file)[index], { timeout });
}

// A native dialog of the app, found by its title once it is on screen; it appears only after
// the page has asked for it.
export function findDialog(title, { timeout = 30000 } = {}) {
  return waitFor(`dialog "${title}"`, () => {
    const r = xdotool('search', '--onlyvisible', '--name', title);
    const ids = r.stdout.split('\n').filter(Boolean);
    return ids.length ? ids[ids.length - 1] : null;
  }, { timeout });
}

// Answers a dialog as a user at the keyboard: focus it, then each step is {key}, {type} or
// {wait} (ms). Returns once the dialog has left the screen, so the next search cannot find it
// again.
export async function answerDialog(wid, steps) {
  xdotool('windowfocus', '--sync', wid);
  for (const s of steps) {
    if (s.key) xdotool('key', '--clearmodifiers', s.key);
    else if (s.type) xdotool('type', '--clearmodifiers', '--delay', '15', s.type);
    await sleep(s.wait ?? 200);
  }
  await waitFor(`dialog ${wid} to close`, () => {
    const r = xdotool('search', '--onlyvisible', '--name', '.');
    return !r.stdout.split('\n').includes(wid);
  }, { timeout: 10000 });
}

// The folder picker opens at the home folder; the location entry takes a full path. Once the
// parent folder has loaded, the entry completes a typed folder name inline with a selected "/",
// and Return on "<folder>/" would answer the first subfolder: Delete drops the completion.
export async function chooseFolder(title, folder) {
  if (wayland) return atspi('choose', 0, title, folder);
  await answerDialog(await findDialog(title),
    [{ key: 'ctrl+l' }, { type: folder, wait: 600 }, { key: 'Delete' }, { key: 'Return' }]);
}

// The save dialog's name entry takes a full path. It is set through the accessibility bus on X11
// too: typed keys of CJK text are dropped now and then under load.
export async function chooseSavePath(title, file) {
  return atspi('choose', 0, title, file);
}

// Return, or the accept button, takes what the dialog proposes.
export async function acceptDialog(title) {
  if (wayland) return atspi('accept', 0, title);
  await answerDialog(await findDialog(title), [{ key: 'Return' }]);
}

// Escape closes a file dialog without an answer.
export async function cancelDialog(title) {
  if (wayland) return atspi('cancel', 0, title);
  await answerDialog(await findDialog(title), [{ key: 'Escape' }]);
}

// The text of the dialog's focused entry, as a user would copy it.
export const focusedText = pageText;

// Every file of a tree with its mode and a digest of its bytes.
export function treeDigest(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const st = fs.lstatSync(p);
      const rel = path.relative(dir, p);
      if (e.isDirectory()) {
        out[rel] = `dir ${st.mode}`;
        walk(p);
      } else if (e.isSymbolicLink()) {
        out[rel] = `link ${fs.readlinkSync(p)}`;
      } else {
        out[rel] = `file ${st.mode} ${crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex')}`;
      }
    }
  };
  walk(dir);
  return out;
}

// An old build and a signed release of a newer one for a loopback feed, both kept under `work`
// with their key, so a second run only rebuilds what changed. `release(args, env)` runs the
// release script again with more arguments.
export function releaseBuilds({ work, feed, oldVersion, newVersion, notes, cmakeArgs = [] }) {
  fs.mkdirSync(work, { recursive: true });
  const key = path.join(work, 'key');
  if (!fs.existsSync(`${key}.sec`)) {
    const r = run('minisign', ['-G', '-W', '-p', `${key}.pub`, '-s', `${key}.sec`]);
    if (r.code !== 0) throw new Error(`minisign -G: ${r.stderr}`);
  }
  const pubkey = fs.readFileSync(`${key}.pub`).toString('base64');
  // The machine is shared: at most four compile jobs unless the caller says otherwise.
  const jobs = { VAREK_JOBS: process.env.VAREK_JOBS || '4' };
  const args = [
    `-DVAREK_UPDATER_ENDPOINT=${feed}/latest.json`, `-DVAREK_UPDATER_PUBKEY=${pubkey}`,
    '-DVAREK_UPDATER_INSECURE_TRANSPORT=ON', '-DVAREK_BUILD_TESTS=OFF', '-DVAREK_BUILD_BENCH=OFF',
    ...cmakeArgs,
  ].join(' ');
  const old = run(path.join(root, 'scripts', 'build'), ['varek_bundle'], {
    env: { ...process.env, ...jobs, VAREK_BUILD_DIR: path.join(work, 'old'),
      VAREK_CMAKE_ARGS: `${args} -DVAREK_VERSION=${oldVersion}` },
  });
  if (old.code !== 0) throw new Error(`the old build failed: ${old.stdout}${old.stderr}`);
  const notesFile = path.join(work, 'notes.txt');
  fs.writeFileSync(notesFile, notes);
  // The new version through the release script, into its build folder's release/ by default.
  const release = (more = [], env = {}) => run(path.join(root, 'scripts', 'release'),
    [newVersion, '--notes', notesFile, '--url',
      `${feed}/Varek-${newVersion}-linux-${{ x64: 'x86_64', arm64: 'aarch64' }[process.arch]}.app.tar.gz`,
      '--test-feed', ...more], {
      env: { ...process.env, ...jobs, VAREK_BUILD_DIR: path.join(work, 'new'), VAREK_CMAKE_ARGS: args,
        VAREK_RELEASE_KEY: `${key}.sec`, ...env },
    });
  const rel = release();
  if (rel.code !== 0) throw new Error(`the release failed: ${rel.stdout}${rel.stderr}`);
  const [pkg, , feedFile] = rel.stdout.trim().split('\n');
  return { oldApp: path.join(work, 'old', 'Varek.app'), newApp: path.join(work, 'new', 'Varek.app'),
    pkg, feed: feedFile, key: `${key}.sec`, release };
}
