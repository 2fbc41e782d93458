'use strict';
// The folder noncesieve keeps things in between runs: the sweep's choice of work
// sizes and, when building the prebuilt binaries, the Node distributions and the
// build copies. NONCESIEVE_CACHE_DIR moves it. On Windows it is under
// %LOCALAPPDATA%, where a program keeps what it can make again.
const os = require('os');
const path = require('path');

function cacheDir() {
  if (process.env.NONCESIEVE_CACHE_DIR) return process.env.NONCESIEVE_CACHE_DIR;
  if (process.platform === 'win32') {
    return path.join(process.env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local'), 'noncesieve', 'Cache');
  }
  return path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'noncesieve');
}

module.exports = { cacheDir };
