// The bundled workbench page in the real app: its note never replaces a file unasked, and what it
// remembers (folder, note name, draft) is there again when the next start gets another port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  chooseSavePath, dataDirOf, makeBundle, rangeFree, removeTemps, root, silentListener, startApp, stopApp,
  tempDir, waitFor,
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
function workbenchBundle(drive, reportDir, params = {}) {
  const bundle = makeBundle({ sidecar: path.join(root, 'sidecar') });
  const pub = path.join(bundle.sidecarDir, 'public');
  const helpers = `
let reported = 0;
const report = (v) => window.__VAREK__.invoke('write_to_folder', { dir: ${JSON.stringify(reportDir)},
  name: 'report-' + reported++ + '.json', data: Array.from(new TextEncoder().encode(JSON.stringify(v))) });
const $ = (id) => document.getElementById(id);
const until = async (what, ok) => { for (let i = 0; i < 600; i++) { if (ok()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error('no ' + what); };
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
