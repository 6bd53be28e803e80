// Runs in the benchmark page: read_file and write_to_folder at each size, as plain Arrays and
// as typed bytes, against the same bytes fetched from and posted to the page's own loopback
// server, interleaved so that both see the same machine load. With BENCH.memory, only one call
// with the peak memory of the shell and of the web process around it. BENCH (set before this
// script) names the files, the folder, the sizes and the number of rounds.
(async () => {
  const { dir, files, arraySizes, typedSizes, overArray, overTyped, rounds } = window.BENCH;
  const now = () => performance.now();
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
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
  // `via`: the page API's own path (the extension's when it is loaded), or the channel scheme.
  const invoke = async (cmd, args, options, via = 'api') => {
    try {
      const f = via === 'scheme' ? window.__VAREK__.__invokeViaScheme : window.__VAREK__.invoke;
      return await f(cmd, args, options);
    } catch (e) {
      throw new Error(`${cmd} (${via}): ${e}`);
    }
  };
  const TYPED = { bytes: 'uint8array' };
  const fetched = async (p) =>
    (await fetch(`/file?path=${encodeURIComponent(p)}`, { cache: 'no-store' })).arrayBuffer();
  const post = async (where, body) =>
    Number(await (await fetch(where, { method: 'POST', body, cache: 'no-store' })).text());
  const durable = `/durable?dir=${encodeURIComponent(dir)}`;
  const same = (a, b) => {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 4093) if (a[i] !== b[i]) return false;
    return a[a.length - 1] === b[b.length - 1];
  };
  const memReset = () => fetch('/mem/reset', { method: 'POST' });
  const memPeak = async () => (await fetch('/mem/peak')).json();
  const rise = (peak, bytes) => ({
    ui: peak.ui ? (peak.ui.riseKb * 1024) / bytes : null,
    web: peak.web ? (peak.web.riseKb * 1024) / bytes : null,
    uiKb: peak.ui, webKb: peak.web,
  });

  // Memory: one call in a fresh app, so that no freed memory of earlier calls hides its cost.
  if (window.BENCH.memory) {
    const { form, mib, direction } = window.BENCH.memory;
    const file = files[mib];
    const options = form === 'typed' ? TYPED : undefined;
    let data = null;
    if (direction === 'write') {
      const buffer = await fetched(file);
      data = form === 'typed' ? new Uint8Array(buffer) : toArray(buffer);
    }
    // After the page's first paint, whose buffers the shell allocates once: the call's own cost.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await memReset();
    const t = now();
    if (direction === 'read') data = await invoke('read_file', { path: file }, options);
    else await invoke('write_to_folder', { dir, name: 'written.bin', data }, options);
    const ms = now() - t;
    await report({ kind: 'memory', ms, typed: data instanceof Uint8Array, ...rise(await memPeak(), data.length) });
    return;
  }

  // Typed reads are there when the reply to a typed read is a Uint8Array.
  const probe = await invoke('read_file', { path: files[arraySizes[0]] }, TYPED);
  const typedReads = probe instanceof Uint8Array;

  const out = { typedReads, array: {}, typed: {} };
  for (const [form, sizes] of [['array', arraySizes], ['typed', typedSizes]]) {
    for (const mib of sizes) {
      const file = files[mib];
      const typed = form === 'typed';
      const n = rounds;
      const row = { read: { channel: [], scheme: [], fetch: [] },
        write: { channel: [], scheme: [], durable: [], post: [] } };
      out[form][mib] = row;
      let data = null;
      try {
      if (!typed || typedReads) {
        // Array form: the reference turns the fetched bytes into the same plain Array.
        const readRef = typed ? async () => new Uint8Array(await fetched(file)) : async () => toArray(await fetched(file));
        const read = (via) => invoke('read_file', { path: file }, typed ? TYPED : undefined, via);
        let t;
        for (let i = 0; i < n; i++) {
          data = null;
          t = now();
          data = await read();
          row.read.channel.push(now() - t);
          t = now();
          let ref = await readRef();
          row.read.fetch.push(now() - t);
          if (!same(data, ref)) throw new Error(`read_file and fetch() disagree at ${mib} MiB`);
          ref = null;
          data = null;
          t = now();
          data = await read('scheme');
          row.read.scheme.push(now() - t);
        }
      }
      if (data === null) data = new Uint8Array(await fetched(file));
      // Writes: the same data each time. For an Array the references turn it into bytes first,
      // as the page API must.
      const bytesOf = typed ? () => data : () => toBytes(data);
      let t;
      for (let i = 0; i < n; i++) {
        t = now();
        await invoke('write_to_folder', { dir, name: 'written.bin', data });
        row.write.channel.push(now() - t);
        t = now();
        await invoke('write_to_folder', { dir, name: 'written.bin', data }, undefined, 'scheme');
        row.write.scheme.push(now() - t);
        t = now();
        if ((await post(durable, bytesOf())) !== data.length) throw new Error('durable POST short');
        row.write.durable.push(now() - t);
        t = now();
        if ((await post('/ping', bytesOf())) !== data.length) throw new Error('POST short');
        row.write.post.push(now() - t);
      }
      } catch (e) {
        row.error = String(e.message || e);  // a size past a limit: the other sizes still run
      }
      data = null;
      for (const k of ['read', 'write'])
        for (const [ref, xs] of Object.entries(row[k]))
          if (Array.isArray(xs)) row[k][ref] = xs.length ? { median: median(xs), all: xs } : null;
      await report({ kind: 'progress', form, mib });
    }
  }

  // Just over each form's limit: the call should be refused at once.
  const over = async (path, options) => {
    const t = now();
    try {
      const r = await window.__VAREK__.invoke('read_file', { path }, options);
      return { ms: now() - t, refused: false, length: r.length };
    } catch (e) {
      return { ms: now() - t, refused: true, text: String(e) };
    }
  };
  out.overArray = await over(overArray);
  if (typedReads) out.overTyped = await over(overTyped, TYPED);
  await report({ kind: 'folder', ...out });
})().catch((e) => report({ kind: 'error', error: String((e && e.stack) || e) }));
