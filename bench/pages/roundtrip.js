// Runs in the test workbench page: a trivial command's round trip against a fetch() round trip
// to the page's own loopback server, interleaved so that both see the same machine load.
(async () => {
  const n = 2000;
  const channel = [], http = [];
  for (let i = 0; i < 50; i++) { await window.__VAREK__.invoke('app.version'); await fetch('/ping'); }
  for (let i = 0; i < n; i++) {
    let t = performance.now();
    await window.__VAREK__.invoke('app.version');
    channel.push(performance.now() - t);
    t = performance.now();
    await (await fetch('/ping', { cache: 'no-store' })).text();
    http.push(performance.now() - t);
  }
  const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  report({ kind: 'roundtrip', n, channel: { p50: q(channel, 0.5), p99: q(channel, 0.99) }, http: { p50: q(http, 0.5), p99: q(http, 0.99) } });
})();
