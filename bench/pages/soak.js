// Runs in the benchmark page for bench/soak.mjs. The first load works through the page's phases,
// reporting the end of each; every later load (after its web process was killed) only says it
// is back, so that the kills phase is driven from outside.
(async () => {
  const api = window.__VAREK__;
  const { calls, listings, files, menus, folder } = window.BENCH;
  if (localStorage.getItem('soak') === 'done') {
    await report({ kind: 'ready', version: await api.invoke('app.version') });
    return;
  }
  const phase = async (name, n, step) => {
    for (let i = 0; i < n; i++) await step(i);
    await report({ kind: 'phase', name, n });
  };
  try {
    // Warm-up: a little of everything, before the baseline is taken.
    await phase('warm-up', 1, async () => {
      for (let i = 0; i < 1000; i++) await api.invoke('app.version');
      for (let i = 0; i < 20; i++) await api.invoke('list_folder', { path: folder });
      const bytes = new Uint8Array(1 << 20).fill(7);
      for (let i = 0; i < 20; i++) {
        await api.invoke('write_to_folder', { dir: folder, name: 'soak.bin', data: bytes });
        await api.invoke('read_file', { path: `${folder}/soak.bin` }, { bytes: 'uint8array' });
      }
    });
    await phase('calls', calls, () => api.invoke('app.version'));
    await phase('listings', listings, async () => {
      const entries = await api.invoke('list_folder', { path: folder });
      if (entries.length < 1000) throw new Error(`listing of ${entries.length}`);
    });
    const bytes = new Uint8Array(1 << 20).map((_, i) => i & 255);
    await phase('files', files, async () => {
      await api.invoke('write_to_folder', { dir: folder, name: 'soak.bin', data: bytes });
      const back = await api.invoke('read_file', { path: `${folder}/soak.bin` }, { bytes: 'uint8array' });
      if (back.length !== bytes.length) throw new Error(`read ${back.length} bytes`);
    });
    await phase('menus', menus, async (i) => {
      const rid = await api.invoke('menu.new', { items: [
        { kind: 'submenu', id: 'file', text: `文件(_F) ${i}`, items: [
          { id: 'open', text: '选择文件夹…', accelerator: 'CmdOrCtrl+O' },
          { kind: 'separator' },
          { id: 'save', text: '保存笔记', accelerator: 'CmdOrCtrl+S' },
        ] },
        { kind: 'submenu', id: 'help', text: '帮助(_H)', items: [{ id: 'about', text: '关于' }] },
      ] });
      await api.invoke('menu.set_as_window_menu', { rid });
    });
    localStorage.setItem('soak', 'done');
    await report({ kind: 'ready', version: await api.invoke('app.version') });
  } catch (e) {
    await report({ kind: 'error', error: String(e && e.stack || e) });
  }
})();
