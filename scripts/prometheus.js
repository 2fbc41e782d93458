'use strict';
// Prometheus and promtool from Debian's prometheus package, unpacked into the
// cache (nothing installed, no service started), for the tests that check
// the rig's metrics with the real thing.
const fs = require('fs');
const path = require('path');
const { cacheDir } = require('../lib/cache-dir');
const { unpackedPackages } = require('./debian-packages');

// This machine's Debian release, whose package is fetched.
function debianSuite() {
  try {
    const m = /^VERSION_CODENAME=(\w+)/m.exec(fs.readFileSync('/etc/os-release', 'utf8'));
    if (m) return m[1];
  } catch (_) { /* not Debian-like */ }
  return 'bookworm';
}

/** { prometheus, promtool }: the two programs' paths. Throws, saying why, when they cannot be had. */
function prometheusTools() {
  const root = unpackedPackages(path.join(cacheDir(), 'prometheus'), debianSuite(), ['prometheus'], 'usr/bin/promtool');
  return { prometheus: path.join(root, 'usr/bin/prometheus'), promtool: path.join(root, 'usr/bin/promtool') };
}

module.exports = { prometheusTools };
