// Runs in the test workbench page: a trivial command's round trip through the web-process
// extension's send function, through the channel scheme's fetch(), and a fetch() round trip to
// the page's own loopback server, interleaved so that all see the same machine load.
// The page's clock ticks in whole milliseconds, so each sample is the mean of a batch of 50
// calls (a resolution of 0.02 ms); p50 and p99 are taken over the 200 batches of 10,000 calls.
(async () => {
  const n = 10000, batch = 50;
  const api = window.__VAREK__;
  const series = {
    channel: () => api.invoke('app.version'),
    scheme: () => api.__invokeViaScheme('app.version'),
    http: async () => (await fetch('/ping', { cache: 'no-store' })).text(),
  };
  const samples = Object.fromEntries(Object.keys(series).map((k) => [k, []]));
  for (let i = 0; i < 50; i++) for (const f of Object.values(series)) await f();
  for (let b = 0; b < n / batch; b++) {
    for (const [k, f] of Object.entries(series)) {
      const t = performance.now();
      for (let i = 0; i < batch; i++) await f();
      samples[k].push((performance.now() - t) / batch);
    }
  }
  const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const out = { kind: 'roundtrip', n, batch, bridge: typeof window.__varekSend === 'function' };
  for (const [k, xs] of Object.entries(samples)) out[k] = { p50: q(xs, 0.5), p99: q(xs, 0.99), mean: mean(xs) };
  report(out);
})();
