// The README's commands as a new user types them: its code blocks are read, and each command in
// them (but the sudo apt-get lines and scripts/test, which is what runs this) is run as written.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import { buildDir, dataDirOf, findWindow, rangeFree, removeTemps, root, run, stopApp, tempDir, waitFor } from './lib.mjs';

afterEach(removeTemps);

// The commands of the README's sh blocks, without their comments.
function readmeCommands() {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const blocks = [...text.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1]);
  return blocks.flatMap((b) => b.split('\n')).map((l) => l.replace(/\s+#.*$/, '').trim()).filter(Boolean);
}

const homeEnv = (home) => {
  const env = { ...process.env, HOME: home, VAREK_BUILD_DIR: buildDir };
  for (const k of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME']) delete env[k];
  return env;
};

test('the README lists the commands this test runs, the two set-up commands first', () => {
  assert.deepEqual(readmeCommands(), [
    'scripts/run',
    'scripts/test',
    'tar xzf Varek-0.62.0-linux-x86_64.app.tar.gz',
    'Varek.app/Contents/MacOS/varek --install',
    'sudo apt-get install --no-install-recommends nodejs xdg-utils libwebkit2gtk-4.1-0 libgl1-mesa-dri fonts-wqy-microhei',
    'sudo apt-get install ./build-deb/package/varek_0.62.0_amd64.deb',
  ]);
  const lines = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n');
  assert.match(lines[0], /^# /);
  assert.deepEqual(lines.slice(2, 5).map((l) => l.split(/\s+#/)[0].trim()), ['```sh', 'scripts/run', 'scripts/test']);
  assert.ok(lines.length <= 160, `${lines.length} lines`);
});

test('scripts/run builds the app and shows the reference workbench', async (t) => {
  if (!(await rangeFree(t))) return;
  const home = tempDir('varek-readme-home-');
  const proc = spawn(path.join(root, 'scripts', 'run'), [], { cwd: root, env: homeEnv(home), stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const app = { proc, exited };
  try {
    const log = path.join(dataDirOf(home), 'server.log');
    await waitFor('the workbench page', () => fs.existsSync(log) && /GET \/ 200/.test(fs.readFileSync(log, 'utf8')),
      { timeout: 300000, interval: 250 });
    await findWindow(proc.pid);
  } finally {
    await stopApp(app);
  }
});

test('the release package unpacked and installed as the README says, with the command on PATH', async () => {
  const base = tempDir('varek-readme-');
  const home = path.join(base, 'home');
  fs.mkdirSync(home);
  // The release package holds one folder, Varek.app, as scripts/release packs it.
  const packed = run('tar', ['czf', path.join(base, 'Varek-0.62.0-linux-x86_64.app.tar.gz'), '-C', buildDir, 'Varek.app']);
  assert.equal(packed.code, 0, packed.stderr);
  const env = { ...homeEnv(home), PATH: '/usr/local/bin:/usr/bin:/bin' };
  const [, , untar, install] = readmeCommands();
  for (const command of [untar, install]) {
    const r = run('sh', ['-c', command], { cwd: base, env });
    assert.equal(r.code, 0, `${command}: ${r.stderr}`);
    if (command === install) assert.match(r.stdout, /还不在 PATH 中/);
  }
  const command = path.join(home, '.local', 'bin', 'varek');
  const again = { ...env, PATH: `${path.dirname(command)}:${env.PATH}` };
  for (const [args, expected] of [[['--version'], /^Varek 0\.62\.0\n$/], [['--help'], /^用法：varek /]]) {
    const r = run('varek', args, { env: again });
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, expected);
  }
  const removed = run('varek', ['--uninstall'], { env: again });
  assert.equal(removed.code, 0, removed.stderr);
  assert.ok(!fs.existsSync(command), 'the command goes with the app');
  assert.ok(!fs.existsSync(path.join(home, '.local', 'opt', 'Varek.app')));
});

test('scripts/install and scripts/install --uninstall', () => {
  const home = tempDir('varek-readme-home-');
  const env = homeEnv(home);
  const installed = run(path.join(root, 'scripts', 'install'), [], { cwd: root, env });
  assert.equal(installed.code, 0, installed.stderr);
  const exe = path.join(home, '.local', 'opt', 'Varek.app', 'Contents', 'MacOS', 'varek');
  assert.equal(fs.readlinkSync(path.join(home, '.local', 'bin', 'varek')), exe);
  const removed = run(path.join(root, 'scripts', 'install'), ['--uninstall'], { cwd: root, env });
  assert.equal(removed.code, 0, removed.stderr);
  assert.ok(!fs.existsSync(exe));
});
