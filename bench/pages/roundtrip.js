// Runs in the test workbench page: a trivial command's round trip against a fetch() round trip
// to the page's own loopback server, interleaved so that both see the same machine load.
// The page's clock ticks in whole milliseconds, so each sample is the mean of a batch of 10
// calls; p50 and p99 are taken over the 200 batches of the 2,000 calls.
(async () => {
  const n = 2000, batch = 10;
  const channel = [], http = [];
  const ping = async () => (await fetch('/ping', { cache: 'no-store' })).text();
  for (let i = 0; i < 50; i++) { await window.__VAREK__.invoke('app.version'); await ping(); }
  for (let b = 0; b < n / batch; b++) {
    let t = performance.now();
    for (let i = 0; i < batch; i++) await window.__VAREK__.invoke('app.version');
    channel.push((performance.now() - t) / batch);
    t = performance.now();
    for (let i = 0; i < batch; i++) await ping();
    http.push((performance.now() - t) / batch);
  }
  const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  report({ kind: 'roundtrip', n, batch,
    channel: { p50: q(channel, 0.5), p99: q(channel, 0.99), mean: mean(channel) },
    http: { p50: q(http, 0.5), p99: q(http, 0.99), mean: mean(http) } });
})();
