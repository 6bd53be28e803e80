// The workbench page. Every native ability goes through window.__VAREK__:
// invoke(name, args) resolves with the command's value or rejects with its failure text (a
// string meant for the user, shown as it is); listen(event, handler) resolves with an unlisten
// function.
'use strict';

(function() {
const api =
    window.__VAREK__ && typeof window.__VAREK__.invoke === 'function' ? window.__VAREK__ : null;

const CASE = {
  facts: [
    ['案号', '（2026）京0105民初1234号'],
    ['案由', '合同纠纷'],
    ['受理法院', '北京市朝阳区人民法院'],
    ['原告', '北京青禾文化传播有限公司'],
    ['被告', '上海临川信息科技有限公司'],
    ['标的额', '人民币 386,500 元'],
    ['立案日期', '2026年1月12日'],
    ['下次开庭', '2026年3月18日 9:30，第十二法庭'],
    ['承办律师', '周明远'],
    ['案件阶段', '一审审理中'],
  ],
};

const LINKS = [
  ['最高人民法院', 'https://www.court.gov.cn/'],
  ['中国裁判文书网', 'https://wenshu.court.gov.cn/'],
  ['国家法律法规数据库', 'https://flk.npc.gov.cn/'],
  ['中国政府网', 'https://www.gov.cn/'],
];

const TEXT_TYPES = new Set([
  'txt', 'md',   'markdown', 'json', 'csv', 'tsv', 'log', 'xml', 'yaml', 'yml',
  'ini', 'conf', 'cfg',      'html', 'htm', 'css', 'js',  'srt', 'eml',
]);
const IMAGE_TYPES = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
};
// Files travel to the page whole, as an Array of numbers; beyond this we only show the size.
const PREVIEW_LIMIT = 20 * 1024 * 1024;
const TEXT_SHOWN = 200000;

// Keys of what the page remembers: kept by the server in the data directory, which every start
// shares whatever port it gets. The page's own storage (per origin) is only read once, to take
// over what an earlier version kept there.
const STORE_FOLDER = 'varek.caseFolder';
const STORE_NOTE = 'varek.noteDraft';
const STORE_NOTE_NAME = 'varek.noteName';
const REMEMBERED = {folder: STORE_FOLDER, noteName: STORE_NOTE_NAME, noteDraft: STORE_NOTE};
// A change the server does not have yet also waits in the page's own storage, so that a server
// that is down, or a quit before it is back, does not lose it.
const STORE_PENDING = 'varek.pending';
const SAVE_RETRY_MS = 2000;
// A keepalive request (the one that may outlive the page) carries at most 64 KiB.
const KEEPALIVE_LIMIT = 60 * 1024;

const $ = (id) => document.getElementById(id);

function el(tag, props, children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text')
        node.textContent = v;
      else if (k === 'class')
        node.className = v;
      else if (k.startsWith('on'))
        node.addEventListener(k.slice(2), v);
      else
        node.setAttribute(k, v);
    }
  }
  for (const c of children || []) node.append(c);
  return node;
}

function storeGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storeSet(key, value) {
  try {
    if (value === null)
      window.localStorage.removeItem(key);
    else
      window.localStorage.setItem(key, value);
  } catch {
    // storage may be off; the page still works for this visit
  }
}

const remembered = {};
// `revision` counts changes, `saved` is the last one the server confirmed.
const saving = {revision: 0, saved: 0, timer: 0, retry: 0, running: false, failure: ''};
// The server's own draft, when an unsaved one from an earlier visit was put in its place.
let replacedDraft = null;
// The version the page last ran with, as the server kept it.
let keptVersion = null;

function readPending() {
  try {
    const value = JSON.parse(storeGet(STORE_PENDING) || 'null');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

async function loadRemembered() {
  let kept = {};
  try {
    const res = await fetch('/api/state', {cache: 'no-store'});
    if (res.ok) kept = await res.json();
  } catch {
    // no server state: the page starts empty
  }
  let taken = false;
  for (const [key, old] of Object.entries(REMEMBERED)) {
    if (typeof kept[key] === 'string') {
      remembered[key] = kept[key];
    } else if (storeGet(old) !== null) {
      remembered[key] = storeGet(old);
      taken = true;
    }
    // Taken over once: a stale copy must not come back when the server's value is cleared.
    storeSet(old, null);
  }
  if (typeof kept.appVersion === 'string') keptVersion = kept.appVersion;
  // Changes the server never got are newer than what it has: they win, and the draft they
  // replace stays at hand for the user.
  const pending = readPending();
  if (pending) {
    const draft = pending.noteDraft;
    if (typeof draft === 'string' && draft !== (remembered.noteDraft || ''))
      replacedDraft = remembered.noteDraft || '';
    for (const key of Object.keys(REMEMBERED)) {
      if (typeof pending[key] === 'string' || pending[key] === null) remembered[key] = pending[key];
    }
    taken = true;
  }
  if (taken) changed();
}

function changed() {
  saving.revision++;
  storeSet(STORE_PENDING, JSON.stringify(remembered));
  renderSaving();
  clearTimeout(saving.timer);
  saving.timer = setTimeout(saveRemembered, 300);
}

// Sends what the page remembers to the server until the server has the latest change: a failed
// save is tried again every few seconds (the server may be restarting), and at once when the
// window gets the focus back.
async function saveRemembered({closing = false} = {}) {
  clearTimeout(saving.timer);
  saving.timer = 0;
  if (saving.running || saving.saved === saving.revision) return;
  const revision = saving.revision;
  const body = JSON.stringify({...remembered, appVersion: keptVersion});
  saving.running = true;
  let failure = '';
  let again = true;
  try {
    // keepalive: the last keystrokes still arrive when the window is closing.
    const res = await fetch('/api/state', {
      method: 'PUT',
      headers: {'Content-Type': 'application/json'},
      body,
      cache: 'no-store',
      keepalive: closing && body.length <= KEEPALIVE_LIMIT,
    });
    if (!res.ok) {
      let answer = null;
      try {
        answer = await res.json();
      } catch {
        // not JSON
      }
      failure = (answer && answer.error) || `本机服务答复 ${res.status}`;
      // The server refused this content: sending it again will not help until it changes.
      again = res.status >= 500;
    }
  } catch {
    failure = '无法连接本机服务';
  }
  saving.running = false;
  if (!failure) {
    saving.saved = Math.max(saving.saved, revision);
    saving.failure = '';
    if (saving.saved === saving.revision) storeSet(STORE_PENDING, null);
  } else {
    saving.failure = failure;
    clearTimeout(saving.retry);
    if (again) saving.retry = setTimeout(saveRemembered, SAVE_RETRY_MS);
  }
  renderSaving();
  // Changes made while this one was on its way.
  if (!failure && saving.saved !== saving.revision && !saving.timer) saveRemembered();
}

function retrySaving() {
  if (saving.failure && !saving.running) saveRemembered();
}

function remember(key, value) {
  remembered[key] = value;
  changed();
}

// "草稿尚未保存" while the server lacks a change that has waited past the first attempt.
function renderSaving() {
  const box = $('note-unsaved');
  if (!box) return;
  box.hidden = !saving.failure || saving.saved === saving.revision;
  const why = saving.failure === '无法连接本机服务' ? '本机服务恢复后会自动保存' : saving.failure;
  $('note-unsaved-why').textContent = /[。！？]$/.test(why) ? why : why + '。';
}

// A rejection of invoke is the shell's text for the user; anything else is our own fault.
function reasonText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---- status area ----
// One note at a time, in the top bar, where it never covers a control. A click anywhere on it
// dismisses it; errors stay until then or until the next note, and the last one can be shown
// again from the top bar.
let statusTimer = 0;
let lastError = null;

function showStatus(text, kind = 'info', at = new Date()) {
  const box = $('status');
  box.hidden = false;
  box.dataset.kind = kind;
  $('status-text').textContent = text;
  $('status-time').textContent = at.toLocaleTimeString('zh-CN', {hour12: false});
  clearTimeout(statusTimer);
  if (kind === 'error') {
    lastError = {text, at};
  } else {
    statusTimer = setTimeout(hideStatus, 8000);
  }
  $('last-error').hidden = true;
}

function hideStatus() {
  clearTimeout(statusTimer);
  $('status').hidden = true;
  $('last-error').hidden = !lastError;
}

const showError = (e) => showStatus(reasonText(e), 'error');

async function call(name, args, options) {
  if (!api) throw '请在 Varek 桌面端中打开';
  return api.invoke(name, args, options);
}

// Disables a button for the duration of one task, so a double click runs it once.
async function busy(button, task) {
  if (button.dataset.busy === '1') return;
  button.dataset.busy = '1';
  button.disabled = true;
  button.classList.add('is-busy');
  try {
    await task();
  } finally {
    delete button.dataset.busy;
    button.classList.remove('is-busy');
    refreshButtons();
  }
}

function humanSize(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '';
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[i];
}

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function baseName(p) {
  const trimmed = p.replace(/[\\/]+$/, '');
  const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return i >= 0 ? trimmed.slice(i + 1) || trimmed : trimmed;
}

// ---- case facts ----
function renderCase() {
  const dl = $('case-facts');
  for (const [k, v] of CASE.facts) {
    dl.append(el('div', {class: 'fact'}, [el('dt', {text: k}), el('dd', {text: v})]));
  }
}

// ---- folder browser ----
// `trail` holds the paths from the chosen folder down to the one shown; going up pops it, so
// the page never climbs above the folder the user chose.
const folder = {
  root: null,
  trail: [],
  entries: [],
  seq: 0,
  loading: false
};
const current = () => folder.trail[folder.trail.length - 1] || null;

// Lists `path`; answers the entries, or null when the call failed or a later one overtook it.
async function loadFolder(path) {
  const seq = ++folder.seq;
  folder.loading = true;
  let entries;
  try {
    entries = await call('list_folder', {path});
  } catch (e) {
    if (seq === folder.seq) {
      folder.loading = false;
      renderEntries();
      showError(e);
    }
    return null;
  }
  if (seq !== folder.seq) return null;
  folder.loading = false;
  return Array.isArray(entries) ? entries : [];
}

// Shows a listing once the trail leads to the folder it belongs to.
function showListing(trail, entries) {
  folder.trail = trail;
  folder.entries = entries;
  renderLocation();
  renderEntries();
}

async function enter(path) {
  const entries = await loadFolder(path);
  if (entries) showListing([...folder.trail, path], entries);
}

async function goUp() {
  if (folder.trail.length < 2) return;
  const trail = folder.trail.slice(0, -1);
  const entries = await loadFolder(trail[trail.length - 1]);
  if (entries) showListing(trail, entries);
}

async function reload() {
  if (!current()) return openRoot(folder.root);
  const trail = folder.trail.slice();
  const entries = await loadFolder(current());
  if (entries) showListing(trail, entries);
}

async function openRoot(path) {
  folder.root = path;
  showListing([], []);
  const entries = await loadFolder(path);
  if (entries) showListing([path], entries);
}

function renderLocation() {
  const crumbs = $('crumbs');
  crumbs.textContent = '';
  if (folder.root) {
    const names = folder.trail.length ? folder.trail.map(baseName) : [baseName(folder.root)];
    names.forEach((n, i) => {
      if (i) crumbs.append(el('span', {class: 'sep', 'aria-hidden': 'true', text: '›'}));
      crumbs.append(
          el('span', {class: i === names.length - 1 ? 'crumb current' : 'crumb', text: n}));
    });
  }
  const shown = current() || folder.root;
  $('folder-path').textContent = shown || '';
  $('folder-path').title = shown || '';
  const target = current();
  $('note-target').textContent =
      target ? '将保存到：' + target : '选择本案文件夹后，笔记会保存到当前打开的文件夹。';
  refreshButtons();
  renderSummary();
}

// Folders first, then names as a reader orders them: numbers by value (第2章 before 第10章),
// Chinese by pinyin, case ignored; names equal to that order keep their byte order.
const NAME_ORDER = new Intl.Collator('zh-CN', {numeric: true, sensitivity: 'base'});
function byFolderThenName(a, b) {
  if (!!a.is_dir !== !!b.is_dir) return a.is_dir ? -1 : 1;
  return NAME_ORDER.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}

function renderEntries() {
  const list = $('entries');
  list.textContent = '';
  const empty = $('entries-empty');
  const count = $('entries-count');
  if (!current()) {
    if (folder.loading)
      empty.textContent = '正在读取文件夹…';
    else if (!api)
      empty.textContent = '请在 Varek 桌面端中打开，才能浏览本案文件夹。';
    else if (folder.root)
      empty.textContent = '无法打开这个文件夹，请看页面下方的提示，或重新点「选择文件夹」。';
    else
      empty.textContent = '还没有选择本案文件夹。点「选择文件夹」，选中存放本案材料的文件夹。';
    empty.hidden = false;
    count.textContent = '';
    return;
  }
  empty.hidden = folder.entries.length > 0;
  empty.textContent = '这个文件夹是空的。';
  const frag = document.createDocumentFragment();
  let dirs = 0;
  for (const entry of folder.entries.slice().sort(byFolderThenName)) {
    if (entry.is_dir) dirs++;
    const hidden = entry.name.startsWith('.');
    const button =
        el('button', {
          type: 'button',
          class: 'entry' + (entry.is_dir ? ' is-dir' : '') + (hidden ? ' is-hidden' : ''),
          title: entry.path,
          onclick: () => (entry.is_dir ? enter(entry.path) : preview(entry, button)),
        },
           [
             el('span', {class: 'icon', 'aria-hidden': 'true'}),
             el('span', {class: 'name', text: entry.name}),
             el('span', {class: 'size', text: entry.is_dir ? '文件夹' : humanSize(entry.size)}),
           ]);
    frag.append(el('li', null, [button]));
  }
  list.append(frag);
  const files = folder.entries.length - dirs;
  count.textContent = folder.entries.length ?
      `共 ${folder.entries.length} 项：${dirs} 个文件夹，${files} 个文件` :
      '';
}

async function pickFolder() {
  let chosen;
  try {
    chosen = await call('pick_folder');
  } catch (e) {
    return showError(e);
  }
  if (chosen === null || chosen === undefined) return showStatus('已取消选择文件夹。');
  remember('folder', chosen);
  await openRoot(chosen);
  if (current()) showStatus('已打开本案文件夹：' + chosen, 'success');
}

// ---- preview ----
let previewSeq = 0;
let previewUrl = null;

function setPreview(meta, node) {
  if (previewUrl) {
    URL.revokeObjectURL(previewUrl);
    previewUrl = null;
  }
  $('preview-meta').textContent = meta;
  const body = $('preview-body');
  body.textContent = '';
  body.append(node);
}

function decodeText(bytes) {
  try {
    return {text: new TextDecoder('utf-8', {fatal: true}).decode(bytes), note: ''};
  } catch {
    // Many Chinese documents are still saved in GB18030 (GBK).
    try {
      return {
        text: new TextDecoder('gb18030', {fatal: true}).decode(bytes),
        note: '按 GB18030 编码显示'
      };
    } catch {
      return {text: new TextDecoder('utf-8').decode(bytes), note: '文件中有无法识别的字符'};
    }
  }
}

async function preview(entry, button) {
  const seq = ++previewSeq;
  for (const b of document.querySelectorAll('.entry.is-selected'))
    b.classList.remove('is-selected');
  if (button) button.classList.add('is-selected');
  const ext = extensionOf(entry.name);
  const size = humanSize(entry.size);
  const kind = TEXT_TYPES.has(ext) ? 'text' : IMAGE_TYPES[ext] ? 'image' : 'other';
  if (kind === 'other' || entry.size > PREVIEW_LIMIT) {
    const why =
        kind === 'other' ? '这种文件暂不支持在工作台中预览。' : '文件较大，不在工作台中预览。';
    return setPreview(
        `${entry.name} · ${size}`, el('p', {class: 'empty', text: `${why}文件大小：${size}。`}));
  }
  setPreview(`${entry.name} · ${size}`, el('p', {class: 'empty', text: '正在读取…'}));
  let data;
  try {
    // As a Uint8Array: the bytes as they arrived, without a plain Array of numbers between.
    data = await call('read_file', {path: entry.path}, {bytes: 'uint8array'});
  } catch (e) {
    if (seq === previewSeq) {
      setPreview(entry.name, el('p', {class: 'empty', text: '无法预览这个文件。'}));
      showError(e);
    }
    return;
  }
  if (seq !== previewSeq) return;
  const bytes = data instanceof Uint8Array ? data : Uint8Array.from(data || []);
  if (kind === 'image') {
    const url = URL.createObjectURL(new Blob([bytes], {type: IMAGE_TYPES[ext]}));
    const img = el('img', {alt: entry.name, src: url});
    img.addEventListener('error', () => {
      if (seq === previewSeq)
        setPreview(
            `${entry.name} · ${size}`,
            el('p', {class: 'empty', text: '图片无法显示，文件可能已损坏。'}));
    });
    setPreview(
        `${entry.name} · ${humanSize(bytes.length)}`, el('div', {class: 'image-frame'}, [img]));
    previewUrl = url;
    return;
  }
  const {text, note} = decodeText(bytes);
  const shown = text.length > TEXT_SHOWN ? text.slice(0, TEXT_SHOWN) : text;
  const parts =
      [el('pre', {class: 'mono text-preview', text: shown === '' ? '（空文件）' : shown})];
  const notes = [
    note, text.length > TEXT_SHOWN ? `只显示前 ${TEXT_SHOWN.toLocaleString('zh-CN')} 个字符` : ''
  ].filter(Boolean);
  if (notes.length) parts.unshift(el('p', {class: 'muted small', text: notes.join('；') + '。'}));
  setPreview(`${entry.name} · ${humanSize(bytes.length)}`, el('div', null, parts));
}

// ---- note ----
// Goes back from an unsaved draft of an earlier visit to the one the server had kept.
function restoreSavedDraft() {
  if (replacedDraft === null) return;
  $('note-text').value = replacedDraft;
  replacedDraft = null;
  $('note-restored').hidden = true;
  remember('noteDraft', $('note-text').value);
  renderSummary();
  showStatus('已改用之前保存的草稿。');
}

async function saveNote() {
  const dir = current();
  if (!dir) return showStatus('请先点「选择文件夹」选择本案文件夹。', 'error');
  const name = $('note-name').value.trim();
  if (!name) return showStatus('请填写文件名。', 'error');
  const data = Array.from(new TextEncoder().encode($('note-text').value));
  // Someone's note of that name is never replaced unasked.
  let existing;
  try {
    existing = (await call('list_folder', {path: dir})).find((e) => e.name === name);
  } catch (e) {
    return showError(e);
  }
  if (existing) {
    if (existing.is_dir) return showStatus(`「${name}」是一个文件夹，请换一个文件名。`, 'error');
    const answer = await askOverwrite(
        `本案文件夹里已有「${name}」（${humanSize(existing.size)}）。覆盖会用现在的笔记替换它原来的内容。`);
    if (!answer) return showStatus('没有保存：原来的「' + name + '」保持不变。可以换一个文件名再保存。');
  }
  let written;
  try {
    written = await call('write_to_folder', {dir, name, data});
  } catch (e) {
    return showError(e);
  }
  showStatus('笔记已保存：' + written, 'success');
  if (current() === dir) await reload();
}

// Shows the question under the note and answers true for overwrite, false for keep.
function askOverwrite(text) {
  const box = $('note-confirm');
  $('note-confirm-text').textContent = text;
  box.hidden = false;
  return new Promise((resolve) => {
    const done = (answer) => {
      box.hidden = true;
      $('note-overwrite').onclick = null;
      $('note-keep').onclick = null;
      resolve(answer);
    };
    $('note-overwrite').onclick = () => done(true);
    $('note-keep').onclick = () => done(false);
    $('note-keep').focus();
  });
}

// ---- summary export ----
function summaryText() {
  const lines = ['案件摘要', ''];
  for (const [k, v] of CASE.facts) lines.push(`${k}：${v}`);
  lines.push('', `本案文件夹：${folder.root || '（未选择）'}`, '', '办案笔记：');
  const note = $('note-text').value.trim();
  lines.push(note || '（无）');
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  lines.push(
      '',
      `导出时间：${now.getFullYear()}年${now.getMonth() + 1}月${now.getDate()}日 ${
          pad(now.getHours())}:${pad(now.getMinutes())}`);
  lines.push('导出自：Varek · Quillmar', '');
  return lines.join('\n');
}

// The proposed file name carries the case number, so exports of several cases stay apart.
function summaryName() {
  const number = (CASE.facts.find(([k]) => k === '案号') || [])[1] || '';
  return `案件摘要${number.replace(/[\/\\:*?"<>|]/g, '')}.txt`;
}

function renderSummary() { $('summary-text').textContent = summaryText(); }

async function exportSummary() {
  let token;
  try {
    token = await call('pick_save_path', {defaultName: summaryName()});
  } catch (e) {
    return showError(e);
  }
  if (token === null || token === undefined) return showStatus('已取消导出。');
  let res;
  try {
    // The token goes in the address, so the server can check it before it reads the content.
    res = await fetch('/api/export?token=' + encodeURIComponent(token), {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({content: summaryText()}),
      cache: 'no-store',
    });
  } catch (e) {
    return showStatus('导出失败：无法连接本机服务（' + reasonText(e) + '）。', 'error');
  }
  const text = await res.text();
  let answer = null;
  try {
    answer = JSON.parse(text);
  } catch {
    // not JSON: show the text as it came
  }
  if (res.ok && answer && answer.ok)
    return showStatus('案件摘要已导出到：' + answer.path, 'success');
  showStatus((answer && answer.error) || text || `导出失败：本机服务答复 ${res.status}。`, 'error');
}

// ---- links ----
function renderLinks() {
  const list = $('link-list');
  for (const [label, url] of LINKS) {
    const a = el('a', {href: url, target: '_blank', rel: 'noopener noreferrer'}, [
      el('span', {class: 'link-label', text: label}),
      el('span', {class: 'link-url mono', text: url.replace(/^https:\/\//, '').replace(/\/$/, '')}),
    ]);
    a.addEventListener('click', async (ev) => {
      if (!api) return;     // a plain browser opens it itself
      ev.preventDefault();  // the window must stay on the workbench
      try {
        await call('open_external', {url});
        showStatus('已在浏览器中打开：' + label);
      } catch (e) {
        showError(e);
      }
    });
    list.append(el('li', null, [a]));
  }
}

// ---- updates ----
let offered = null;
let installing = false;

// Semantic versions in order: numbers field by field, a pre-release before its release.
function compareVersions(a, b) {
  const parse = (v) => {
    const [core, pre = ''] = String(v).split('+')[0].split(/-(.*)/s);
    return {core: core.split('.').map((n) => Number(n) || 0), pre};
  };
  const x = parse(a);
  const y = parse(b);
  for (let i = 0; i < 3; i++) {
    if ((x.core[i] || 0) !== (y.core[i] || 0)) return (x.core[i] || 0) < (y.core[i] || 0) ? -1 : 1;
  }
  if (x.pre === y.pre) return 0;
  if (!x.pre || !y.pre) return x.pre ? -1 : 1;
  return NAME_ORDER.compare(x.pre, y.pre);
}

// The running version at once; once after an update (a newer version than the page last ran
// with), says so.
async function showVersion() {
  if (!api) return;
  let version;
  try {
    version = await api.invoke('app.version');
  } catch {
    return;  // the card says it after a check
  }
  if (typeof version !== 'string' || !version) return;
  $('current-version').textContent = version;
  if (keptVersion === version) return;
  if (keptVersion !== null && compareVersions(keptVersion, version) < 0)
    showStatus(`已更新到 ${version}`, 'success');
  keptVersion = version;
  changed();
}

function formatDate(pubDate) {
  const m = /^(\d{4,})-(\d{2})-(\d{2})/.exec(pubDate || '');
  return m ? `${m[1]}年${Number(m[2])}月${Number(m[3])}日` : pubDate;
}

async function checkUpdate() {
  let status;
  try {
    status = await call('check_app_update');
  } catch (e) {
    return showError(e);
  }
  if (status && status.currentVersion) $('current-version').textContent = status.currentVersion;
  const box = $('update-result');
  box.textContent = '';
  box.hidden = false;
  offered = null;
  if (status && status.managed) {
    // The package manager updates this copy: information, not a failure.
    box.append(el('p', {text: '由 apt 等系统软件包管理器更新。'}));
  } else if (!status || status.skipped) {
    box.append(el('p', {text: '暂时无法检查更新，请检查网络后再试。'}));
    showStatus('暂时无法检查更新，请检查网络后再试。', 'error');
  } else if (!status.available) {
    box.append(el('p', {text: '已是最新版本。'}));
    showStatus('已是最新版本。', 'success');
  } else {
    offered = status;
    box.append(el('p', {class: 'update-title', text: `发现新版本 ${status.version}`}));
    if (status.pubDate)
      box.append(el('p', {class: 'muted small', text: '发布时间：' + formatDate(status.pubDate)}));
    if (status.notes) box.append(el('pre', {class: 'notes', text: status.notes}));
    showStatus(`发现新版本 ${status.version}，可以点「下载并安装」。`);
  }
  refreshButtons();
}

function showProgress(p) {
  $('update-progress').hidden = false;
  const bar = $('update-bar');
  const fill = $('update-fill');
  const got = humanSize(p && p.downloaded);
  if (p && typeof p.percent === 'number') {
    bar.classList.remove('indeterminate');
    bar.setAttribute('aria-valuenow', String(p.percent));
    fill.style.width = p.percent + '%';
    $('update-progress-text').textContent =
        `已下载 ${got} / ${humanSize(p.total)}（${p.percent}%）`;
    if (p.percent >= 100) $('update-progress-text').textContent += '，正在安装，完成后自动重启。';
  } else {
    bar.classList.add('indeterminate');
    bar.removeAttribute('aria-valuenow');
    fill.style.width = '';
    $('update-progress-text').textContent = `已下载 ${got}`;
  }
}

async function installUpdate() {
  installing = true;
  refreshButtons();
  let unlisten = null;
  try {
    try {
      unlisten =
          await api.listen('updater:progress', (event) => showProgress(event && event.payload));
    } catch (e) {
      showError(e);  // the install still works, only without a progress bar
    }
    showStatus('正在下载更新…');
    showProgress({downloaded: 0, total: null, percent: null});
    const result = await call('install_app_update');
    if (result === false) {
      $('update-progress').hidden = true;
      showStatus('没有更新的版本。', 'success');
    }
  } catch (e) {
    $('update-progress').hidden = true;
    // The notes belonged to the offer that just failed: a new check shows what is offered now.
    offered = null;
    const box = $('update-result');
    box.textContent = '';
    box.append(el('p', {text: '更新没有完成，可以稍后再点「检查更新」重试。'}));
    box.hidden = false;
    showError(e);
  } finally {
    installing = false;
    if (unlisten) Promise.resolve().then(unlisten).catch(() => {});
    refreshButtons();
  }
}

// ---- wiring ----
function refreshButtons() {
  const native = !!api;
  const idle = (id) => $(id).dataset.busy !== '1';
  if (idle('pick-folder')) $('pick-folder').disabled = !native;
  if (idle('folder-up')) $('folder-up').disabled = !native || folder.trail.length < 2;
  if (idle('folder-refresh')) $('folder-refresh').disabled = !native || !folder.root;
  if (idle('note-save')) $('note-save').disabled = !native || !current();
  if (idle('export-summary')) $('export-summary').disabled = !native;
  if (idle('check-update')) $('check-update').disabled = !native || installing;
  $('install-update').hidden = !offered;
  if (idle('install-update')) $('install-update').disabled = !native || installing;
}

function wire(id, task) {
  const button = $(id);
  button.addEventListener('click', () => busy(button, task));
}

// The window's menu bar: the page's own actions with their accelerators. Each item does what its
// button does, and only when the button may be pressed.
const MENU_ACTIONS = {
  'open-folder': 'pick-folder',
  'refresh-folder': 'folder-refresh',
  'save-note': 'note-save',
  'export-summary': 'export-summary',
  'check-update': 'check-update',
};

async function installMenu() {
  if (!api) return;
  try {
    const rid = await api.invoke('menu.new', {items: [
      {kind: 'submenu', id: 'file', text: '文件(_F)', items: [
        {id: 'open-folder', text: '选择文件夹…', accelerator: 'CmdOrCtrl+O'},
        {id: 'refresh-folder', text: '刷新文件夹', accelerator: 'F5'},
        {kind: 'separator'},
        {id: 'save-note', text: '保存笔记', accelerator: 'CmdOrCtrl+S'},
        {id: 'export-summary', text: '导出案件摘要…', accelerator: 'CmdOrCtrl+E'},
        {kind: 'separator'},
        {kind: 'predefined', predefined: 'quit', text: '退出'},
      ]},
      {kind: 'submenu', id: 'help', text: '帮助(_H)', items: [
        {id: 'check-update', text: '检查更新'},
        {kind: 'predefined', predefined: 'about', text: '关于 Varek'},
      ]},
    ]});
    await api.invoke('menu.set_as_window_menu', {rid});
    await api.listen('menu', ({payload}) => {
      const button = $(MENU_ACTIONS[payload] || '');
      if (button && !button.disabled && !button.hidden) button.click();
    });
  } catch (e) {
    // A shell without menus: the buttons do it all.
  }
}

async function start() {
  await loadRemembered();
  renderCase();
  renderLinks();
  $('env-badge').textContent = api ? '桌面端' : '浏览器（功能受限）';
  $('env-badge').dataset.kind = api ? 'ok' : 'warn';
  $('notice').hidden = !!api;

  if (remembered.noteName) $('note-name').value = remembered.noteName;
  if (remembered.noteDraft) $('note-text').value = remembered.noteDraft;
  $('note-text').addEventListener('input', () => {
    if (replacedDraft !== null) {
      // Typing on in the restored draft: it is the one now.
      replacedDraft = null;
      $('note-restored').hidden = true;
    }
    remember('noteDraft', $('note-text').value);
    renderSummary();
  });
  $('note-name').addEventListener('input', () => remember('noteName', $('note-name').value));
  window.addEventListener('pagehide', () => saveRemembered({closing: true}));
  window.addEventListener('focus', retrySaving);
  window.addEventListener('online', retrySaving);
  $('note-unsaved-restore').addEventListener('click', restoreSavedDraft);
  if (replacedDraft !== null) {
    $('note-restored').hidden = false;
    renderSaving();
  }

  wire('pick-folder', pickFolder);
  wire('folder-up', goUp);
  wire('folder-refresh', () => (folder.root ? reload() : undefined));
  wire('note-save', saveNote);
  wire('export-summary', exportSummary);
  wire('check-update', checkUpdate);
  wire('install-update', installUpdate);
  $('status').addEventListener('click', hideStatus);
  $('last-error').addEventListener('click', () => lastError && showStatus(lastError.text, 'error', lastError.at));
  showVersion();
  installMenu();

  const keptFolder = remembered.folder || null;
  if (keptFolder && api) {
    openRoot(keptFolder);
  } else {
    folder.root = keptFolder;
    showListing([], []);
  }
}

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();
})();
