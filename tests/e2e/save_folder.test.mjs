// Where the save dialog starts and what the page is told its download folder is, for the homes
// users have: with Downloads, with only the desktop's own download folder (a Chinese desktop's
// "下载"), and with neither. Never the folder the app was started from.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  acceptDialog, dataDirOf, makeBundle, nthReport, pageScript, rangeFree, removeTemps, startApp, stopApp,
  tempDir, testSidecar,
} from './lib.mjs';

afterEach(removeTemps);

const homes = [
  {
    name: 'Downloads in the home folder',
    make: (home) => { fs.mkdirSync(path.join(home, 'Downloads')); return path.join(home, 'Downloads'); },
  },
  {
    name: 'only the desktop\'s download folder',
    make: (home) => {
      fs.mkdirSync(path.join(home, '.config'));
      fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/下载"\n');
      fs.mkdirSync(path.join(home, '下载'));
      return path.join(home, '下载');
    },
  },
  { name: 'neither: the home folder', make: (home) => home },
];

for (const h of homes) {
  test(`save dialog and download folder: ${h.name}`, async (t) => {
    if (!(await rangeFree(t))) return;
    const home = fs.realpathSync(tempDir('varek-home-'));
    const expected = h.make(home);
    const results = path.join(tempDir(), 'results.txt');
    const script = pageScript(async function () {
      await report({ step: 'download', result: await call('path.resolve_directory', { directory: 'download' }) });
      await report({ step: 'save', result: await call('pick_save_path', { defaultName: '导出.zip' }) });
    });
    const app = startApp(makeBundle({ sidecar: testSidecar }), {
      home, env: { VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results, XDG_CONFIG_HOME: undefined },
    });
    try {
      assert.deepEqual((await nthReport(results, 0)).result, { ok: expected });
      // Return takes the proposed name in the folder the dialog opened at.
      await acceptDialog('保存到');
      const { result } = await nthReport(results, 1);
      assert.match(result.ok ?? JSON.stringify(result), /^[0-9a-f]{32}$/);
      const granted = fs.readFileSync(path.join(dataDirOf(home), 'save-grants', `${result.ok}.txt`), 'utf8');
      assert.equal(granted, path.join(expected, '导出.zip'));
    } finally {
      await stopApp(app);
    }
  });
}
