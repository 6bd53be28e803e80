// Runs in the test workbench page: read_file and write_to_folder of one large file against
// fetch() of the same bytes from and to the page's own loopback server, interleaved so that both
// see the same machine load. BENCH (set before this script) names the file, the folder, the
// control file and the number of rounds.
(async () => {
  const { file, dir, control, rounds } = window.BENCH;
  const now = () => performance.now();
  const toArray = (buffer) => {
    const u8 = new Uint8Array(buffer);
    const n = u8.length;
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = u8[i];
    return out;
  };
  const toBytes = (array) => {
    const n = array.length;
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = array[i];
    return out;
  };
  const served = (p) => fetch(`/file?path=${encodeURIComponent(p)}`, { cache: 'no-store' });
  const fetchArray = async () => toArray(await (await served(file)).arrayBuffer());
  // `via` is the page API's own path (the extension's when it is loaded) or the channel scheme.
  const callVia = async (via, cmd, args) => {
    try {
      return await (via === 'scheme' ? window.__VAREK__.__invokeViaScheme : window.__VAREK__.invoke)(cmd, args);
    } catch (e) {
      throw new Error(`${cmd} (${via}): ${e}`);
    }
  };
  const readArray = (via = 'channel') => callVia(via, 'read_file', { path: file });
  const same = (a, b) => {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 4093) if (a[i] !== b[i]) return false;
    return a[a.length - 1] === b[b.length - 1];
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

  // Memory: the bench resets the UI process's high-water mark, then says go through the control
  // file, which it changes from "wait" to "go".
  await report({ kind: 'mem-ready' });
  for (;;) {
    if ((await (await served(control)).text()) === 'go') break;
    await new Promise((r) => setTimeout(r, 20));
  }
  let t = now();
  let data = await readArray();
  const memReadMs = now() - t;
  await report({ kind: 'mem-done', ms: memReadMs, length: data.length });

  const reference = await fetchArray();
  if (!same(data, reference)) throw new Error('read_file and fetch() disagree');

  const read = { channel: [], scheme: [], http: [] };
  for (let i = 0; i < rounds; i++) {
    data = null;
    t = now();
    data = await readArray();
    read.channel.push(now() - t);
    data = null;
    t = now();
    data = await readArray('scheme');
    read.scheme.push(now() - t);
    t = now();
    const ref = await fetchArray();
    read.http.push(now() - t);
    if (ref.length !== data.length) throw new Error('short read');
  }

  // Writes: the same plain Array each time. The reference turns it into bytes as the page API
  // must and posts them; the raw POST of ready bytes is reported too.
  const write = { channel: [], scheme: [], http: [], rawPost: [] };
  const post = (body) => fetch('/ping', { method: 'POST', body, cache: 'no-store' });
  const ready = toBytes(data);
  for (let i = 0; i < rounds; i++) {
    t = now();
    await callVia('channel', 'write_to_folder', { dir, name: 'written.bin', data });
    write.channel.push(now() - t);
    t = now();
    await callVia('scheme', 'write_to_folder', { dir, name: 'written.bin', data });
    write.scheme.push(now() - t);
    t = now();
    const posted = await (await post(toBytes(data))).text();
    write.http.push(now() - t);
    if (Number(posted) !== data.length) throw new Error(`posted ${posted}`);
    t = now();
    await (await post(ready)).text();
    write.rawPost.push(now() - t);
  }

  const summary = (o) =>
    Object.fromEntries(Object.entries(o).map(([k, v]) => [k, { median: median(v), all: v }]));
  await report({ kind: 'folder', bytes: data.length, read: summary(read), write: summary(write) });
})().catch((e) => report({ kind: 'error', error: String((e && e.stack) || e) }));
