// Installing as a desktop user does: "varek --install" from an unpacked bundle into a temp home,
// the desktop entry checked by desktop-file-validate and started through its Exec line as a
// launcher would, then "--uninstall" down to the folders it keeps; and a packager's
// "cmake --install" into a temp prefix.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { buildDir, findWindow, pageText, rangeFree, run, stopApp, tempDir, waitFor } from './lib.mjs';

const APP_ID = 'com.norrowfeld.varek.workbench';
const ICON_SIZES = [32, 128, 256];

// The Exec value as a launcher reads it: key-file escapes first, then the quoting rules of the
// command line, then "%%" for a literal percent sign. There are no field codes in ours.
function execArgv(entryText) {
  const line = entryText.split('\n').find((l) => l.startsWith('Exec='));
  assert.ok(line, 'the entry has an Exec line');
  const escapes = { s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' };
  const value = line.slice(5).replace(/\\(.)/g, (m, c) => escapes[c] ?? m);
  const args = [];
  let cur = null;
  let quoted = false;
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    if (quoted) {
      if (c === '\\' && '"`$\\'.includes(value[i + 1])) cur += value[++i];
      else if (c === '"') quoted = false;
      else cur += c;
    } else if (c === '"') {
      quoted = true;
      cur ??= '';
    } else if (c === ' ') {
      if (cur !== null) args.push(cur);
      cur = null;
    } else {
      cur = (cur ?? '') + c;
    }
  }
  if (cur !== null) args.push(cur);
  assert.ok(!args.some((a) => /%[^%]/.test(a.replace(/%%/g, ''))), `no field codes in ${line}`);
  return args.map((a) => a.replace(/%%/g, '%'));
}

function validate(entry) {
  const r = run('desktop-file-validate', [entry]);
  assert.equal(r.code, 0, `desktop-file-validate: ${r.stdout}${r.stderr}`);
  assert.equal(r.stdout.trim(), '', 'desktop-file-validate has nothing to say');
}

// The environment of a desktop session with its own home and the default XDG folders.
function homeEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const k of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME']) delete env[k];
  return env;
}

// Starts argv as a launcher would and waits for the workbench in its window.
async function launch(argv, env) {
  const proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return { proc, out, exited };
}

async function expectWorkbench(app) {
  const wid = await findWindow(app.proc.pid);
  const wmClass = run('xprop', ['-id', wid, 'WM_CLASS']).stdout;
  assert.match(wmClass, new RegExp(`"${APP_ID}", "${APP_ID}"`), wmClass);
  const text = await waitFor('the workbench in the window', async () => {
    const t = await pageText(wid);
    return t.includes('合同纠纷') ? t : null;
  }, { timeout: 45000, interval: 500 });
  assert.match(text, /本地文件夹/);
}

// Every path under `dir` that names the app, relative to `dir`, shortest first.
function appPaths(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const rel = path.relative(dir, p);
      if (/varek/i.test(e.name)) out.push(rel);
      else if (e.isDirectory() && !e.isSymbolicLink()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

test('installed from an unpacked bundle, started from its entry, uninstalled to the kept folders', async (t) => {
  if (!(await rangeFree(t))) return;
  const base = tempDir('varek-install-');
  let app = null;
  try {
    // A home with a space: the Exec line must quote it.
    const home = path.join(base, 'home dir');
    fs.mkdirSync(home);
    const unpacked = path.join(base, 'download', 'Varek.app');
    fs.cpSync(path.join(buildDir, 'Varek.app'), unpacked, { recursive: true });
    // A fresh account: ~/.local/bin is not on PATH before the next login.
    const env = { ...homeEnv(home), PATH: '/usr/local/bin:/usr/bin:/bin' };
    const varek = path.join(unpacked, 'Contents', 'MacOS', 'varek');

    const installed = run(varek, ['--install'], { env });
    assert.equal(installed.code, 0, installed.stderr);
    const bundle = path.join(home, '.local', 'opt', 'Varek.app');
    // The command is on the user's own bin folder, and the output says how to run it until then.
    const command = path.join(home, '.local', 'bin', 'varek');
    assert.equal(fs.readlinkSync(command), path.join(bundle, 'Contents', 'MacOS', 'varek'));
    assert.equal(run(command, ['--version'], { env }).stdout, 'Varek 0.62.0\n');
    assert.ok(installed.stdout.includes(`命令：${command}\n`), installed.stdout);
    assert.ok(installed.stdout.includes(`${path.dirname(command)} 还不在 PATH 中：重新登录后即可直接运行 varek`),
      installed.stdout);
    const onPath = run(varek, ['--install'], { env: { ...env, PATH: `${path.dirname(command)}:${env.PATH}` } });
    assert.equal(onPath.code, 0, onPath.stderr);
    assert.doesNotMatch(onPath.stdout, /PATH/);
    const share = path.join(home, '.local', 'share');
    const entry = path.join(share, 'applications', `${APP_ID}.desktop`);
    validate(entry);
    for (const size of ICON_SIZES) {
      const icon = path.join(share, 'icons', 'hicolor', `${size}x${size}`, 'apps', `${APP_ID}.png`);
      assert.deepEqual(fs.readFileSync(icon),
        fs.readFileSync(path.join(unpacked, 'Contents', 'Resources', 'icons', `${size}x${size}.png`)));
    }
    const text = fs.readFileSync(entry, 'utf8');
    assert.match(text, /^Name=Varek · Quillmar$/m);
    assert.match(text, new RegExp(`^StartupWMClass=${APP_ID}$`, 'm'));

    // Twice is harmless: the same entry, the same bundle.
    const again = run(varek, ['--install'], { env });
    assert.equal(again.code, 0, again.stderr);
    assert.equal(fs.readFileSync(entry, 'utf8'), text);

    const argv = execArgv(text);
    assert.deepEqual(argv, [path.join(bundle, 'Contents', 'MacOS', 'varek')]);
    app = await launch(argv, env);
    await expectWorkbench(app);
    // Not over the running app: the bundle it runs from stays as it is.
    const exe = path.join(bundle, 'Contents', 'MacOS', 'varek');
    const before = fs.statSync(exe).mtimeMs;
    const refused = run(varek, ['--install'], { env });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /Varek 正在运行：请先退出 Varek，再安装。/);
    assert.equal(fs.statSync(exe).mtimeMs, before);
    await stopApp(app);
    app = null;

    const removed = run(path.join(bundle, 'Contents', 'MacOS', 'varek'), ['--uninstall'], { env });
    assert.equal(removed.code, 0, removed.stderr);
    assert.deepEqual(appPaths(home), [
      path.join('.local', 'share', APP_ID),
      path.join('.local', 'share', 'varek'),
    ]);
    assert.ok(fs.existsSync(path.join(share, APP_ID, 'server.log')), 'the data directory is kept');
    for (const gone of [path.join(home, '.local', 'opt'), path.join(share, 'applications'),
      path.join(share, 'icons'), command])
      assert.ok(!fs.existsSync(gone), `${gone} is removed`);
  } finally {
    if (app) await stopApp(app);
    fs.rmSync(base, { recursive: true, force: true });
  }
});

test('cmake --install into a prefix yields a bundle that starts and shows the workbench', async (t) => {
  if (!(await rangeFree(t))) return;
  const base = tempDir('varek-prefix-');
  let app = null;
  try {
    const prefix = path.join(base, 'pre fix');
    const r = run('cmake', ['--install', buildDir, '--prefix', prefix]);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    const entry = path.join(prefix, 'share', 'applications', `${APP_ID}.desktop`);
    validate(entry);
    for (const size of ICON_SIZES)
      assert.ok(fs.existsSync(path.join(prefix, 'share', 'icons', 'hicolor', `${size}x${size}`, 'apps',
        `${APP_ID}.png`)), `${size}px icon`);
    const argv = execArgv(fs.readFileSync(entry, 'utf8'));
    assert.deepEqual(argv, [path.join(prefix, 'Varek.app', 'Contents', 'MacOS', 'varek')]);

    const home = path.join(base, 'home');
    fs.mkdirSync(home);
    app = await launch(argv, homeEnv(home));
    await expectWorkbench(app);
  } finally {
    if (app) await stopApp(app);
    fs.rmSync(base, { recursive: true, force: true });
  }
});

// The system install writes into /opt and /usr/share: here each is a fresh tmpfs in a mount
// namespace of the test's own, so the machine's folders are never touched.
test('--system as root installs into /opt and /usr/share and uninstalls from there', async (t) => {
  if (process.getuid() !== 0 || run('unshare', ['-m', 'true']).code !== 0) {
    t.skip('needs root and mount namespaces');
    return;
  }
  const base = tempDir('varek-system-');
  try {
    const unpacked = path.join(base, 'Varek.app');
    fs.cpSync(path.join(buildDir, 'Varek.app'), unpacked, { recursive: true });
    const varek = path.join(unpacked, 'Contents', 'MacOS', 'varek');
    const entry = `/usr/share/applications/${APP_ID}.desktop`;
    const script = [
      'set -e',
      'mount -t tmpfs tmpfs /opt',
      'mount -t tmpfs tmpfs /usr/share',
      'mount -t tmpfs tmpfs /usr/local/bin',
      `"${varek}" --install --system`,
      'test "$(readlink /usr/local/bin/varek)" = /opt/Varek.app/Contents/MacOS/varek',
      `desktop-file-validate "${entry}"`,
      `grep -x 'Exec=/opt/Varek.app/Contents/MacOS/varek' "${entry}"`,
      ...ICON_SIZES.map((n) => `test -f /usr/share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`),
      'test -x /opt/Varek.app/Contents/MacOS/varek',
      'echo installed',
      `/opt/Varek.app/Contents/MacOS/varek --uninstall --system`,
      'echo left: $(find /opt /usr/share /usr/local/bin -type f -o -type l | sort)',
    ].join('\n');
    const r = run('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script],
      { env: homeEnv(path.join(base, 'root-home')) });
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /^installed$/m);
    assert.match(r.stdout, /^left:$/m, 'nothing of the app is left');
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
});
