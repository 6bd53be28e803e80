// Export through a save grant: the desktop shell records the path the user chose in its save
// dialog as <dataDir>/save-grants/<token>.txt and gives the page only the token. The page sends
// the token back with the content; we write the content to the granted path and use the grant up.
// The token comes in the request's URL, so a request without a live grant is answered before
// any of its body is read.
import {randomBytes} from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';

export const TOKEN_PATTERN = /^[0-9a-f]{32}$/;

// Chinese texts for the failures a user can do something about; anything else keeps the
// system's own text after the prefix.
const REASONS = {
  EISDIR: '保存位置是一个文件夹',
  ENOTDIR: '保存位置所在的文件夹不存在',
  ENOENT: '保存位置所在的文件夹不存在',
  EACCES: '没有写入这个位置的权限',
  EPERM: '没有写入这个位置的权限',
  EROFS: '这个位置是只读的',
  ENOSPC: '磁盘空间不足',
  EDQUOT: '磁盘空间不足',
  ENAMETOOLONG: '文件名太长',
};

function failure(status, error) { return {status, body: {ok: false, error}}; }

function exportFailure(err) {
  return failure(
      500, '导出失败：' + (REASONS[err && err.code] || String((err && err.message) || err)));
}

const GONE = '保存授权不存在或已经用过，请重新选择保存位置。';

// Takes the grant for `token` out of reach of every other request by renaming it to a name
// that no token matches: of several requests with one token, exactly one gets it. Answers the
// claim ({file, target}), to be spent after a write or released after a failure, or a failure
// for the page.
export async function claimGrant(dataDir, token) {
  const dir = path.join(dataDir, 'save-grants');
  const file = path.join(dir, token + '.txt');
  const claimed = path.join(dir, `${token}.claimed-${randomBytes(8).toString('hex')}`);
  try {
    await fs.rename(file, claimed);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return {error: failure(404, GONE)};
    return {error: failure(500, '无法读取保存授权：' + err.message)};
  }
  const claim = {file, claimed, target: null};
  let text;
  try {
    text = await fs.readFile(claimed, 'utf8');
  } catch (err) {
    await releaseGrant(claim);
    return {error: failure(500, '无法读取保存授权：' + err.message)};
  }
  // The shell writes an absolute path and nothing else; anything else was not written by it.
  if (text === '' || text.includes('\0') || !path.isAbsolute(text)) {
    await releaseGrant(claim);
    return {error: failure(400, '保存授权的内容无效，请重新选择保存位置。')};
  }
  claim.target = text;
  return {claim};
}

// Puts a claimed grant back, so that the user can try the same export again.
export async function releaseGrant(claim) {
  await fs.rename(claim.claimed, claim.file).catch(() => {});
}

// One grant, one save: a token that leaks later no longer writes anywhere.
export async function spendGrant(claim) { await fs.unlink(claim.claimed).catch(() => {}); }

// Writes `content` to `target` so that a reader sees either the old file or the whole new one:
// a temp file in the same folder, flushed, then renamed over the target.
export async function writeAtomically(target, content) {
  const dir = path.dirname(target);
  // A short fixed-form name, so a target name near the length limit still leaves room.
  const temp = path.join(dir, `.varek-export-${randomBytes(8).toString('hex')}.tmp`);
  let keepMode = null;
  try {
    const st = await fs.stat(target);
    if (st.isFile()) keepMode = st.mode & 0o777;  // replacing a file keeps its permissions
  } catch {
    // a new file gets the default permissions
  }
  let handle = null;
  let created = false;
  try {
    handle = await fs.open(temp, 'wx');
    created = true;
    if (keepMode !== null) await handle.chmod(keepMode);
    await handle.writeFile(content, 'utf8');
    await handle.sync();
    await handle.close();
    handle = null;
    await fs.rename(temp, target);
    created = false;
  } catch (err) {
    if (handle) await handle.close().catch(() => {});
    if (created) await fs.unlink(temp).catch(() => {});
    throw err;
  }
  // Make the rename itself durable; some file systems refuse to sync a folder.
  try {
    const d = await fs.open(dir, 'r');
    await d.sync().catch(() => {});
    await d.close();
  } catch {
    // best effort
  }
}

export function checkToken(dataDir, token) {
  if (!dataDir) return failure(500, '本机服务没有收到数据目录，无法导出。');
  if (typeof token !== 'string' || !TOKEN_PATTERN.test(token)) {
    return failure(400, '保存授权无效，请重新选择保存位置。');
  }
  return null;
}

// Writes the export of a claimed grant. `request` is the parsed JSON body ({content}). Answers
// {status, body}; the grant is spent on success and released on failure.
export async function exportWithClaim(claim, request) {
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    await releaseGrant(claim);
    return failure(400, '导出请求的格式不正确。');
  }
  const {content} = request;
  if (typeof content !== 'string') {
    await releaseGrant(claim);
    return failure(400, '导出内容必须是文本。');
  }
  try {
    await writeAtomically(claim.target, content);
  } catch (err) {
    await releaseGrant(claim);
    return exportFailure(err);
  }
  await spendGrant(claim);
  return {status: 200, body: {ok: true, path: claim.target}};
}
