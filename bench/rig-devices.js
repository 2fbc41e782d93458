#!/usr/bin/env node
'use strict';
// The rig's rate with every device of both backends mining one job: PoCL's
// CPU device and the emulated CUDA driver (which npm test builds). Nonces per
// second of rig.search() over --seconds, in all and per device, as the job's
// last progress report gives them; medians of --runs runs, each on a freshly
// opened rig. Run it on two checkouts to compare how they drive the same
// devices.
//
//   node bench/rig-devices.js [--runs 5] [--seconds 10] [--work 65536] [--slots 2]
const { numericOptions, useBothBackends } = require('./options');

const args = numericOptions();
const RUNS = args.runs || 5;
const SECONDS = args.seconds || 10;
const WORK = args.work || 65536;
const SLOTS = args.slots || 2;
useBothBackends('rig-devices');
const { openRig } = require('../lib/rig');
const { median } = require('../lib/sweep');
const pow = require('../lib/pow');

async function once() {
  const rig = await openRig({ backend: 'auto', workSize: WORK, slots: SLOTS, onLog: () => {} });
  try {
    // A first job lets every device compile and settle before the clock starts.
    await rig.search({ header: Buffer.from(pow.SELFTEST.header, 'hex'), target: Buffer.alloc(32),
      maxNonces: WORK * SLOTS * 4 });
    const stop = new AbortController();
    let last = null;
    const searching = rig.search({ header: Buffer.alloc(286, 7), target: Buffer.alloc(32), signal: stop.signal,
      onProgress: (p) => { last = p; } });
    await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
    stop.abort();
    await searching.catch(() => {});
    const seconds = last.elapsedMs / 1000;
    return { total: last.scanned / seconds,
      devices: Object.fromEntries(last.devices.map((d) => [d.device, d.scanned / seconds])) };
  } finally {
    await rig.close().catch(() => {});
  }
}

async function main() {
  const runs = [];
  for (let k = 0; k < RUNS; k++) runs.push(await once());
  const M = (rate) => `${(rate / 1e6).toFixed(2)} M/s`;
  console.log(`rig, every device of both backends, work size ${WORK}, ${SLOTS} slots, ${RUNS} runs of ${SECONDS} s`);
  console.log(`  total: median ${M(median(runs.map((r) => r.total)))} (${runs.map((r) => M(r.total)).join(', ')})`);
  for (const device of Object.keys(runs[0].devices)) {
    console.log(`  ${device}: median ${M(median(runs.map((r) => r.devices[device] || 0)))}`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
