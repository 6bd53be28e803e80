// The bundled workbench page in the real app: its note never replaces a file unasked, and what it
// remembers (folder, note name, draft) is there again when the next start gets another port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { afterEach, test } from 'node:test';

import {
  dataDirOf, makeBundle, rangeFree, removeTemps, root, silentListener, startApp, stopApp, tempDir, waitFor,
} from './lib.mjs';

afterEach(removeTemps);

// Reports of the driving script, posted to a collector in the test process.
async function collector(t) {
  const got = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => { got.push(JSON.parse(Buffer.concat(chunks).toString('utf8'))); res.end(); });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}/`, got,
    nth: (i) => waitFor(`report ${i}`, () => got[i], { timeout: 30000 }) };
}

// The real workbench with one more script after its own, which drives it as a user would
// (buttons, fields) and reports what it sees.
function workbenchBundle(drive, sink) {
  const bundle = makeBundle({ sidecar: path.join(root, 'sidecar') });
  const pub = path.join(bundle.sidecarDir, 'public');
  const helpers = `
const sink = ${JSON.stringify(sink)};
const report = (v) => fetch(sink, { method: 'POST', mode: 'no-cors', body: JSON.stringify(v) });
const $ = (id) => document.getElementById(id);
const until = async (what, ok) => { for (let i = 0; i < 600; i++) { if (ok()) return; await new Promise((r) => setTimeout(r, 50)); } throw new Error('no ' + what); };
`;
  fs.writeFileSync(path.join(pub, 'drive.js'),
    `${helpers}(${drive.toString()})().catch((e) => report({ crashed: String(e && e.stack || e) }));\n`);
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
  const sink = await collector(t);
  const caseDir = fs.realpathSync(tempDir('varek-case-'));
  const note = path.join(caseDir, '办案笔记.txt');
  const theirs = '证据清单：合同原件、付款凭证、往来邮件，共三份。\n';
  fs.writeFileSync(note, theirs);
  const home = tempDir('varek-home-');
  earlierVisit(home, { folder: caseDir, noteName: '办案笔记.txt', noteDraft: '庭前准备' });

  const bundle = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('办案笔记.txt'));
    await report({ name: $('note-name').value, draft: $('note-text').value });
    for (const answer of ['note-keep', 'note-overwrite']) {
      $('note-save').click();
      await until('the question', () => !$('note-confirm').hidden);
      const question = $('note-confirm-text').textContent;
      $('status').hidden = true;
      $(answer).click();
      await until('the outcome', () => !$('status').hidden);
      await report({ question, status: $('status').textContent });
    }
  }, sink.url);
  const app = startApp(bundle, { home });
  try {
    assert.deepEqual(await sink.nth(0), { name: '办案笔记.txt', draft: '庭前准备' });
    const kept = await sink.nth(1);
    assert.match(kept.question, /已有「办案笔记\.txt」/);
    assert.match(kept.status, /没有保存/);
    assert.equal(fs.readFileSync(note, 'utf8'), theirs, 'kept as it was');
    const replaced = await sink.nth(2);
    assert.match(replaced.status, /笔记已保存/);
    assert.equal(fs.readFileSync(note, 'utf8'), '庭前准备');
    assert.ok(!sink.got.some((r) => r.crashed), JSON.stringify(sink.got));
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

  const first = await collector(t);
  const typing = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    await report({ origin: location.origin });
    $('note-name').value = '庭审提纲.txt';
    $('note-name').dispatchEvent(new Event('input'));
    $('note-text').value = '一、争议焦点';
    $('note-text').dispatchEvent(new Event('input'));
  }, first.url);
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

  const second = await collector(t);
  const reading = workbenchBundle(async () => {
    await until('the listing', () => $('entries').textContent.includes('起诉状.txt'));
    await report({ origin: location.origin, name: $('note-name').value, draft: $('note-text').value });
  }, second.url);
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
