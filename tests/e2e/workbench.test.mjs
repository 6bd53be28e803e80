// The bundled workbench page in the real app: its note never replaces a file unasked, and what it
// remembers (folder, note name, draft) is there again when the next start gets another port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  atspi, buildDir, chooseSavePath, dataDirOf, findDialog, focusedText, wayland, makeBundle, pidAlive, rangeFree, removeTemps, root, silentListener,
  startApp, stopApp, tempDir, waitFor,
} from './lib.mjs';

afterEach(removeTemps);

// The page's own policy lets it talk only to its server and the shell, so the driving script
// reports through the shell: each report is a file written into the (authorized) case folder.
function reportsIn(dir) {
  const file = (i) => path.join(dir, `report-${i}.json`);
  return {
    nth: (i) => waitFor(`report ${i}`, () => fs.existsSync(file(i)) && JSON.parse(fs.readFileSync(file(i), 'utf8')),
      { timeout: 30000 }),
    crashed: () => fs.readdirSync(dir).filter((n) => n.startsWith('report-'))
      .map((n) => JSON.parse(fs.readFileSync(path.join(dir, n), 'utf8'))).find((r) => r.crashed),
  };
}

// The real workbench with one more script after its own, which drives it as a user would
// (buttons, fields) and reports what it sees.
function workbenchBundle(drive, reportDir, params = {}, { exe } = {}) {
  const bundle = makeBundle({ sidecar: path.join(root, 'sidecar'), exe });
  const pub = path.join(bundle.sidecarDir, 'public');
  const helpers = `
let reported = 0;
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(reportDir)},
  name: 'report-' + reported++ + '.json', data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
const $ = (id) => document.getElementById(id);
const until = async (what, ok) => { for (let i = 0; i < 600; i++) { if (await ok()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error('no ' + what); };
const serverDown = async () => { try { await fetch('/api/health', { cache: 'no-store' }); return false; } catch { return true; } };
const type = (id, text) => { $(id).value = text; $(id).dispatchEvent(new Event('input')); };
`;
  fs.writeFileSync(path.join(pub, 'drive.js'),
    `${helpers}(${drive.toString()})(${JSON.stringify(params)}).catch((e) => report({ crashed: String(e && e.stack || e) }));\n`);
  const index = path.join(pub, 'index.html');
  fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('</head>', '<script src="/drive.js" defer></script>\n</head>'));
  return bundle;
}

// The case folder already authorized and remembered, as after an earlier visit.
function earlierVisit(home, state) {
  const data = dataDirOf(home);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'allowed-folders.json'), JSON.stringify([state.folder]));
  fs.writeFileSync(path.join(data, 'workbench-state.json'), JSON.stringify(state));
}

test('saving over an existing note asks first; keeping leaves it, overwriting replaces it', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  const sink = reportsIn(caseDir);
  const note = path.join(caseDir, '办案笔记.txt');
  const theirs = '证据清单：合同原件、付款凭证、往来邮件，共三份。\n';
  fs.writeFileSync(note, theirs);
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir, noteName: '办案笔记.txt', noteDraft: '庭前准备' });

  const bundle = workbenchBundle(async (params) => {
    await until('the listing', () => $('entries').textContent.includes('办案笔记.txt'));
    // The preview reads the file as typed bytes.
    [...document.querySelectorAll('.entry')].find((b) => b.textContent.includes('办案笔记.txt')).click();
    await until('the preview', () => document.querySelector('.text-preview'));
    await report({ name: $('note-name').value, draft: $('note-text').value,
      preview: document.querySelector('.text-preview').textContent });
    for (const answer of ['note-keep', 'note-overwrite']) {
      $('note-save').click();
      await until('the question', () => !$('note-confirm').hidden);
      const question = $('note-confirm-text').textContent;
      $('status').hidden = true;
      $(answer).click();
      await until('the outcome', () => !$('status').hidden);
      // The file as it is right after this answer (the next step changes it).
      const bytes = await window.__VAREK__.invoke('read_file', { path: params.note });
      await report({ question, status: $('status').textContent, file: new TextDecoder().decode(new Uint8Array(bytes)) });
    }
  }, caseDir, { note });
  const app = startApp(bundle, { home });
  try {
    assert.deepEqual(await sink.nth(0), { name: '办案笔记.txt', draft: '庭前准备', preview: theirs });
    const kept = await sink.nth(1);
    assert.match(kept.question, /已有「办案笔记\.txt」/);
    assert.match(kept.status, /没有保存/);
    assert.equal(kept.file, theirs, 'kept as it was');
    const replaced = await sink.nth(2);
    assert.match(replaced.status, /笔记已保存/);
    assert.equal(replaced.file, '庭前准备');
    assert.equal(fs.readFileSync(note, 'utf8'), '庭前准备');
    assert.equal(sink.crashed(), undefined);
  } finally {
    await stopApp(app);
  }
});

test('the folder and the draft are there again when the next start gets another port', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  fs.writeFileSync(path.join(caseDir, '起诉状.txt'), '…');
  const home = tempDir('varek-home-');
  // The folder was chosen on an earlier visit; the note's name and draft are typed now.
  earlierVisit(home, { folder: caseDir });

  const first = reportsIn(caseDir);
  const typing = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    await report({ origin: location.origin });
    $('note-name').value = '庭审提纲.txt';
    $('note-name').dispatchEvent(new Event('input'));
    $('note-text').value = '一、争议焦点';
    $('note-text').dispatchEvent(new Event('input'));
  }, caseDir);
  let app = startApp(typing, { home });
  try {
    assert.equal((await first.nth(0)).origin, 'http://127.0.0.1:18787');
    const stateFile = path.join(dataDirOf(home), 'workbench-state.json');
    await waitFor('the draft on the server', () => {
      try { return JSON.parse(fs.readFileSync(stateFile, 'utf8')).noteDraft === '一、争议焦点'; } catch { return false; }
    });
  } finally {
    await stopApp(app);
  }

  for (const n of fs.readdirSync(caseDir)) if (n.startsWith('report-')) fs.rmSync(path.join(caseDir, n));
  const second = reportsIn(caseDir);
  const reading = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    await report({ origin: location.origin, name: $('note-name').value, draft: $('note-text').value });
  }, caseDir);
  const held = await silentListener(18787);
  app = startApp(reading, { home });
  try {
    assert.deepEqual(await second.nth(0),
      { origin: 'http://127.0.0.1:18788', name: '庭审提纲.txt', draft: '一、争议焦点' });
  } finally {
    await stopApp(app);
    held.close();
  }
});

test('the summary exports to the place chosen in the save dialog, and uses the grant up', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  const outDir = fs.realpathSync(tempDir('varek-out-'));
  const target = path.join(outDir, '案件摘要.txt');
  const sink = reportsIn(caseDir);
  fs.writeFileSync(path.join(caseDir, '起诉状.txt'), '…');
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir });
  const bundle = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    $('status').hidden = true;
    $('export-summary').click();
    await until('the outcome', () => !$('status').hidden);
    await report({ status: $('status').textContent });
  }, caseDir);
  const app = startApp(bundle, { home });
  try {
    // The name the page proposes, as the dialog's name field shows it.
    if (!wayland) assert.equal(await focusedText(await findDialog('保存到')), '案件摘要（2026）京0105民初1234号.txt');
    await chooseSavePath('保存到', target);
    const outcome = await sink.nth(0);
    assert.ok(outcome.status.includes('案件摘要已导出到：' + target), outcome.status);
    assert.match(fs.readFileSync(target, 'utf8'), /导出自：Varek · Quillmar/);
    // The grant was used up by the export.
    assert.deepEqual(fs.readdirSync(path.join(dataDirOf(home), 'save-grants')), []);
  } finally {
    await stopApp(app);
  }
});

const stateOf = (home) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dataDirOf(home), 'workbench-state.json'), 'utf8'));
  } catch {
    return {};
  }
};

// A draft typed while the server is down waits in the page: "草稿尚未保存" until the server that
// the bar's button brings back on the same port has it, and across a quit it comes back at the
// next start, ahead of the older draft the server kept, which the user can still go back to.
test('a draft typed while the server is down is saved once it is back, and survives a quit', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  fs.writeFileSync(path.join(caseDir, '起诉状.txt'), '…');
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir, noteDraft: '旧草稿' });

  const first = reportsIn(caseDir);
  const typing = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    const unsaved = () => !$('note-unsaved').hidden;
    for (const draft of ['服务停止时写的草稿', '退出前写的草稿']) {
      const { pid } = await (await fetch('/api/health')).json();
      await report({ pid, draft: $('note-text').value });
      await until('the server to stop', serverDown);
      type('note-text', draft);
      await until('the unsaved mark', unsaved);
      await report({ unsaved: $('note-unsaved').textContent.replace(/\s+/g, ' ').trim() });
      if (draft === '退出前写的草稿') return;
      await until('the draft to be saved', () => !unsaved());
      await report({ saved: true });
    }
  }, caseDir);
  let app = startApp(typing, { home });
  try {
    const { pid, draft } = await first.nth(0);
    assert.equal(draft, '旧草稿');
    process.kill(pid, 'SIGKILL');
    assert.match((await first.nth(1)).unsaved, /^草稿尚未保存 本机服务恢复后会自动保存。$/);
    assert.equal(stateOf(home).noteDraft, '旧草稿');
    // The bar's button: a new server on the same port, the page not reloaded.
    await atspi('press', app.proc.pid, '重新启动本机服务');
    assert.deepEqual(await first.nth(2), { saved: true });
    assert.equal(stateOf(home).noteDraft, '服务停止时写的草稿');
    const again = await first.nth(3);
    assert.notEqual(again.pid, pid);
    process.kill(again.pid, 'SIGKILL');
    assert.match((await first.nth(4)).unsaved, /^草稿尚未保存/);
  } finally {
    await stopApp(app);
  }
  assert.equal(stateOf(home).noteDraft, '服务停止时写的草稿', 'the server never got the last draft');

  for (const n of fs.readdirSync(caseDir)) if (n.startsWith('report-')) fs.rmSync(path.join(caseDir, n));
  const second = reportsIn(caseDir);
  const reading = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    await until('the restored note', () => !$('note-restored').hidden);
    await report({ draft: $('note-text').value, notice: $('note-restored').textContent.replace(/\s+/g, ' ').trim() });
    await until('the restored draft on the server',
      async () => (await (await fetch('/api/state')).json()).noteDraft === '退出前写的草稿');
    $('note-unsaved-restore').click();
    await report({ draft: $('note-text').value, notice: $('note-restored').hidden ? '' : 'shown' });
  }, caseDir);
  app = startApp(reading, { home });
  try {
    const restored = await second.nth(0);
    assert.equal(restored.draft, '退出前写的草稿');
    assert.match(restored.notice, /已恢复上次尚未保存的草稿/);
    assert.deepEqual(await second.nth(1), { draft: '服务停止时写的草稿', notice: '' });
    await waitFor('the earlier draft on the server', () => stateOf(home).noteDraft === '服务停止时写的草稿');
    assert.equal(second.crashed(), undefined);
  } finally {
    await stopApp(app);
  }
});

// What the page shows without being asked: folders first, then names in a reader's order; the
// running version at once, and once after an update that it is new; notes in a strip that covers
// no control, gone at a click, the last error still at hand.
test('the file list, the version and the notes as the page shows them', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  const files = ['b.txt', 'A.pdf', '.hidden', '第10章.txt', '第2章.txt', '张三.txt', '李四.txt', 'a10.txt', 'a9.txt'];
  for (const f of files) fs.writeFileSync(path.join(caseDir, f), '');
  for (const d of ['Zeta', '证据', 'alpha']) fs.mkdirSync(path.join(caseDir, d));
  const version = fs.readFileSync(path.join(buildDir, 'version.txt'), 'utf8').trim();
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir, appVersion: '0.0.1' });
  const sink = reportsIn(caseDir);
  const bundle = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('b.txt'));
    await until('the version', () => $('current-version').textContent !== '—');
    const names = [...document.querySelectorAll('#entries .name')].map((n) => n.textContent);
    await report({ names, version: $('current-version').textContent, status: $('status-text').textContent });
    // An error note: the strip overlaps no control, a click dismisses it, the top bar brings it back.
    $('note-name').value = '';
    $('note-save').disabled = false;
    $('note-save').click();
    await until('the error', () => !$('status').hidden && $('status').dataset.kind === 'error');
    const strip = $('status').getBoundingClientRect();
    const covered = [...document.querySelectorAll('button, a, input, textarea')].filter((c) => {
      if (c.closest('#status')) return false;
      const r = c.getBoundingClientRect();
      return r.width > 0 && r.left < strip.right && r.right > strip.left && r.top < strip.bottom && r.bottom > strip.top;
    }).map((c) => c.id || c.textContent);
    const error = $('status-text').textContent;
    const before = $('last-error').hidden;
    $('status-text').click();
    const after = { status: $('status').hidden, lastError: $('last-error').hidden };
    $('last-error').click();
    await report({ covered, error, before, after, again: $('status').hidden ? null : $('status-text').textContent });
  }, caseDir);
  const app = startApp(bundle, { home });
  try {
    const shown = await sink.nth(0);
    // Chinese names (by pinyin) before Latin ones, as the Chinese collation orders them.
    assert.deepEqual(shown.names, ['证据', 'alpha', 'Zeta', '.hidden', '第2章.txt', '第10章.txt', '李四.txt', '张三.txt',
      'A.pdf', 'a9.txt', 'a10.txt', 'b.txt']);
    assert.equal(shown.version, version);
    assert.equal(shown.status, `已更新到 ${version}`);
    await waitFor('the version kept', () => stateOf(home).appVersion === version);
    const toast = await sink.nth(1);
    assert.deepEqual(toast.covered, []);
    assert.equal(toast.error, '请填写文件名。');
    assert.equal(toast.before, true, 'no button while the error shows');
    assert.deepEqual(toast.after, { status: true, lastError: false });
    assert.equal(toast.again, '请填写文件名。');
    assert.equal(sink.crashed(), undefined);
  } finally {
    await stopApp(app);
  }
});


// The package manager's build: the check answers `managed`, which the update card shows as
// information (no error note, nothing to install); an install is refused with the one sentence.
test('the package build\'s update check is information in the update card, not an error', async (t) => {
  if (!(await rangeFree(t))) return;
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir });
  const sink = reportsIn(caseDir);
  const bundle = workbenchBundle(async () => {
    await until('the version', () => $('current-version').textContent !== '—');
    const status = await window.__VAREK__.invoke('check_app_update');
    $('status').hidden = true;
    $('check-update').click();
    await until('the card', () => !$('update-result').hidden && $('update-result').textContent);
    await new Promise((r) => setTimeout(r, 300));
    let install;
    try { install = { ok: await window.__VAREK__.invoke('install_app_update') }; } catch (e) { install = { err: String(e) }; }
    await report({ status, card: $('update-result').textContent, toast: $('status').hidden ? null : $('status').dataset.kind,
      offered: !$('install-update').hidden, install });
  }, caseDir, {}, { exe: 'varek_e2e_managed' });
  const app = startApp(bundle, { home });
  try {
    assert.deepEqual(await sink.nth(0), {
      status: { available: false, currentVersion: '0.62.0', version: null, notes: null, pubDate: null, skipped: true,
        managed: true },
      card: '由 apt 等系统软件包管理器更新。',
      toast: null,
      offered: false,
      install: { err: '此 Varek 由系统的软件包管理器更新，请用它升级（例如 apt）。' },
    });
    assert.equal(sink.crashed(), undefined);
  } finally {
    await stopApp(app);
  }
});
