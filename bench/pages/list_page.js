// Runs in the benchmark page. First list_folder of each folder until the page has the parsed
// listing, against fetch() of the same listing as JSON from the page's loopback server,
// interleaved. Then, for one big listing and one big typed write, how soon a trivial call
// issued from a second frame is answered while the big call runs: the first such call goes
// 20 ms after the big one, the next ones 20 ms after each answer, until the big call is done.
(async () => {
  const { folders, rounds, busyFolder, dir, busyBytes, busyRounds } = window.BENCH;
  const now = () => performance.now();
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const list = async (path) => {
    try {
      return await window.__VAREK__.invoke('list_folder', { path });
    } catch (e) {
      throw new Error(`list_folder: ${e}`);
    }
  };
  const fetched = async (path) =>
    (await fetch(`/list?path=${encodeURIComponent(path)}`, { cache: 'no-store' })).json();

  const listing = {};
  for (const [entries, path] of Object.entries(folders)) {
    const ref = await fetched(path);  // the server builds its listing once, here
    const row = { channel: [], fetch: [] };
    const n = Number(entries) >= 1000000 ? Math.min(rounds, 3) : rounds;
    for (let i = 0; i < n; i++) {
      let t = now();
      let got = await list(path);
      row.channel.push(now() - t);
      if (got.length !== ref.length || got[0].name !== ref[0].name ||
          got[got.length - 1].path !== ref[ref.length - 1].path)
        throw new Error(`list_folder and the server disagree at ${entries} entries`);
      got = null;
      t = now();
      got = await fetched(path);
      row.fetch.push(now() - t);
      got = null;
    }
    listing[entries] = { channel: { median: median(row.channel), all: row.channel },
      fetch: { median: median(row.fetch), all: row.fetch } };
    await report({ kind: 'progress', entries });
  }

  // A second frame of this origin, with its own page API.
  const frame = document.createElement('iframe');
  frame.src = '/frame';
  await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
  const other = frame.contentWindow;
  const trivial = async () => {
    const t = other.performance.now();
    await other.__VAREK__.invoke('app.version');
    return other.performance.now() - t;
  };
  for (let i = 0; i < 20; i++) await trivial();

  const data = busyBytes ? new Uint8Array(busyBytes) : null;
  if (data) for (let i = 0; i < data.length; i += 4096) data[i] = i & 255;
  const scenarios = [['list', () => list(busyFolder)]];
  if (data) scenarios.push(['write', () => window.__VAREK__.invoke('write_to_folder', { dir, name: 'busy.bin', data })]);
  const busy = {};
  for (const [name, start] of scenarios) {
    busy[name] = [];
    for (let round = 0; round < busyRounds; round++) {
      await report({ kind: 'busy-start', name, round });
      let done = false;
      const t0 = now();
      const big = start().then(() => { done = true; });
      const latencies = [];
      await new Promise((r) => setTimeout(r, 20));
      while (!done) {
        latencies.push(await trivial());
        if (!done) await new Promise((r) => setTimeout(r, 20));
      }
      await big;
      const bigMs = now() - t0;
      await report({ kind: 'busy-end', name, round });
      busy[name].push({ bigMs, first: latencies[0] ?? null, max: latencies.length ? Math.max(...latencies) : null,
        calls: latencies.length, all: latencies.slice(0, 200) });
    }
  }
  await report({ kind: 'list', listing, busy });
})().catch((e) => report({ kind: 'error', error: String((e && e.stack) || e) }));
