// Runs in the benchmark page: one worst-case call of BENCH.case, in a fresh app, with the peak
// resident memory of the shell around it and the longest answer of the `app.version` calls made
// one after another while it runs. The call's arguments are built before the high-water marks
// are reset, so only what the shell makes of them is counted.
(async () => {
  const MiB = 1024 * 1024;
  const now = () => performance.now();
  const api = window.__VAREK__;
  const bytes = (n, fill = 7) => new Uint8Array(n).fill(fill);
  // name -> [command, arguments, listeners to add first]
  const cases = {
    'text 48 MiB': () => ['path.is_absolute', { path: 'x'.repeat(48 * MiB) }],
    'texts, 249,990 entries': () => ['path.join', { paths: new Array(249990).fill('a') }],
    'texts, 10 million entries': () => ['path.join', { paths: new Array(1e7).fill('a') }],
    'texts offered 32 MiB of bytes': () => ['path.join', { paths: bytes(32 * MiB) }],
    'json, 249,990 empty texts': () => ['event.listen', { event: 'e', handler: new Array(249990).fill('') }],
    'json offered 32 MiB of bytes': () => ['event.listen', { event: 'e', handler: bytes(32 * MiB) }],
    'integer offered 32 MiB of bytes': () => ['image.new', { rgba: bytes(4), width: bytes(32 * MiB), height: 1 }],
    'data 32 MiB': () => ['image.new', { rgba: bytes(32 * MiB), width: 4096, height: 2048 }],
    'byte event 16 MiB, 50 listeners': () => ['event.emit', { event: 'big', payload: bytes(16 * MiB) }, 50],
    'JSON event 16 MiB text, 50 listeners': () => ['event.emit', { event: 'big', payload: 'x'.repeat(16 * MiB) }, 50],
  };
  const name = window.BENCH.case;
  const [command, args, listeners = 0] = cases[name]();
  // What the page API sends: the JSON of the arguments that are not bytes, and the bytes.
  let size = 0;
  const plain = {};
  for (const [k, v] of Object.entries(args)) {
    if (v instanceof Uint8Array) size += v.length;
    else plain[k] = v;
  }
  size += JSON.stringify({ args: plain }).length;
  let heard = 0;
  for (let i = 0; i < listeners; i++) await api.listen('big', () => { heard++; });
  // After the page's first paint, whose buffers the shell allocates once: the call's own cost.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await fetch('/mem/reset', { method: 'POST' });
  const started = now();
  await report({ kind: 'start' });
  let settled = false;
  let outcome;
  const call = api.invoke(command, args).then(
    (v) => { outcome = 'answered'; },
    (e) => { outcome = String(e).slice(0, 120); },
  ).finally(() => { settled = true; });
  // Each next app.version goes as the one before answers; the first goes once the call's body
  // has been handed on (invoke returns after encoding it).
  let longest = 0, calls = 0;
  while (!settled || (listeners > 0 && heard < listeners)) {
    const t = now();
    await api.invoke('app.version');
    longest = Math.max(longest, now() - t);
    calls++;
    if (now() - started > 120000) break;
  }
  await call;
  const ms = now() - started;
  await report({ kind: 'end' });
  const peak = await (await fetch('/mem/peak')).json();
  await report({
    kind: 'case', name, size, ms, outcome, heard, longest, calls,
    uiRiseKb: peak.ui ? peak.ui.riseKb : null,
  });
})().catch((e) => report({ kind: 'error', error: String((e && e.stack) || e) }));
