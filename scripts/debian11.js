'use strict';
// Debian 11's userland (glibc 2.31, GCC 10's libstdc++), for running the
// packed modules as a rig on Debian 11 or Ubuntu 20.04 would: its libc6,
// libstdc++6, libgcc-s1 and ocl-icd-libopencl1 are unpacked into the cache
// (scripts/debian-packages.js), and a copy of this node is pointed at that
// release's loader and libraries (patchelf), so that every process it starts
// (the command's device process too) runs on them. Kept in the cache.
const fs = require('fs');
const path = require('path');
const { cacheDir } = require('../lib/cache-dir');
const { unpackedPackages, run } = require('./debian-packages');

const PACKAGES = ['libc6', 'libstdc++6', 'libgcc-s1', 'ocl-icd-libopencl1'];
const LOADER = 'lib/x86_64-linux-gnu/ld-2.31.so';
const LIB_DIRS = ['lib/x86_64-linux-gnu', 'usr/lib/x86_64-linux-gnu'];

/**
 * Debian 11's userland: { root, node, glibc }, node being a copy of this
 * node that runs on it. Throws, saying why, when it cannot be had (no
 * network, no apt-get or patchelf).
 */
function debian11() {
  const dir = path.join(cacheDir(), 'debian11');
  const root = unpackedPackages(dir, 'bullseye', PACKAGES, LOADER);
  const node = path.join(dir, `node-${process.version}`);
  if (!fs.existsSync(node)) {
    const copy = `${node}.tmp`;
    fs.copyFileSync(fs.realpathSync(process.execPath), copy);
    run('patchelf', ['--set-interpreter', path.join(root, LOADER), '--force-rpath', '--set-rpath',
      LIB_DIRS.map((d) => path.join(root, d)).join(':'), copy]);
    fs.renameSync(copy, node);
  }
  return { root, node, glibc: '2.31' };
}

module.exports = { debian11 };
