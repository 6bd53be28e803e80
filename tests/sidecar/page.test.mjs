// What the workbench page itself must never do, read from the files the server serves.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const publicDir = path.join(root, 'sidecar', 'public');

// A document that sets document.domain, even to the value it has, can reach the functions of
// other frames of its site, and the engine cannot tell such a set from none: the shell's check
// would not see it. So the page never touches it.
test('the workbench page never sets document.domain', () => {
  const files = fs.readdirSync(publicDir).filter((f) => /\.(js|mjs|html)$/.test(f));
  assert.ok(files.length > 0);
  for (const file of files) {
    const text = fs.readFileSync(path.join(publicDir, file), 'utf8');
    assert.doesNotMatch(text, /\bdomain\b\s*(=[^=]|\]\s*=[^=])|['"]domain['"]/, file);
  }
});
