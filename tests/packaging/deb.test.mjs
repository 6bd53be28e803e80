// The Debian package as a user gets it: made by scripts/package, checked by lintian and
// appstreamcli, installed with apt-get, started through its installed desktop entry, and removed
// without leaving anything outside the user's home. It installs into the system: root only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { dataDirOf, pidAlive, removeTemps, root, run, tempDir, waitFor } from '../e2e/lib.mjs';

const ID = 'com.norrowfeld.varek.workbench';
const ENTRY = `/usr/share/applications/${ID}.desktop`;
const METAINFO = `/usr/share/metainfo/${ID}.metainfo.xml`;
const EXE = '/usr/lib/varek/Varek.app/Contents/MacOS/varek';
const buildDir = process.env.VAREK_DEB_BUILD_DIR || path.join(root, 'build-deb');

const has = (tool) => run('sh', ['-c', `command -v ${tool}`]).code === 0;
const installed = () =>
  run('dpkg-query', ['-W', '-f=${Status}', 'varek']).stdout.includes('install ok installed');

function whyNot() {
  if (process.getuid() !== 0) return 'needs root: it installs the package into the system';
  for (const tool of ['apt-get', 'dpkg-shlibdeps', 'lintian', 'appstreamcli', 'xvfb-run'])
    if (!has(tool)) return `${tool} is not installed (scripts/install-deps --test installs it)`;
  if (installed()) return 'varek is installed on this machine already; the test would replace it';
  return false;
}

// Every path outside the homes and temp folders that carries the app's names.
function traces() {
  const tops = ['/usr', '/etc', '/opt', '/var/lib', '/var/cache', '/srv'].filter(fs.existsSync);
  const r = run('find', [...tops, '-xdev', '(', '-iname', '*varek*', '-o', '-iname',
    '*norrowfeld*', ')', '-print']);
  return r.stdout.split('\n').filter(Boolean).sort();
}

const apt = (...args) => run('apt-get', ['-y', '-q', ...args],
  { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });

test('the .deb builds, passes lintian, installs, starts from its entry and goes without a trace',
  { skip: whyNot() }, async (t) => {
    let session = null;
    t.after(() => {
      if (session && session.exitCode === null) {
        try { process.kill(-session.pid, 'SIGKILL'); } catch {}
      }
      if (installed()) apt('purge', 'varek');
      removeTemps();
    });

    const made = run(path.join(root, 'scripts', 'package'), ['deb'],
      { env: { ...process.env, VAREK_BUILD_DIR: buildDir } });
    assert.equal(made.code, 0, made.stderr);
    const [deb, debug] = made.stdout.trim().split('\n').slice(-2);
    assert.match(deb, /\/varek_0\.62\.0_[a-z0-9]+\.deb$/);
    assert.ok(fs.existsSync(debug), debug);
    assert.match(run('tar', ['tzf', debug]).stdout, /varek\.debug/);

    const lint = run('lintian', [deb]);
    assert.doesNotMatch(lint.stdout, /^E: /m, lint.stdout);
    assert.equal(lint.code, 0, lint.stdout + lint.stderr);

    const before = traces();
    const install = apt('install', deb);
    assert.equal(install.code, 0, install.stdout + install.stderr);
    const files = run('dpkg', ['-L', 'varek']).stdout.split('\n')
      .filter((f) => f && !fs.statSync(f, { throwIfNoEntry: false })?.isDirectory());
    for (const f of [EXE, ENTRY, METAINFO, '/usr/bin/varek', '/usr/share/doc/varek/copyright',
      '/usr/share/doc/varek/changelog.gz', `/usr/share/icons/hicolor/256x256/apps/${ID}.png`])
      assert.ok(files.includes(f), `${f} is not in the package`);
    assert.ok(!files.some((f) => f.startsWith('/opt/')), 'files in /opt');

    const valid = run('appstreamcli', ['validate', '--no-net', METAINFO]);
    assert.equal(valid.code, 0, valid.stdout + valid.stderr);
    assert.equal(run('/usr/bin/varek', ['--version']).stdout, 'Varek 0.62.0\n');
    // apt owns this copy: the app's own install modes are refused and offered nowhere.
    for (const args of [['--install'], ['--install', '--system'], ['--uninstall']]) {
      const refused = run('/usr/bin/varek', args);
      assert.equal(refused.code, 2, args.join(' '));
      assert.equal(refused.stderr, '此 Varek 由系统的软件包管理器安装，请用它安装或卸载（例如 apt）。\n');
    }
    const help = run('/usr/bin/varek', ['--help']);
    assert.equal(help.code, 0);
    assert.doesNotMatch(help.stdout, /--install|--uninstall|--system/);
    const man = run('sh', ['-c', 'zcat /usr/share/man/man1/varek.1.gz']);
    assert.equal(man.code, 0, man.stderr);
    assert.doesNotMatch(man.stdout, /\\-\\-(install|uninstall|system)/);
    // Stripped, and pointing at the debug file kept beside the package.
    const sections = run('readelf', ['-S', '-W', EXE]).stdout;
    assert.doesNotMatch(sections, /\.debug_info/);
    assert.match(sections, /\.gnu_debuglink/);

    // Started as the desktop starts it: the entry's command line, in a session of its own (its
    // own network namespace, X server and bus) with a fresh home.
    const exec = /^Exec=(.*)$/m.exec(fs.readFileSync(ENTRY, 'utf8'))[1]
      .split(' ').filter((a) => !/^%[a-zA-Z]$/.test(a));
    assert.equal(exec[0], EXE);
    const home = tempDir('varek-deb-home-');
    const pidFile = path.join(home, 'app.pid');
    const env = { ...process.env, HOME: home };
    for (const k of Object.keys(env)) if (k.startsWith('XDG_') || k === 'DISPLAY') delete env[k];
    session = spawn(path.join(root, 'scripts', 'isolated'),
      ['xvfb-run', '-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--',
        'sh', '-c', 'echo $$ > "$0"; exec "$@"', pidFile, ...exec],
      { env, detached: true, stdio: 'ignore' });
    const ended = new Promise((resolve) => session.on('exit', resolve));
    const log = path.join(dataDirOf(home), 'server.log');
    const logText = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    // The server it launched answers, and the window has loaded the workbench page from it.
    await waitFor('the workbench page to load', () => /GET \/ 200/.test(logText()),
      { timeout: 90000 });
    assert.match(logText(), /listening on http:\/\/127\.0\.0\.1:\d+\//);
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), EXE);
    process.kill(pid, 'SIGTERM');
    await waitFor('the app to end', () => !pidAlive(pid), { timeout: 20000 });
    await Promise.race([ended, new Promise((r) => setTimeout(r, 20000))]);

    const purge = apt('purge', 'varek');
    assert.equal(purge.code, 0, purge.stdout + purge.stderr);
    assert.ok(!installed());
    assert.deepEqual(files.filter((f) => fs.existsSync(f)), []);
    assert.deepEqual(traces(), before);
  });
