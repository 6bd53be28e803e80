// Runs in the benchmark page, in one of two phases, each in a fresh app (a page that has parsed
// several listings of a million entries keeps the engine busy collecting for minutes):
//   "list": list_folder of each folder until the page has the parsed listing, against fetch()
//           of the same listing as JSON from the page's loopback server, and against the page's
//           own decoding and parsing of the same bytes already in memory, and against the C++
//           floor (loop + JSON) that the server runs, all interleaved round by round;
//   "busy": for one big listing and one big typed write, how soon a trivial call issued from a
//           second frame is answered while the big call runs: the first such call goes 20 ms
//           after the big one, the next ones 20 ms after each answer, until the big call ends.
(async () => {
  const { phase, folders, rounds, busyFolder, dir, busyBytes, busyRounds } = window.BENCH;
  const now = () => performance.now();
  const list = async (path) => {
    try {
      return await window.__VAREK__.invoke('list_folder', { path });
    } catch (e) {
      throw new Error(`list_folder: ${e}`);
    }
  };
  const fetched = async (path) =>
    (await fetch(`/list?path=${encodeURIComponent(path)}`, { cache: 'no-store' })).json();

  // Each round takes the channel, the page's fetch(), the page's own parse and the C++ floor
  // (run by the server, timed by itself) in turn, in reverse order every other round, so that
  // the machine's load falls on all of them alike.
  async function listings() {
    const listing = {};
    for (const [entries, path] of Object.entries(folders)) {
      // The server builds its listing once, here; its bytes also time the page's own decoding
      // and parsing of a listing that is already in memory, which no channel can avoid.
      let text = new Uint8Array(
        await (await fetch(`/list?path=${encodeURIComponent(path)}`, { cache: 'no-store' })).arrayBuffer());
      let ref = JSON.parse(new TextDecoder().decode(text));
      const expected = { length: ref.length, first: ref[0].name, last: ref[ref.length - 1].path };
      ref = null;
      const row = { channel: [], fetch: [], parse: [], loop: [], loopAndJson: [] };
      const steps = [
        async () => {
          const t = now();
          let got = await list(path);
          row.channel.push(now() - t);
          if (got.length !== expected.length || got[0].name !== expected.first ||
              got[got.length - 1].path !== expected.last)
            throw new Error(`list_folder and the server disagree at ${entries} entries`);
          got = null;
        },
        async () => {
          const t = now();
          let got = await fetched(path);
          row.fetch.push(now() - t);
          got = null;
        },
        async () => {
          const t = now();
          let got = JSON.parse(new TextDecoder().decode(text));
          row.parse.push(now() - t);
          got = null;
        },
        async () => {
          const r = await fetch(`/floor?path=${encodeURIComponent(path)}`, { cache: 'no-store' });
          if (!r.ok) throw new Error(await r.text());
          const f = await r.json();
          if (f.entries !== expected.length) throw new Error(`the floor saw ${f.entries} entries`);
          row.loop.push(f.loop_ms);
          row.loopAndJson.push(f.loop_and_json_ms);
        },
      ];
      for (let i = 0; i < rounds; i++)
        for (const step of i % 2 ? [...steps].reverse() : steps) await step();
      text = null;
      listing[entries] = row;
      await report({ kind: 'progress', entries });
    }
    return listing;
  }

  async function busyCalls() {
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
    if (data) {
      scenarios.push(['write',
        () => window.__VAREK__.invoke('write_to_folder', { dir, name: 'busy.bin', data })]);
    }
    const busy = {};
    for (const [name, start] of scenarios) {
      busy[name] = [];
      for (let round = 0; round < busyRounds; round++) {
        await report({ kind: 'busy-start', name, round });
        let done = false;
        const t0 = now();
        const big = start().finally(() => { done = true; });
        const latencies = [];
        await new Promise((r) => setTimeout(r, 20));
        while (!done) {
          latencies.push(await trivial());
          if (!done) await new Promise((r) => setTimeout(r, 20));
        }
        await big;
        const bigMs = now() - t0;
        await report({ kind: 'busy-end', name, round });
        busy[name].push({ bigMs, first: latencies[0] ?? null,
          max: latencies.length ? Math.max(...latencies) : null,
          calls: latencies.length, all: latencies.slice(0, 200) });
      }
    }
    return busy;
  }

  if (phase === 'list') await report({ kind: 'list', listing: await listings() });
  else await report({ kind: 'busy', busy: await busyCalls() });
})().catch((e) => report({ kind: 'error', error: String((e && e.stack) || e) }));
