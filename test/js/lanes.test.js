'use strict';
// How the command hands out nonces: lanes advance by what a scan covers
// (a fake module of granularity 2 shows the granularity is used), the last
// scan before 2^48 is moved back rather than run past the nonce field, a
// fractional start nonce is truncated by both modules, and the sweep's rule
// for choosing a work size.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { EMU, pow, job, scan, runChild, winnersIn } = require('./helpers');
const { laneList, initialise } = require('../../lib/cli-worker');
const { searchJob, nextScanStart, LaneRunner } = require('../../lib/search');
const { pickWorkSize } = require('../../lib/sweep');


// A module of granularity 2 that hashes on the host: each scan covers
// work x 2 nonces from its start and reports the lowest winner.
function fakeGran2Module() {
  const starts = [];
  let work = 0;
  const gpu = {
    init_devices(ids, slots, works) { work = works[0]; return 0; },
    get_gran: () => 2,
    set_block: () => 0,
    scan_nonces(callback, header, target, start, device, slot) {
      starts.push({ start, slot });
      const t = pow.targetTop64(target);
      let found = pow.NOT_FOUND;
      for (let n = start; n < start + 2 * work && found === pow.NOT_FOUND; n++) {
        if (pow.hashTop64(header, n) < t) found = n;
      }
      setImmediate(callback, found);
    },
  };
  return { gpu, starts };
}

// The job's lowest hash in [0, count): its nonce, and a target only it beats.
function singleWinner(header, count) {
  let best = 0;
  let bestTop = pow.hashTop64(header, 0);
  for (let n = 1; n < count; n++) {
    const top = pow.hashTop64(header, n);
    if (top < bestTop) { best = n; bestTop = top; }
  }
  const target = Buffer.alloc(32, 0xff);
  target.writeBigUInt64LE(bestTop + 1n, 24);
  return { nonce: best, target };
}

test('lanes on a device of granularity 2 advance by work size x 2', async () => {
  const { gpu, starts } = fakeGran2Module();
  const work = 256;
  const chosen = [{ backend: 'opencl', gpu, index: 0, id: 'opencl:0', work }];
  initialise(chosen, 2);
  const lanes = laneList(chosen, 2);
  assert.deepStrictEqual(lanes.map((l) => [l.slot, l.span]), [[0, 512], [1, 512]]);
  const { header } = job(60, 1);
  const { nonce, target } = singleWinner(header, 8 * work);
  // The winner sits in the second half of some lane's span: found only when
  // the span counts both nonces of each work item.
  const result = await searchJob({ lanes, header, target, start: 0, maxNonces: 8 * work });
  assert.strictEqual(result.nonce, nonce);
  const handed = starts.map((s) => s.start).sort((a, b) => a - b);
  assert.deepStrictEqual(handed.slice(0, 2), [0, 512]);
  handed.forEach((s, i) => assert.strictEqual(s, i * 512));
});

test('the last scan below 2^48 is moved back to end there', async () => {
  const limit = pow.NONCE_LIMIT;
  const cases = [[0, 1024, 0], [limit - 1024, 1024, limit - 1024], [limit - 1000, 1024, limit - 1024],
    [limit - 1, 512, limit - 512], [limit, 512, null]];
  for (const [next, span, start] of cases) assert.strictEqual(nextScanStart(next, span), start, `${next} ${span}`);

  const { gpu, starts } = fakeGran2Module();
  const chosen = [{ backend: 'opencl', gpu, index: 0, id: 'opencl:0', work: 256 }];
  initialise(chosen, 2);
  const none = Buffer.alloc(32);
  const { header } = job(61, 1);
  const result = await searchJob({ lanes: laneList(chosen, 2), header, target: none, start: limit - 1300 });
  assert.deepStrictEqual(starts.map((s) => s.start).sort((a, b) => a - b),
    [limit - 1300, limit - 788, limit - 512]);
  assert.deepStrictEqual([result.nonce, result.scanned, result.end, result.exhausted], [null, 1300, limit, true]);
});

test('a fractional start nonce is truncated toward zero by both modules', async () => {
  const { header } = job(62, 1);
  const { nonce, target } = singleWinner(header, 2048);
  const clsieve = require('../../lib/clsieve');
  const gpu = new clsieve.GpuContextWrapper();
  gpu.init_devices([0], [1], [512], false);
  gpu.set_block(header, target);
  assert.strictEqual(await scan(gpu, header, target, nonce + 0.5, 0, 0), nonce);
  assert.strictEqual(await scan(gpu, header, target, nonce + 0.999, 0, 0), nonce);
  if (!fs.existsSync(EMU)) return;
  const r = runChild(EMU, `const g = new m.GpuContextWrapper();
    g.init_devices([0], [1], [512]);
    g.set_block();
    const header = Buffer.from('${header.toString('hex')}', 'hex');
    const target = Buffer.from('${target.toString('hex')}', 'hex');
    g.scan_nonces((n) => console.log('found', n), header, target, ${nonce} + 0.5, 0, 0);`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, new RegExp(`found ${nonce}\\n`));
});

test('the sweep chooses the smallest work size within 2 % of the best scan of at most 100 ms', () => {
  const row = (work, rate, ms) => ({ work, slots: 2, noncesPerSecond: rate, scanMs: ms });
  const cases = [
    // Within 2 % of the best, the smaller wins.
    [[row(1024, 97, 1), row(2048, 98, 2), row(4096, 100, 4)], 2048],
    [[row(1024, 97.9, 1), row(4096, 100, 4)], 4096],
    // A scan over 100 ms is not a candidate, however fast; 100 ms is.
    [[row(1024, 90, 50), row(2048, 95, 100), row(4096, 200, 100.5)], 2048],
    // When every scan is slow, the rule applies to all of them.
    [[row(1024, 90, 150), row(2048, 100, 300)], 2048],
  ];
  for (const [rows, work] of cases) assert.strictEqual(pickWorkSize(rows).work, work, JSON.stringify(rows));
});

test('a job runs to its bound; one with nothing left to hand out settles at once', async () => {
  const { gpu } = fakeGran2Module();
  const chosen = [{ backend: 'opencl', gpu, index: 0, id: 'opencl:0', work: 256 }];
  initialise(chosen, 2);
  const runner = new LaneRunner(laneList(chosen, 2));
  const { header } = job(63, 1);
  const none = Buffer.alloc(32);
  const result = await runner.search({ header, target: none, maxNonces: 4096 }).promise;
  assert.deepStrictEqual([result.scanned, result.end, result.superseded], [4096, 4096, false]);
  // Past its time already, or past 2^48: settled without a scan.
  const late = await runner.search({ header, target: none, until: Date.now() - 1 }).promise;
  assert.deepStrictEqual([late.scanned, late.end], [0, 0]);
  const ended = await runner.search({ header, target: none, start: pow.NONCE_LIMIT }).promise;
  assert.deepStrictEqual([ended.scanned, ended.exhausted], [0, true]);
  await runner.close();
});

// A module whose scans report one winner of their range, as a kernel's plain
// store leaves one: the lowest, the highest, or any (seeded).
function oneOfWinners(policy, work) {
  let seed = 7;
  const gpu = {
    init_devices: () => 0,
    get_gran: () => 1,
    set_block: () => 0,
    scan_nonces(callback, header, target, start) {
      const t = pow.targetTop64(target);
      const found = [];
      for (let n = start; n < start + work; n++) if (pow.hashTop64(header, n) < t) found.push(n);
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      const pick = policy === 'lowest' ? 0 : policy === 'highest' ? found.length - 1 : seed % Math.max(found.length, 1);
      setImmediate(callback, found.length ? found[pick] : pow.NOT_FOUND);
    },
  };
  return gpu;
}

test('a job mined to its end: every winner of every range once, whichever winner a scan reports', async () => {
  const work = 512;
  for (const policy of ['lowest', 'highest', 'any']) {
    const chosen = [{ backend: 'opencl', gpu: oneOfWinners(policy, work), index: 0, id: 'opencl:0', work }];
    initialise(chosen, 2);
    const runner = new LaneRunner(laneList(chosen, 2));
    const { header, target } = job(64, 60); // about 8 winners a scan
    const found = [];
    const ranges = [];
    const start = 2 ** 32 - 3000;
    const result = await runner.search({ header, target, start, maxNonces: 6 * work + 100, every: true,
      onFound: (f) => found.push(f), onRange: (r) => ranges.push([r.from, r.to]) }).promise;
    const expected = winnersIn(header, target, start, 6 * work + 100);
    assert.deepStrictEqual(found.map((f) => f.nonce).sort((a, b) => a - b), expected, policy);
    for (const f of found) assert.ok(f.from <= f.nonce && f.nonce < f.to, `${policy}: ${JSON.stringify(f)}`);
    // The ranges handed out tile the bound exactly.
    ranges.sort((a, b) => a[0] - b[0]);
    assert.strictEqual(ranges[0][0], start);
    ranges.forEach((r, i) => assert.strictEqual(r[1], i + 1 < ranges.length ? ranges[i + 1][0] : start + 6 * work + 100));
    assert.deepStrictEqual([result.scanned, result.end], [6 * work + 100, start + 6 * work + 100], policy);

    // Superseded at once: the old job's scans in flight still report every
    // winner of their ranges (searched on the host, the devices being on the new job).
    const old = [];
    const oldRanges = [];
    let superseded = 0;
    const first = runner.search({ header, target, start: 0, every: true, onFound: (f) => old.push(f.nonce),
      onRange: (r) => oldRanges.push([r.from, r.to]),
      onStarted: () => setImmediate(() => {
        runner.search({ header, target: Buffer.alloc(32), maxNonces: 1 });
        superseded = first.next;
      }) });
    const settled = await first.promise;
    assert.strictEqual(settled.superseded, true);
    // Every range handed out came back, those in flight at the switch too.
    assert.strictEqual(oldRanges.reduce((sum, [a, b]) => sum + b - a, 0), superseded, JSON.stringify(oldRanges));
    const inFlight = oldRanges.flatMap(([a, b]) => winnersIn(header, target, a, b - a));
    assert.deepStrictEqual(old.sort((a, b) => a - b), inFlight.sort((a, b) => a - b), policy);
    await runner.close();
  }
});

test('the host\'s search of a range agrees with Node\'s BLAKE2s, across 2^32 and with the nonce field set', async () => {
  const { hostWinners } = require('../../lib/search');
  const { header, target } = job(65, 4);
  header[284] = 5;
  header[285] = 0x80;
  for (const from of [2 ** 32 - 40, 3 * 2 ** 40 + 2 ** 32 - 40]) {
    const all = winnersIn(header, target, from, 80);
    // The range ends just after a winner, and starts at one.
    const [first, last] = [all[0], all[all.length - 1]];
    assert.deepStrictEqual(await hostWinners(header, target, first, last + 1), all);
    assert.deepStrictEqual(await hostWinners(header, target, first + 1, last), all.slice(1, -1));
  }
});
