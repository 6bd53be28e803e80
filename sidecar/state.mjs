// What the workbench page remembers between starts (the case folder, the note's name and its
// draft, the version it last ran with), kept in the data directory: the page's own storage belongs to its origin, and the
// origin changes with the port the server gets.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';

export const STATE_FILE = 'workbench-state.json';
export const STATE_LIMIT = 1024 * 1024;
const KEYS = ['folder', 'noteName', 'noteDraft', 'appVersion'];

// Only the known keys, each a string or null; anything else is dropped.
export function cleanState(value) {
  const out = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const k of KEYS) {
    if (typeof value[k] === 'string' || value[k] === null) out[k] = value[k];
  }
  return out;
}

export async function readState(dataDir) {
  try {
    return cleanState(JSON.parse(await fs.readFile(path.join(dataDir, STATE_FILE), 'utf8')));
  } catch {
    return {};  // none yet, or unreadable: the page starts empty rather than not at all
  }
}

// Written to a temp file in the same folder and renamed over the old one, so a crash while
// writing never leaves half a draft.
export async function writeState(dataDir, value) {
  const file = path.join(dataDir, STATE_FILE);
  const temp = path.join(dataDir, `.${STATE_FILE}.${crypto.randomBytes(6).toString('hex')}`);
  await fs.mkdir(dataDir, {recursive: true});
  try {
    await fs.writeFile(temp, JSON.stringify(cleanState(value)), {flag: 'wx', mode: 0o600});
    await fs.rename(temp, file);
  } catch (err) {
    await fs.rm(temp, {force: true});
    throw err;
  }
}
