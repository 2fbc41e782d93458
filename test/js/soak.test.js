'use strict';
// Two minutes of bench/rig-soak.js: PoCL and the emulated CUDA driver mined
// together through job switches, killed device processes and hung launches;
// every share delivered once, no range lost.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, EMU } = require('./helpers');

const noEmu = !fs.existsSync(EMU) && 'the emulated CUDA driver is not built';

test('two minutes of the soak: shares as Node\'s BLAKE2s counts them, nothing lost, failures healed', { skip: noEmu, timeout: 300000 }, () => {
  const r = spawnSync(process.execPath, [path.join(ROOT, 'bench', 'rig-soak.js'), '--minutes', '2', '--check', '0.02',
    '--json'], { cwd: ROOT, encoding: 'utf8', timeout: 280000 });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  const figures = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.deepStrictEqual([figures.lost, figures.missing, figures.duplicates, figures.bad, figures.lostDevices],
    [0, 0, 0, 0, 0], r.stdout);
  assert.ok(figures.shares > 0 && figures.counted > 0 && figures.jobs >= 4, r.stdout);
  // Device processes were killed and a launch hung at least once, and each was restarted.
  assert.ok(figures.failures + figures.hangs > 0 && figures.restarts > 0, r.stdout);
});
