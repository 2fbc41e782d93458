'use strict';
// rig.mine(): a job mined to its end, every share of every range handed out
// delivered once and tagged with its own job; budgets that are bounds; the
// winning header; a rig of both backends. On PoCL and on the emulated CUDA
// platform (when built); every count is checked with Node's BLAKE2s.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { EMU, POCL_ENV, emuEnv, withEnv, job, winnersIn, pow, refusedJobs, written } = require('./helpers');
const { openRig } = require('../../lib/index');

const noEmu = !fs.existsSync(EMU) && `${EMU} is not built`;
const CACHE = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-mine-'));
process.env.NONCESIEVE_CACHE_DIR = CACHE;
test.after(() => fs.rmSync(CACHE, { recursive: true, force: true }));

const PLATFORMS = [
  { name: 'PoCL', env: POCL_ENV, options: { backend: 'opencl', workSize: 1024 } },
  { name: 'emulated CUDA', env: emuEnv(), options: { backend: 'cuda', workSize: 1024 }, skip: noEmu },
];
const open = (platform, extra = {}) =>
  withEnv(platform.env, () => openRig({ ...platform.options, onLog: () => {}, ...extra }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A small seeded generator, so that a failing run can be run again.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t ^= t + Math.imul(t ^ (t >>> 7), 61 | t);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// Every share the host finds in `ranges` of a job, as the rig reports them.
function hostShares(header, target, ranges) {
  const shares = new Set();
  for (const [from, to] of ranges) for (const n of winnersIn(header, target, from, to - from)) shares.add(written(header, n));
  return [...shares].sort((a, b) => a - b);
}

// What every share must be: its job's, a winner, its header as the kernel
// hashed it, its nonce writing that header, inside a range recorded.
function checkShare(share, entry) {
  const { header, target } = entry.job;
  assert.strictEqual(share.job, entry.id);
  const plain = Buffer.from(header);
  plain.writeUIntLE(share.nonce, 280, 6);
  assert.ok(plain.equals(share.header), `${entry.id}: ${share.nonce} does not write its header`);
  const hash = require('crypto').createHash('blake2s256').update(share.header).digest();
  assert.strictEqual(hash.readBigUInt64LE(24), share.hashTop64);
  assert.ok(share.hashTop64 < pow.targetTop64(target), `${entry.id}: ${share.nonce} does not win`);
  assert.ok(share.range[1] - share.range[0] > 0);
}

for (const platform of PLATFORMS) {
  test(`${platform.name}: every share of every job, once, tagged with its own job, through switches and aborts`,
    { skip: platform.skip }, async (t) => {
      const rig = await open(platform, { slots: 2 });
      const rand = random(platform.name.length * 7919);
      try {
        const warm = await rig.bench(0.3);
        const scanMs = Math.max(1, 1024 / (warm.scanned / warm.elapsedMs));
        const entries = [];
        for (let k = 0; k < 40; k++) {
          const odds = 1000 + Math.floor(rand() * 3000);
          const j = job(400 + k, odds);
          // Some jobs set bits of the nonce field's high bytes: shares carry them.
          if (k % 4 === 1) j.header[284] = 1 + (k & 6);
          const ac = new AbortController();
          // Some start just below the nonce's high word, one where the last scan must end at 2^48.
          const start = k === 5 ? pow.NONCE_LIMIT - 3000 : k % 3 === 0 ? 2 ** 32 - Math.floor(rand() * 4096) :
            Math.floor(rand() * 2 ** 40);
          const entry = { id: `job ${k}`, job: j, ac, shares: [], error: null };
          entry.mining = rig.mine({ ...j, start, signal: ac.signal, id: entry.id });
          entry.consumer = (async () => {
            try {
              for await (const share of entry.mining) entry.shares.push(share);
            } catch (err) {
              entry.error = err;
            }
          })();
          entries.push(entry);
          // A new job every few scans, at random points; some jobs are aborted first.
          await sleep(rand() * 8 * scanMs);
          if (rand() < 0.25) entry.ac.abort();
        }
        // The last job runs to its budget.
        const last = { id: 'last', job: job(499, 2000), shares: [], error: null };
        last.mining = rig.mine({ ...last.job, start: 12345, maxNonces: 100 * 1024 + 77, id: last.id });
        for await (const share of last.mining) last.shares.push(share);
        entries.push(last);
        await Promise.all(entries.map((e) => e.consumer));

        let delivered = 0;
        let counted = 0;
        let stale = 0;
        for (const entry of entries) {
          const { header, target } = entry.job;
          const { ranges } = entry.mining;
          // (A job that had reached 2^48 before its abort ended normally.)
          if (entry.error !== null || (entry.ac && entry.ac.signal.aborted && !(await entry.mining.done).exhausted)) {
            assert.strictEqual(entry.error && entry.error.name, 'AbortError', `${entry.id}: ${entry.error}`);
            assert.ok(entry.ac.signal.aborted, entry.id);
          } else {
            assert.strictEqual(entry.error, null, entry.id);
            const summary = await entry.mining.done;
            assert.strictEqual(summary.id, entry.id);
            assert.deepStrictEqual(summary.ranges, ranges);
          }
          for (const share of entry.shares) checkShare(share, entry);
          const nonces = entry.shares.map((s) => s.nonce).sort((a, b) => a - b);
          assert.deepStrictEqual(nonces, hostShares(header, target, ranges), `${entry.id}: shares against the host's`);
          for (const share of entry.shares) {
            assert.ok(ranges.some(([from, to]) => share.range[0] >= from && share.range[1] <= to), entry.id);
          }
          delivered += nonces.length;
          counted += hostShares(header, target, ranges).length;
          stale += entry.shares.filter((s) => s.stale).length;
        }
        const lastSummary = await last.mining.done;
        assert.deepStrictEqual(lastSummary.ranges, [[12345, 12345 + 100 * 1024 + 77]]);
        assert.strictEqual(lastSummary.scanned, 100 * 1024 + 77);
        assert.ok(delivered > 20 && stale > 0, `${delivered} shares, ${stale} stale`);
        t.diagnostic(`${platform.name}: ${delivered} shares delivered, ${counted} counted by the host, ` +
          `${stale} of them from scans in flight when a newer job came`);
      } finally {
        await rig.close();
      }
    });

  test(`${platform.name}: a budget is a bound: nothing outside [start, start + maxNonces), scanned exact`,
    { skip: platform.skip }, async () => {
      const rig = await open(platform, { slots: 2 });
      try {
        const span = rig.devices[0].noncesPerScan;
        assert.strictEqual(span, 1024);
        const cases = [
          { start: 8000000, maxNonces: 1000 },          // smaller than a scan
          { start: 77, maxNonces: 1024 },               // one scan
          { start: 2 ** 32 - 700, maxNonces: 3 * 1024 + 333 }, // not a multiple of a scan
          { start: 3, maxNonces: 100 },                 // smaller than a scan, near 0
          { start: pow.NONCE_LIMIT - 1500, maxNonces: 10 ** 6 }, // ends at 2^48
        ];
        for (const [n, c] of cases.entries()) {
          const { header, target } = job(600 + n, 40);
          const end = Math.min(c.start + c.maxNonces, pow.NONCE_LIMIT);
          const expected = hostShares(header, target, [[c.start, end]]);
          // Winners just outside the bound, which must not be reported.
          const outside = winnersIn(header, target, Math.max(0, c.start - 1024), c.start - Math.max(0, c.start - 1024))
            .concat(winnersIn(header, target, end, Math.min(1024, pow.NONCE_LIMIT - end)));
          assert.ok(expected.length > 0 && (outside.length > 0 || c.start < 1024), JSON.stringify(c));
          const mining = rig.mine({ header, target, ...c });
          const shares = [];
          for await (const share of mining) shares.push(share.nonce);
          const summary = await mining.done;
          assert.deepStrictEqual(shares.sort((a, b) => a - b), expected, JSON.stringify(c));
          assert.deepStrictEqual([summary.scanned, summary.ranges], [end - c.start, [[c.start, end]]], JSON.stringify(c));
          assert.strictEqual(summary.exhausted, end === pow.NONCE_LIMIT, JSON.stringify(c));
          // search() keeps to the same bound: its winner is the range's, scanned is exact.
          const none = await rig.search({ header, target: Buffer.alloc(32), ...c });
          assert.deepStrictEqual([none.nonce, none.scanned, none.end], [null, end - c.start, end], JSON.stringify(c));
          const one = await rig.search({ header, target, ...c });
          assert.ok(expected.includes(one.nonce), `${JSON.stringify(c)}: ${one.nonce}`);
        }
      } finally {
        await rig.close();
      }
    });
}

test('a job whose nonce field is not zero: results and shares give the header the kernel hashed', async () => {
  const rig = await open(PLATFORMS[0], { slots: 1 });
  try {
    const { header, target } = job(700, 30);
    header.writeUInt16LE(0x0102, 284); // what a pool may leave there: bits 32-47 ORed over it
    const start = 2 ** 32 + 5000;      // a scan nonce with bit 32 set: the field's bit 0 was set already
    const r = await rig.search({ header, target, start, maxNonces: 2048 });
    const scanNonce = winnersIn(header, target, start, 2048).find((n) => written(header, n) === r.nonce);
    assert.ok(scanNonce !== undefined, String(r.nonce));
    assert.strictEqual(r.nonce, (scanNonce % 2 ** 32) + 0x0103 * 2 ** 32);
    assert.ok(r.header.equals(pow.headerWithNonce(header, scanNonce)));
    const plain = Buffer.from(header);
    plain.writeUIntLE(r.nonce, 280, 6);
    assert.ok(plain.equals(r.header));
    assert.ok(pow.verifyNonce(header, target, r.nonce));
    // Across the nonce's high word, with bit 0 of byte 284 set: scan nonces on
    // both sides of 2^32 make headers whose byte 284 has bit 0 set.
    header[284] |= 1;
    const mining = rig.mine({ header, target, start: 2 ** 32 - 1024, maxNonces: 2048 });
    const shares = [];
    for await (const share of mining) shares.push(share.nonce);
    assert.strictEqual(new Set(shares).size, shares.length);
    assert.deepStrictEqual(shares.sort((a, b) => a - b), hostShares(header, target, [[2 ** 32 - 1024, 2 ** 32 + 1024]]));
  } finally {
    await rig.close();
  }
});

test('mine() refuses what search() refuses, before anything starts; abort, break and close end it', async () => {
  const rig = await open(PLATFORMS[0], { slots: 2 });
  try {
    const header = Buffer.alloc(286);
    const target = Buffer.alloc(32);
    for (const [j, type, message] of refusedJobs(header, target)) {
      assert.throws(() => rig.mine(j), (err) => err instanceof type && message.test(err.message) &&
        err.message.startsWith('rig.mine: '), JSON.stringify(j));
    }
    // None of them reached the devices: no job is current, and the rig mines on.
    const { header: h, target: t } = job(710, 100);
    // An aborted signal: the iterator throws at once, and nothing ran.
    const dead = rig.mine({ header: h, target: t, signal: AbortSignal.abort() });
    await assert.rejects(dead.next(), { name: 'AbortError' });
    // Abort while shares arrive: the ones already taken stay, none comes after the end.
    const ac = new AbortController();
    const mining = rig.mine({ header: h, target: t, signal: ac.signal });
    const taken = [];
    await assert.rejects((async () => {
      for await (const share of mining) {
        taken.push(share);
        if (taken.length === 5) ac.abort();
      }
    })(), { name: 'AbortError' });
    const after = taken.length;
    assert.ok(after >= 5);
    await sleep(100);
    assert.deepStrictEqual(await mining.next(), { value: undefined, done: true });
    assert.strictEqual(taken.length, after);
    assert.deepStrictEqual(taken.map((s) => s.nonce).sort((a, b) => a - b), hostShares(h, t, mining.ranges));
    // Leaving the loop stops the job; the shares of the ranges recorded were all taken.
    const broken = rig.mine({ header: h, target: t, start: 10 ** 9 });
    const seen = [];
    for await (const share of broken) {
      seen.push(share.nonce);
      if (seen.length === 3) break;
    }
    // (The shares of its ranges that were not taken yet are dropped with the loop.)
    const recorded = hostShares(h, t, broken.ranges);
    assert.ok(seen.every((n) => recorded.includes(n)), `${seen} ${recorded}`);
    // Its summary waits for the scans in flight: with them, nothing handed out is missing.
    const left = await broken.done;
    assert.strictEqual(left.aborted, true);
    const covered = [...left.ranges, ...left.unsearched].sort((a, b) => a[0] - b[0]);
    assert.strictEqual(covered[0][0], 10 ** 9);
    for (let i = 1; i < covered.length; i++) assert.ok(covered[i][0] <= covered[i - 1][1], JSON.stringify(covered));
    // close(): the scans in flight finish, their shares are delivered, the loop ends.
    const closing = rig.mine({ header: h, target: t, start: 2 * 10 ** 9 });
    const all = [];
    const loop = (async () => { for await (const share of closing) all.push(share.nonce); })();
    await sleep(200);
    await rig.close();
    await loop;
    const summary = await closing.done;
    assert.strictEqual(summary.closed, true);
    assert.deepStrictEqual(all.sort((a, b) => a - b), hostShares(h, t, summary.ranges));
    assert.throws(() => rig.mine({ header: h, target: t }), { code: 'NONCESIEVE_RIG_CLOSED' });
  } finally {
    if (!rig.closed) await rig.close();
  }
});

test('a target whose top 64 bits are 2^63 or more: one warning per rig, and the job runs', async () => {
  const lines = [];
  const rig = await withEnv(POCL_ENV, () => openRig({ backend: 'opencl', workSize: 256, slots: 1,
    onLog: (line) => lines.push(line) }));
  try {
    const { header } = job(720, 1);
    const reversed = Buffer.alloc(32);
    reversed[31] = 0x80; // 2^63 in bytes 24-31: half of all hashes win
    const low = Buffer.alloc(32);
    low.writeBigUInt64LE((1n << 63n) - 1n, 24);
    await rig.search({ header, target: low, maxNonces: 256 });
    assert.deepStrictEqual(lines, []);
    assert.ok((await rig.search({ header, target: reversed, maxNonces: 256 })).nonce !== null);
    await rig.search({ header, target: reversed, maxNonces: 256 });
    for await (const share of rig.mine({ header, target: reversed, maxNonces: 256 })) void share;
    assert.strictEqual(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], /2\^63 or more: half of all hashes win.*big-endian target must be reversed/);
  } finally {
    await rig.close();
  }
});

test('a rig of both backends: an emulated CUDA GPU and PoCL\'s CPU device, both mining one job', { skip: noEmu }, async () => {
  const rig = await withEnv({ ...POCL_ENV, ...emuEnv() }, () => openRig({ workSize: 1024, slots: 2, onLog: () => {} }));
  try {
    assert.deepStrictEqual(rig.devices.map((d) => [d.device, d.backend, d.name]),
      [['cuda:0', 'cuda', 'Emulated GPU'], ['opencl:0', 'opencl', rig.devices[1].name]]);
    assert.ok(rig.devices[1].key.startsWith(`${rig.devices[1].name}-`), JSON.stringify(rig.devices[1]));
    const { header, target } = job(730, 300);
    const mining = rig.mine({ header, target, maxNonces: 60 * 1024 });
    const shares = [];
    for await (const share of mining) shares.push(share);
    const summary = await mining.done;
    assert.deepStrictEqual(summary.ranges, [[0, 60 * 1024]]);
    assert.deepStrictEqual(shares.map((s) => s.nonce).sort((a, b) => a - b), hostShares(header, target, summary.ranges));
    assert.deepStrictEqual([...new Set(shares.map((s) => s.device))].sort(), ['cuda:0', 'opencl:0']);
  } finally {
    await rig.close();
  }
});

test('a GPU that OpenCL lists too (pointed at every platform) is used through CUDA only', { skip: noEmu }, async () => {
  // PoCL's CPU device, named as the emulated CUDA GPU: the two are taken for one GPU.
  const { GpuContextWrapper } = require('../../lib/clsieve');
  const gpu = new GpuContextWrapper();
  gpu.init_devices([0], [1], [256]);
  const name = gpu.get_key(0).replace(/-\d+gb-\d+-\d+$/, '');
  const devices = (n) => JSON.stringify([{ name: n, totalGlobalMem: 2 ** 33, major: 8, minor: 6 }]);
  for (const [cudaName, expected] of [[name, ['cuda:0']], ['Another GPU', ['cuda:0', 'opencl:0']]]) {
    const lines = [];
    const rig = await withEnv({ ...emuEnv(), NVSIEVE_EMU_DEVICES: devices(cudaName), CLSIEVE_PLATFORM_VENDOR: '',
      CLSIEVE_DEVICE_TYPE: 'cpu' }, () => openRig({ workSize: 512, slots: 1, onLog: (line) => lines.push(line) }));
    try {
      assert.deepStrictEqual(rig.devices.map((d) => d.device), expected, lines.join('\n'));
      assert.strictEqual(lines.some((l) => /^Skipping opencl:0 .*the same GPU as a CUDA device/.test(l)),
        expected.length === 1, lines.join('\n'));
    } finally {
      await rig.close();
    }
  }
});

test('without restarts, a GPU failure while a job is mined: the loop throws the rig\'s error after the shares already in', { skip: noEmu }, async () => {
  // The emulated driver fails the 30th result read of the device process.
  const rig = await withEnv(emuEnv({ failingScan: 30 }), () => openRig({ backend: 'cuda', workSize: 512, slots: 2,
    onLog: () => {}, restart: false }));
  rig.on('device-failure', () => {});
  const { header, target } = job(740, 200);
  const mining = rig.mine({ header, target });
  const shares = [];
  await assert.rejects((async () => { for await (const share of mining) shares.push(share); })(),
    (err) => err.code === 'NONCESIEVE_DEVICE_FAILURE' && /Cuda error in func 'cuda_scan_nonces'/.test(err.message));
  await assert.rejects(mining.done, { code: 'NONCESIEVE_DEVICE_FAILURE' });
  assert.ok(shares.length > 0);
  assert.deepStrictEqual(shares.map((s) => s.nonce).sort((a, b) => a - b), hostShares(header, target, mining.ranges));
  assert.throws(() => rig.mine({ header, target }), { code: 'NONCESIEVE_RIG_CLOSED' });
});

test('a device that reports nonces that do not win: rejected events, never shares, and its ranges not counted as searched', async () => {
  const FAKE = path.join(__dirname, 'fixtures', 'fake-nvsieve.js');
  // Every second scan reports its start nonce, winner or not.
  const rig = await withEnv({ NONCESIEVE_NVSIEVE_ADDON: FAKE, FAKE_FAULT: 'alternate' },
    () => openRig({ backend: 'cuda', workSize: 512, slots: 1, onLog: () => {} }));
  try {
    const { header, target } = job(750, 300);
    const rejected = [];
    rig.on('rejected', (r) => rejected.push(r));
    const mining = rig.mine({ header, target, maxNonces: 16 * 512, id: 'faulty' });
    const shares = [];
    for await (const share of mining) shares.push(share);
    const summary = await mining.done;
    assert.ok(rejected.length > 0 && rejected.every((r) => r.job === 'faulty'), JSON.stringify(rejected));
    assert.strictEqual(summary.rejected, rejected.length);
    for (const r of rejected) assert.ok(!pow.verifyNonce(header, target, r.nonce) || r.nonce === r.range[0]);
    // Ranges whose scan lied are left out; the others' shares are all there.
    assert.ok(summary.scanned < 16 * 512 && summary.scanned > 0, String(summary.scanned));
    assert.deepStrictEqual(shares.map((s) => s.nonce).sort((a, b) => a - b), hostShares(header, target, summary.ranges));
    for (const share of shares) assert.ok(pow.verifyNonce(header, target, share.nonce));
  } finally {
    await rig.close();
  }
});
