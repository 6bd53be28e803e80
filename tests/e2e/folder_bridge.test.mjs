// The folder bridge as the workbench page meets it: the real GTK dialogs answered at the
// keyboard, then every command called through the command channel and compared with what the
// user should get, on real files in temp folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  answerDialog, cancelDialog, chooseFolder, dataDirOf, findDialog, focusedText, makeBundle, nthReport,
  pageScript, rangeFree, reports, sleep, startApp, stopApp, tempDir, testSidecar, waitFor, xdotool,
} from './lib.mjs';

const FOLDER_TITLE = '选择本案本地文件夹';
const SAVE_TITLE = '保存到';
const NOT_AUTHORIZED = '这个文件夹还没有授权，请在本案「本地文件夹」里点「选择文件夹」重新选择';

// Every byte value, in both orders, so a byte lost, reordered or re-encoded shows.
const ALL_BYTES = [...Array(256).keys()];
const PDF_BYTES = [...ALL_BYTES, ...[...ALL_BYTES].reverse(), 0, 0, 255, 10, 13];

// A case folder as the user has it: a hidden empty file, a binary file, a subfolder and a text
// file, named so that byte order differs from a folders-first or case-folded order.
function caseFolder() {
  const dir = fs.realpathSync(tempDir('varek-case-'));
  fs.writeFileSync(path.join(dir, '.hidden'), '');
  fs.writeFileSync(path.join(dir, 'A.pdf'), Buffer.from(PDF_BYTES));
  fs.mkdirSync(path.join(dir, 'Zeta'));
  fs.writeFileSync(path.join(dir, 'b.txt'), '案件 notes\n');
  return dir;
}

function entry(dir, name) {
  const st = fs.lstatSync(path.join(dir, name));
  return { name, path: path.join(dir, name), size: st.size, is_dir: st.isDirectory() };
}

// Runs the app on the test sidecar with `script` as the page; `run(results, app)` drives it.
async function withWorkbench(t, script, run, { env = {} } = {}) {
  if (!(await rangeFree(t))) return;
  const results = path.join(tempDir(), 'results.txt');
  const bundle = makeBundle({ sidecar: testSidecar });
  const app = startApp(bundle, { env: { VAREK_E2E_SCRIPT: script, VAREK_E2E_RESULTS: results, ...env } });
  try {
    await run(results, app);
  } catch (e) {
    const crashed = reports(results).find((r) => r.step === 'crashed');
    if (crashed) e.message += `\npage script failed: ${crashed.error}`;
    throw e;
  } finally {
    await stopApp(app);
    // The bundle holds a copy of the executable and the home WebKit's caches.
    fs.rmSync(bundle.base, { recursive: true, force: true });
    fs.rmSync(app.home, { recursive: true, force: true });
  }
}

// The page side: each step's command in order, each result reported as soon as it is in. A
// dialog step waits until the test has answered the dialog.
async function runSteps({ steps }) {
  for (const s of steps) await report({ step: s.label, result: await call(s.cmd, s.args) });
  await report({ step: 'done' });
}

const steps = (list) =>
  pageScript(runSteps, { steps: list.map(({ label, cmd, args }) => ({ label, cmd, args })) });

test('a folder authorized in the real dialog: every command through the channel', async (t) => {
  const dir = caseFolder();
  const outside = fs.realpathSync(tempDir('varek-outside-'));
  const bin = tempDir('varek-bin-');
  const opened = path.join(bin, 'opened');
  // Stands in for the desktop's link opener: records its arguments, NUL-separated, or for one
  // link ends as xdg-open does where no browser is found.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\ncase "$1" in *no-browser*) exit 3 ;; esac\n` +
    `printf '%s\\0' "$@" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`,
    { mode: 0o755 });
  const link = 'https://www.GOV.cn/zhengce/content.htm?id=1&q=%20x#top';
  const written = [7, 0, 255, 128, 10];

  const at = (...names) => path.join(dir, ...names);
  const listing = { ok: ['.hidden', 'A.pdf', 'Zeta', 'b.txt'].map((n) => entry(dir, n)) };
  const invalidArgs = (r) => assert.ok(r.err?.startsWith('invalid args'), JSON.stringify(r));
  const updateSkipped = (r) => {
    assert.equal(r.ok?.skipped, true, JSON.stringify(r));
    assert.equal(r.ok.currentVersion, '0.62.0');
  };
  const cases = [
    // label, command, arguments, the answer (or a check of it)
    ['list', 'list_folder', { path: dir }, listing],
    ['list through ..', 'list_folder', { path: `${dir}/Zeta/..` }, listing],
    ['read binary', 'read_file', { path: at('A.pdf') }, { ok: PDF_BYTES }],
    ['read text', 'read_file', { path: at('b.txt') }, { ok: [...Buffer.from('案件 notes\n')] }],
    ['read empty', 'read_file', { path: at('.hidden') }, { ok: [] }],
    ['read folder', 'read_file', { path: at('Zeta') }, { err: '找不到这个文件' }],
    ['read missing', 'read_file', { path: at('nope.pdf') }, { err: '找不到这个位置' }],
    ['read unauthorized', 'read_file', { path: outside }, { err: NOT_AUTHORIZED }],
    ['write', 'write_to_folder', { dir, name: 'out.bin', data: written }, { ok: at('out.bin') }],
    ['read written', 'read_file', { path: at('out.bin') }, { ok: written }],
    ['write empty into subfolder', 'write_to_folder', { dir: at('Zeta'), name: '.env', data: [] },
      { ok: at('Zeta', '.env') }],
    ['write a/b', 'write_to_folder', { dir, name: 'a/b', data: [1] }, { err: '文件名不合法' }],
    ['write .', 'write_to_folder', { dir, name: '.', data: [1] }, { err: '只能写回已选择的文件夹' }],
    ['write unauthorized', 'write_to_folder', { dir: outside, name: 'x.bin', data: [1] },
      { err: NOT_AUTHORIZED }],
    ['write string data', 'write_to_folder', { dir, name: 'str.bin', data: 'abc' }, invalidArgs],
    ['open http', 'open_external', { url: 'http://www.gov.cn/' }, { err: '只能打开 https 官方页面' }],
    ['open other site', 'open_external', { url: 'https://example.com/' }, { err: '只能打开政府官方网站' }],
    ['open official', 'open_external', { url: link }, { ok: null }],
    ['open without a browser', 'open_external', { url: 'https://www.gov.cn/no-browser' },
      { err: '无法打开链接：没有找到可用的浏览器，请安装浏览器或设置默认浏览器。' }],
    ['unknown name', 'Read_file', { path: at('A.pdf') }, { err: 'Command Read_file not found' }],
    ['update check', 'check_app_update', {}, updateSkipped],
  ].map(([label, cmd, args, expect]) => ({ label, cmd, args, expect }));

  const script = steps([{ label: 'pick', cmd: 'pick_folder' }, ...cases]);
  await withWorkbench(t, script, async (results, app) => {
    await chooseFolder(FOLDER_TITLE, dir);
    assert.deepEqual((await nthReport(results, 0)).result, { ok: dir });
    const done = await nthReport(results, cases.length + 1, { timeout: 60000 });
    assert.equal(done.step, 'done');

    // Every case is judged before the test fails, so one run shows all that differ.
    const got = new Map(reports(results).map((r) => [r.step, r.result]));
    const wrong = [];
    for (const c of cases) {
      const actual = got.get(c.label);
      try {
        if (typeof c.expect === 'function') c.expect(actual);
        else assert.deepEqual(actual, c.expect);
      } catch {
        wrong.push(`${c.label}: got ${JSON.stringify(actual).slice(0, 300)}`);
      }
    }
    assert.deepEqual(wrong, []);

    const roots = path.join(dataDirOf(app.home), 'allowed-folders.json');
    assert.deepEqual(JSON.parse(fs.readFileSync(roots, 'utf8')), [dir]);
    assert.deepEqual([...fs.readFileSync(at('out.bin'))], written);
    assert.equal(fs.readFileSync(at('Zeta', '.env')).length, 0);
    assert.ok(!fs.existsSync(at('str.bin')), 'a refused write leaves nothing');
    assert.deepEqual(fs.readdirSync(outside), [], 'nothing was written outside the folder');

    const argv = await waitFor('the link opener',
      () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'));
    assert.deepEqual(argv.split('\0').slice(0, -1), [link], 'the link, unchanged, as the one argument');
  }, { env: { PATH: `${bin}:${process.env.PATH}` } });
});

test('cancelling the folder dialog answers null and leaves the stored list as it was', async (t) => {
  const dir = caseFolder();
  const script = steps([
    { label: 'cancel first', cmd: 'pick_folder' },
    { label: 'choose', cmd: 'pick_folder' },
    { label: 'cancel again', cmd: 'pick_folder' },
  ]);
  await withWorkbench(t, script, async (results, app) => {
    const roots = path.join(dataDirOf(app.home), 'allowed-folders.json');

    await cancelDialog(FOLDER_TITLE);
    assert.deepEqual((await nthReport(results, 0)).result, { ok: null });
    assert.ok(!fs.existsSync(roots), 'no list is made by a cancel');

    await chooseFolder(FOLDER_TITLE, dir);
    assert.deepEqual((await nthReport(results, 1)).result, { ok: dir });
    const stored = fs.readFileSync(roots);
    assert.equal(stored.toString('utf8'), JSON.stringify([dir]));

    await cancelDialog(FOLDER_TITLE);
    assert.deepEqual((await nthReport(results, 2)).result, { ok: null });
    assert.deepEqual(fs.readFileSync(roots), stored);
  });
});

test('the save dialog: a chosen path becomes a grant file named by its token, a cancel none', async (t) => {
  const target = fs.realpathSync(tempDir('varek-export-'));
  const chosen = [path.join(target, 'summary-1.pdf'), path.join(target, 'summary 2.pdf')];
  const script = steps([
    { label: 'cancel', cmd: 'pick_save_path', args: { defaultName: '案件摘要.pdf' } },
    { label: 'first', cmd: 'pick_save_path', args: { defaultName: '案件摘要.pdf' } },
    { label: 'second', cmd: 'pick_save_path', args: { defaultName: '案件摘要.pdf' } },
  ]);
  await withWorkbench(t, script, async (results, app) => {
    const grants = path.join(dataDirOf(app.home), 'save-grants');

    await cancelDialog(SAVE_TITLE);
    assert.deepEqual((await nthReport(results, 0)).result, { ok: null });
    assert.ok(!fs.existsSync(grants), 'no grant folder after a cancel');

    const tokens = [];
    for (const [i, file] of chosen.entries()) {
      const wid = await findDialog(SAVE_TITLE);
      assert.equal(await focusedText(wid), '案件摘要.pdf', 'the proposed name');
      await answerDialog(wid, [{ key: 'ctrl+a' }, { type: file }, { key: 'Return' }]);
      const { result } = await nthReport(results, i + 1);
      assert.match(result.ok ?? JSON.stringify(result), /^[0-9a-f]{32}$/);
      tokens.push(result.ok);
      assert.equal(fs.readFileSync(path.join(grants, `${result.ok}.txt`), 'utf8'), file);
    }
    assert.notEqual(tokens[0], tokens[1]);
    assert.deepEqual(fs.readdirSync(grants).sort(), tokens.map((tk) => `${tk}.txt`).sort());
    assert.deepEqual(fs.readdirSync(target), [], 'the shell writes nothing at the chosen place');
    assert.ok(!fs.existsSync(path.join(dataDirOf(app.home), 'allowed-folders.json')),
      'and authorizes nothing');
  });
});

test('the path the folder dialog answered lists at once, also when chosen through a link', async (t) => {
  const dir = caseFolder();
  const link = path.join(fs.realpathSync(tempDir('varek-link-')), 'case');
  fs.symlinkSync(dir, link);
  const script = pageScript(async function () {
    const picked = await call('pick_folder');
    await report({ step: 'pick', result: picked });
    await report({ step: 'list', result: await call('list_folder', { path: picked.ok }) });
    const again = await call('pick_folder');
    await report({ step: 'pick again', result: again });
    await report({ step: 'list again', result: await call('list_folder', { path: again.ok }) });
  });
  await withWorkbench(t, script, async (results, app) => {
    const listing = { ok: ['.hidden', 'A.pdf', 'Zeta', 'b.txt'].map((n) => entry(dir, n)) };
    const roots = path.join(dataDirOf(app.home), 'allowed-folders.json');

    await chooseFolder(FOLDER_TITLE, link);
    const picked = (await nthReport(results, 0)).result.ok;
    // Answered as the dialog gave it, through the link, not in the stored canonical form.
    assert.equal(picked, link);
    assert.deepEqual((await nthReport(results, 1)).result, listing, 'entries carry the real folder path');
    assert.deepEqual(JSON.parse(fs.readFileSync(roots, 'utf8')), [dir], 'stored in canonical form');

    // The same folder chosen again, directly: still one entry.
    await chooseFolder(FOLDER_TITLE, dir);
    assert.deepEqual((await nthReport(results, 2)).result, { ok: dir });
    assert.deepEqual((await nthReport(results, 3)).result, listing);
    assert.deepEqual(JSON.parse(fs.readFileSync(roots, 'utf8')), [dir]);
  });
});

test('one dialog at a time, and an exit request closes the open one', async (t) => {
  const script = pageScript(async function () {
    const first = call('pick_folder');
    // Calls reach the shell in order: once this one is answered, the folder dialog is open.
    await call('app.version');
    await report({ step: 'save while open', result: await call('pick_save_path', { defaultName: 'a.zip' }) });
    await report({ step: 'folder while open', result: await call('pick_folder') });
    await report({ step: 'first', result: await first });
  });
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await withWorkbench(t, script, async (results, app) => {
      const dialog = await findDialog(FOLDER_TITLE);
      const busy = { err: '已有一个对话框打开，请先完成或关闭它' };
      assert.deepEqual((await nthReport(results, 0)).result, busy);
      assert.deepEqual((await nthReport(results, 1)).result, busy);
      assert.equal(xdotool('search', '--onlyvisible', '--name', SAVE_TITLE).stdout.trim(), '');

      // The exit request reaches the app while its dialog runs a nested main loop.
      const signalled = Date.now();
      app.proc.kill(signal);
      const exited = await Promise.race([app.exited, sleep(10000).then(() => null)]);
      assert.ok(exited, `the app is still running 10 s after ${signal} with a dialog open`);
      t.diagnostic(`exited ${Date.now() - signalled} ms after ${signal}`);
      assert.equal(exited.code, 0);
      assert.ok(!xdotool('search', '--onlyvisible', '--name', FOLDER_TITLE).stdout.includes(dialog));
    });
  }
});
