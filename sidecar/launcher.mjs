// Entry of the local workbench server. The desktop shell starts it with PORT, VAREK_DATA_DIR and
// VAREK_PARENT_PID in the environment and sends its standard output to server.log, so every
// line written here is the server's log.
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {createWorkbenchServer} from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PARENT_POLL_MS = 1000;

function stamp() { return new Date().toISOString(); }

function fatal(message) {
  console.error(`${stamp()} ${message}`);
  process.exit(1);
}

function parsePid(text) {
  if (text === undefined || text === '') return null;
  const pid = /^[0-9]+$/.test(text) ? Number(text) : NaN;
  // 0 and negative numbers would address process groups, not the shell.
  return Number.isSafeInteger(pid) && pid > 0 ? pid : NaN;
}

function parentGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (err) {
    return err.code === 'ESRCH';  // EPERM: it exists but belongs to someone else
  }
}

// Ends this server when the shell that started it is gone, so a crashed shell leaves nothing
// behind. When the shell is our own parent, being handed to another parent also means it died
// (and covers a dead shell whose pid was already given to a new process).
function watchParent(pid) {
  const ownParent = process.ppid === pid;
  const timer = setInterval(() => {
    if (parentGone(pid) || (ownParent && process.ppid !== pid)) {
      console.log(`${stamp()} parent process ${pid} is gone, exiting`);
      process.exit(0);
    }
  }, PARENT_POLL_MS);
  timer.unref();
}

const port = /^[0-9]+$/.test(process.env.PORT || '') ? Number(process.env.PORT) : NaN;
if (!(port >= 1 && port <= 65535))
  fatal(`PORT must be a port number, got ${JSON.stringify(process.env.PORT)}`);

const dataDir = process.env.VAREK_DATA_DIR || '';
if (dataDir && !path.isAbsolute(dataDir))
  fatal(`VAREK_DATA_DIR must be absolute, got ${JSON.stringify(dataDir)}`);
if (!dataDir) console.log(`${stamp()} VAREK_DATA_DIR is not set; export is unavailable`);

const parentPid = parsePid(process.env.VAREK_PARENT_PID);
if (Number.isNaN(parentPid))
  fatal(
      `VAREK_PARENT_PID must be a process id, got ${JSON.stringify(process.env.VAREK_PARENT_PID)}`);

const server = createWorkbenchServer({port, dataDir, publicDir: path.join(here, 'public')});
server.on('error', (err) => fatal(`cannot listen on 127.0.0.1:${port}: ${err.message}`));
server.listen({port, host: '127.0.0.1', exclusive: true}, () => {
  console.log(`${stamp()} listening on http://127.0.0.1:${port}/ (pid ${process.pid})`);
  if (parentPid !== null) watchParent(parentPid);
});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    console.log(`${stamp()} ${signal}, exiting`);
    process.exit(0);
  });
}
