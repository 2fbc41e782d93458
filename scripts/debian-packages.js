'use strict';
// Debian packages fetched into a folder of the cache and unpacked there,
// without installing them and without touching the machine's own apt state:
// another release's userland, or a tool the tests run. Kept between runs.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

// The Debian mirror this machine's apt uses, else Debian's own.
function debianMirror() {
  const texts = [];
  for (const dir of ['/etc/apt/sources.list.d']) {
    try {
      for (const f of fs.readdirSync(dir)) texts.push(fs.readFileSync(path.join(dir, f), 'utf8'));
    } catch (_) { /* no such folder */ }
  }
  try { texts.push(fs.readFileSync('/etc/apt/sources.list', 'utf8')); } catch (_) { /* none */ }
  for (const text of texts) {
    const uri = /^URIs:\s*(\S+\/debian)\/?\s*$/m.exec(text) || /^deb\s+(?:\[[^\]]*\]\s+)?(\S+\/debian)\/?\s/m.exec(text);
    if (uri) return uri[1];
  }
  return 'http://deb.debian.org/debian';
}

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (r.error) throw new Error(`${command} could not be run: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${command} ${args.slice(-3).join(' ')} failed: ${(r.stderr || r.stdout).trim().split('\n').pop()}`);
  return r.stdout;
}

/**
 * The packages of Debian release `suite` (bullseye, bookworm, ...) unpacked
 * under `dir`: the root folder they were unpacked into. `check` names a file
 * the root must then hold. Throws, saying why, when they cannot be had (no
 * network, no apt-get).
 */
function unpackedPackages(dir, suite, packages, check) {
  const root = path.join(dir, 'root');
  if (fs.existsSync(path.join(root, '.complete'))) return root;
  fs.rmSync(dir, { recursive: true, force: true });
  for (const d of ['lists/partial', 'cache/archives/partial', 'debs']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const sources = path.join(dir, 'sources.list');
  fs.writeFileSync(sources, `deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${debianMirror()} ${suite} main\n`);
  const apt = ['-o', `Dir::Etc::sourcelist=${sources}`, '-o', 'Dir::Etc::sourceparts=/dev/null',
    '-o', `Dir::State::Lists=${path.join(dir, 'lists')}`, '-o', `Dir::Cache=${path.join(dir, 'cache')}`,
    '-o', 'Dir::State::status=/dev/null', '-o', 'APT::Sandbox::User=root', '-qq'];
  run('apt-get', [...apt, 'update'], { timeout: 300000 });
  run('apt-get', [...apt, 'download', ...packages], { cwd: path.join(dir, 'debs'), timeout: 300000 });
  for (const deb of fs.readdirSync(path.join(dir, 'debs')).filter((f) => f.endsWith('.deb'))) {
    run('dpkg-deb', ['-x', path.join(dir, 'debs', deb), root]);
  }
  if (!fs.existsSync(path.join(root, check))) throw new Error(`the unpacked packages have no ${check}`);
  fs.writeFileSync(path.join(root, '.complete'), '');
  return root;
}

module.exports = { unpackedPackages, run };
