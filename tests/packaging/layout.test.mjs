// The web-view shell's rooms include only the rooms before them, and the platform-neutral files
// never include a backend's header: read from the sources' own include lines.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root } from '../e2e/lib.mjs';

// In the order of the build's room list: a room may include itself and the rooms before it.
const rooms = ['base', 'channel', 'engine', 'objects'];

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(h|cpp|cpp\.in)$/.test(name) ? [path] : [];
  });
}

function includes(path) {
  return [...readFileSync(path, 'utf8').matchAll(/^#include "webview\/([^"]+)"/gm)].map((m) => m[1]);
}

test('webview holds only its rooms, and each includes only itself and the rooms before it', () => {
  const webview = join(root, 'webview');
  assert.deepEqual(readdirSync(webview).sort(), [...rooms].sort());
  const wrong = [];
  for (const [rank, room] of rooms.entries()) {
    for (const file of sources(join(webview, room))) {
      for (const included of includes(file)) {
        const target = rooms.indexOf(included.split('/')[0]);
        if (target < 0 || target > rank) wrong.push(`${file.slice(root.length + 1)} -> ${included}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

test('no platform-neutral file includes a backend header', () => {
  const wrong = [];
  for (const dir of ['webview', 'shell', 'local_server', 'folder_bridge', 'self_update', 'os']) {
    for (const file of sources(join(root, dir))) {
      if (/_gtk\.(h|cpp)$/.test(file) || file.includes('/web_extension/')) continue;
      for (const included of includes(file)) {
        if (/_gtk\.h$/.test(included)) wrong.push(`${file.slice(root.length + 1)} -> ${included}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});
