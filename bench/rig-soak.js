#!/usr/bin/env node
'use strict';
// The rig left alone: PoCL's CPU device and the emulated CUDA driver mined
// together, a new job every 5 to 30 s, a target that gives shares about every
// second, device processes killed at random and CUDA launches hung at random.
// At the end: shares delivered against Node's BLAKE2s count over the ranges
// each job searched, nonces handed out and neither searched nor reported
// unsearched (lost: must be 0), restarts, hangs caught, and resident memory.
//
//   node --expose-gc bench/rig-soak.js [--minutes 60] [--check 0.05] [--json]
//
// (--expose-gc lets it collect garbage before each memory figure, so that
// they compare what is kept rather than what is not yet collected.)
//
// --check is the share of each job's searched nonces recounted on the host
// (windows of 4096 nonces chosen at random, besides every window that holds a
// share; 1 recounts everything). Every share is verified whatever it is.
// Needs the emulated driver (npm test builds it).
const crypto = require('crypto');
const { numericOptions, useBothBackends } = require('./options');

const args = numericOptions();
const MINUTES = args.minutes || 60;
const CHECK = args.check === undefined ? 0.05 : args.check;
const JSON_OUT = process.argv.includes('--json');
const WINDOW = 4096;
useBothBackends('rig-soak');
const { openRig } = require('../lib/index');
const pow = require('../lib/pow');

const random = (lo, hi) => lo + Math.random() * (hi - lo);
// Each CUDA device process hangs one of its launches, one chosen at random
// among its first few thousand for this run (the rig starts every process
// in the environment it was opened in).
const hangLater = () => { process.env.NVSIEVE_EMU_FAIL = `cuLaunchKernel:${Math.floor(random(300, 3000))}=hang`; };

// Node's own BLAKE2s: is the hash of `header` with `nonce` below the target?
function wins(header, targetTop, nonce) {
  const h = pow.headerWithNonce(header, nonce);
  return crypto.createHash('blake2s256').update(h).digest().readBigUInt64LE(24) < targetTop;
}

function countWinners(header, targetTop, from, to) {
  let n = 0;
  for (let x = from; x < to; x++) if (wins(header, targetTop, x)) n++;
  return n;
}

function targetFor(odds) {
  const target = Buffer.alloc(32, 0xff);
  target.writeBigUInt64LE((1n << 64n) / BigInt(Math.max(1, Math.round(odds))), 24);
  return target;
}

async function main() {
  hangLater();
  const rig = await openRig({ backend: 'auto', workSize: 1024, slots: 2, onLog: () => {},
    restart: { maxFailures: 1000, withinSeconds: 600 } });
  const figures = { jobs: 0, shares: 0, counted: 0, recounted: 0, missing: 0, duplicates: 0, bad: 0, lost: 0,
    unsearched: 0, failures: 0, restarts: 0, hangs: 0, lostDevices: 0 };
  rig.on('device-failure', () => { figures.failures++; });
  rig.on('device-hung', () => { figures.hangs++; });
  rig.on('device-restarted', () => { figures.restarts++; });
  rig.on('device-lost', () => { figures.lostDevices++; });
  global.gc && global.gc();
  const start = process.memoryUsage();
  // Resident memory every ten minutes (every minute in a short run): a rise
  // that levels off is the allocator's high-water mark, one that goes on is a leak.
  const rssMiB = [];
  const sampler = setInterval(() => {
    global.gc && global.gc();
    rssMiB.push(+(process.memoryUsage().rss / 2 ** 20).toFixed(1));
  }, MINUTES >= 30 ? 600000 : 60000);
  const began = Date.now();
  const until = began + MINUTES * 60000;

  // A target that gives about one share a second at the rig's rate.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const probe = rig.mine({ header: crypto.randomBytes(286), target: targetFor(1e6) });
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const total = (await rig.rates()).reduce((sum, r) => sum + r.rate, 0);
  await probe.return();
  const odds = Math.max(1000, total);

  // A device process killed now and then.
  const killer = setInterval(() => {
    const live = rig.units.filter((u) => u.live);
    if (live.length) live[Math.floor(Math.random() * live.length)].proc.child.kill('SIGKILL');
  }, random(20000, 40000));

  const checks = [];
  while (Date.now() < until) {
    // A nonce field of zeros: a share's nonce is then the nonce its range holds.
    const header = crypto.randomBytes(pow.HEADER_BYTES).fill(0, 280);
    const target = targetFor(odds);
    const mining = rig.mine({ header, target });
    figures.jobs++;
    const taken = (async () => {
      const seen = new Set();
      for await (const share of mining) {
        figures.shares++;
        if (seen.has(share.nonce)) figures.duplicates++;
        seen.add(share.nonce);
        if (!wins(header, pow.targetTop64(target), share.nonce)) figures.bad++;
      }
      return seen;
    })();
    checks.push(taken.then(async (seen) => {
      const summary = await mining.done;
      const top = pow.targetTop64(target);
      // Every nonce handed out is searched or reported unsearched: no gap between them.
      const all = [...summary.ranges, ...summary.unsearched].sort((a, b) => a[0] - b[0]);
      if (all.length) figures.lost += all[0][0];
      for (let i = 1; i < all.length; i++) if (all[i][0] > all[i - 1][1]) figures.lost += all[i][0] - all[i - 1][1];
      figures.unsearched += summary.unsearched.reduce((sum, [a, b]) => sum + b - a, 0);
      // Windows of WINDOW nonces: each one that holds a share (are that
      // share's neighbours there too?), and the others with probability CHECK.
      const windows = summary.ranges.flatMap(([a, b]) => Array.from({ length: Math.ceil((b - a) / WINDOW) },
        (_, i) => [a + i * WINDOW, Math.min(b, a + (i + 1) * WINDOW)]));
      const holdsShare = (from, to) => [...seen].some((n) => n >= from && n < to);
      for (const [from, to] of windows) {
        if (CHECK < 1 && Math.random() >= CHECK && !holdsShare(from, to)) continue;
        const expected = countWinners(header, top, from, to);
        let got = 0;
        for (const n of seen) if (n >= from && n < to) got++;
        figures.recounted += to - from;
        figures.counted += expected;
        figures.missing += Math.max(0, expected - got);
        await new Promise(setImmediate);
      }
    }));
    await new Promise((resolve) => setTimeout(resolve, Math.min(random(5000, 30000), Math.max(0, until - Date.now()))));
  }
  clearInterval(killer);
  clearInterval(sampler);
  await rig.close();
  await Promise.all(checks);
  global.gc && global.gc();
  const end = process.memoryUsage();
  const mib = (bytes) => +(bytes / 2 ** 20).toFixed(1);
  const result = { minutes: (Date.now() - began) / 60000, sharesPerSecondAimed: total / odds, ...figures,
    rssStartMiB: mib(start.rss), rssEndMiB: mib(end.rss), heapStartMiB: mib(start.heapUsed),
    heapEndMiB: mib(end.heapUsed), collected: Boolean(global.gc), rssMiB };
  if (JSON_OUT) console.log(JSON.stringify(result));
  else {
    console.log(`${result.minutes.toFixed(1)} min, ${figures.jobs} jobs, ${figures.shares} shares delivered ` +
      `(${(figures.shares / result.minutes / 60).toFixed(2)}/s)`);
    console.log(`recounted with Node's BLAKE2s: ${figures.recounted} nonces, ${figures.counted} winners, ` +
      `${figures.missing} not delivered; duplicates ${figures.duplicates}; shares that do not win ${figures.bad}`);
    console.log(`ranges lost: ${figures.lost} nonces; left unsearched at job switches: ${figures.unsearched}`);
    console.log(`device failures ${figures.failures}, hangs caught ${figures.hangs}, restarts ${figures.restarts}, ` +
      `devices lost ${figures.lostDevices}`);
    console.log(`resident memory: ${result.rssStartMiB} MiB at the start, ${result.rssEndMiB} MiB at the end; ` +
      `(on the way: ${rssMiB.join(', ')}); heap used ${result.heapStartMiB} and ${result.heapEndMiB} MiB` +
      `${result.collected ? ', each after a collection' : ' (run with --expose-gc to collect first)'}`);
  }
  const sound = figures.lost === 0 && figures.missing === 0 && figures.duplicates === 0 && figures.bad === 0;
  process.exit(sound ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
