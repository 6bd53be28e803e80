// What CMake refuses when the project is configured: a feed the updater would refuse at every
// start must stop the configuration, naming the setting that allows it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { removeTemps, root, tempDir } from '../e2e/lib.mjs';

function configure(args) {
  const dir = tempDir('varek-configure-');
  return new Promise((resolve) => {
    const p = spawn('cmake', ['-S', root, '-B', dir, '-DVAREK_BUILD_TESTS=OFF',
      '-DVAREK_BUILD_BENCH=OFF', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => resolve({ code, out }));
  });
}

test('an update feed that is not https is refused unless allowed or the updater is off', async (t) => {
  t.after(removeTemps);
  const http = '-DVAREK_UPDATER_ENDPOINT=http://127.0.0.1:18999/latest.json';
  const cases = [
    // arguments, whether configuring succeeds
    [[http], false],
    [['-DVAREK_UPDATER_ENDPOINT=HTTPS://example.cn/latest.json'], false],
    [['-DVAREK_UPDATER_ENDPOINT=ftp://example.cn/latest.json'], false],
    [[http, '-DVAREK_UPDATER_INSECURE_TRANSPORT=ON'], true],
    [[http, '-DVAREK_SELF_UPDATE=OFF'], true],
    [[], true],
  ];
  const results = await Promise.all(cases.map(([args]) => configure(args)));
  cases.forEach(([args, ok], i) => {
    const { code, out } = results[i];
    const label = args.join(' ') || '(defaults)';
    if (ok) {
      assert.equal(code, 0, `${label}:\n${out}`);
    } else {
      assert.notEqual(code, 0, label);
      assert.match(out, /VAREK_UPDATER_ENDPOINT/, label);
      assert.match(out, /-DVAREK_UPDATER_INSECURE_TRANSPORT=ON/, label);
    }
  });
});
