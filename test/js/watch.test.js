'use strict';
// The rig left alone: one device process per GPU, so that one GPU's failure
// or hang stops only its own process; restarts with the ranges it held handed
// out again (every share still delivered once); a GPU that keeps failing left
// out; Ctrl-C for the script alone; options checked before anything starts.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const net = require('net');
const { spawn } = require('child_process');
const { EMU, ROOT, POCL_ENV, emuEnv, withEnv, job, winnersIn, written, pow } = require('./helpers');
const { openRig } = require('../../lib/index');
const { hangLimitMs } = require('../../lib/cli-worker');

const noEmu = !fs.existsSync(EMU) && 'the emulated CUDA driver is not built';
// PoCL's CPU device and an emulated CUDA GPU, each in a process of its own.
const BOTH = { ...POCL_ENV, ...emuEnv() };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Mines [start, start + count) to its end; checks that it was searched whole
// and that every share of it came once, as Node's BLAKE2s finds them.
async function mineWhole(rig, seed, odds, start, count) {
  const { header, target } = job(seed, odds);
  const mining = rig.mine({ header, target, start, maxNonces: count });
  const shares = [];
  for await (const share of mining) shares.push(share.nonce);
  const summary = await mining.done;
  assert.deepStrictEqual(summary.ranges, [[start, start + count]], 'every range searched, none lost');
  assert.deepStrictEqual(summary.unsearched, []);
  const expected = winnersIn(header, target, start, count).map((n) => written(header, n));
  assert.deepStrictEqual(shares.sort((a, b) => a - b), expected, 'every share once');
  return summary;
}

test('options are checked before anything starts, naming the option', async () => {
  const cases = [
    [{ restart: 'yes' }, TypeError, /restart must be true, false/],
    [{ restart: { maxFailures: 0 } }, RangeError, /restart\.maxFailures must be a whole number from 1/],
    [{ restart: { withinSeconds: -1 } }, RangeError, /restart\.withinSeconds must be a number above 0/],
    [{ restart: { tries: 3 } }, TypeError, /restart: unknown option "tries"/],
    [{ hangSeconds: '10' }, TypeError, /hangSeconds must be 'auto', false or a number/],
    [{ hangSeconds: 0 }, RangeError, /hangSeconds must be a number above 0/],
    [{ maxTemperature: '90' }, TypeError, /maxTemperature must be a number/],
    [{ maxTemperature: 400 }, RangeError, /maxTemperature must be a number above 0 to 150/],
    [{ hysteresis: 3 }, TypeError, /hysteresis needs maxTemperature/],
    [{ maxTemperature: 80, hysteresis: -2 }, RangeError, /hysteresis must be a number above 0/],
    [{ metrics: 9100 }, TypeError, /metrics must be \{ port, host \}/],
    [{ metrics: { port: 70000 } }, RangeError, /metrics\.port must be a whole number from 0 to 65535/],
    [{ metrics: { port: 9100, host: '' } }, TypeError, /metrics\.host must be a host name/],
    [{ metrics: { port: 9100, path: '/x' } }, TypeError, /metrics: unknown option "path"/],
  ];
  for (const [options, type, message] of cases) {
    await assert.rejects(openRig(options), (err) => err instanceof type && /^openRig: /.test(err.message) &&
      message.test(err.message), JSON.stringify(options));
  }
});

test('the watchdog\'s limit: ten times the median scan, at least 5 s, a minute before the first scan, or as given', () => {
  const cases = [['auto', null, 60000], ['auto', 100, 5000], ['auto', 800, 8000], [2, null, 2000], [2, 800, 2000]];
  for (const [given, median, limit] of cases) assert.strictEqual(hangLimitMs(given, median), limit, `${given} ${median}`);
});

test('a GPU that fails: only its process ends, it is restarted and its ranges handed out again; failing again and again it is left out', { skip: noEmu, timeout: 120000 }, async () => {
  // The emulated GPU's process fails at its 40th result read, every time it starts.
  const rig = await withEnv({ ...BOTH, ...emuEnv({ failingScan: 40 }) }, () => openRig({ backend: 'auto',
    workSize: 1024, slots: 2, onLog: () => {}, restart: { maxFailures: 2, withinSeconds: 60 } }));
  const events = [];
  for (const name of ['device-failure', 'device-restarted', 'device-lost', 'device-hung', 'close']) {
    rig.on(name, (e) => events.push([name, e]));
  }
  try {
    assert.deepStrictEqual(rig.devices.map((d) => d.device), ['cuda:0', 'opencl:0']);
    const lost = new Promise((resolve) => rig.once('device-lost', resolve));
    // The job spans both failures: the PoCL device mines on, and what the
    // failed process held is searched by the others.
    await mineWhole(rig, 300, 3000, 5000, 2 ** 21);
    // The restarted GPU fails again once it scans: a job keeps it scanning.
    const more = rig.mine({ ...job(302, 1e6) });
    const drained = (async () => { for await (const share of more) void share; })();
    const { reason } = await lost;
    await more.return();
    await drained;
    assert.match(reason, /^failed 2 times within 60 s; last: GPU#0: Cuda error in func 'cuda_scan_nonces'/);
    assert.deepStrictEqual(events.map((e) => e[0]), ['device-failure', 'device-restarted', 'device-failure',
      'device-lost']);
    assert.deepStrictEqual({ ...events[0][1], message: undefined },
      { device: 'cuda:0', message: undefined, status: 1, signal: null });
    // A lost device's state; the other mines on, and more jobs are whole.
    assert.deepStrictEqual((await rig.health()).map((h) => [h.device, h.state]), [['cuda:0', 'lost'], ['opencl:0', 'mining']]);
    await mineWhole(rig, 301, 500, 0, 2 ** 18);
    const metrics = await rig.metrics();
    assert.match(metrics, /^noncesieve_restarts_total\{device="cuda:0"\} 1$/m);
    assert.match(metrics, /^noncesieve_device_state\{device="cuda:0",state="lost"\} 1$/m);
  } finally {
    await rig.close();
  }
  assert.strictEqual(events.pop()[0], 'close');
});

test('a GPU whose launch hangs: device-hung, its process ended and restarted, its ranges searched by the others', { skip: noEmu, timeout: 120000 }, async () => {
  const rig = await withEnv({ ...BOTH, NVSIEVE_EMU_FAIL: 'cuLaunchKernel:30=hang' }, () => openRig({ backend: 'auto',
    workSize: 1024, slots: 2, onLog: () => {}, hangSeconds: 3 }));
  const events = [];
  for (const name of ['device-failure', 'device-restarted', 'device-hung']) rig.on(name, (e) => events.push([name, e]));
  try {
    const hung = new Promise((resolve) => rig.once('device-hung', resolve));
    const restarted = new Promise((resolve) => rig.once('device-restarted', resolve));
    await mineWhole(rig, 310, 3000, 0, 2 ** 21);
    const event = await hung;
    assert.strictEqual(event.device, 'cuda:0');
    assert.match(event.message, /^a scan has not come back in \d+ ms \(its limit is 3000 ms\)$/);
    assert.deepStrictEqual(await restarted, { device: 'cuda:0', restarts: 1 });
    // A hang is not a failure event of its own.
    const ofCuda = events.filter((e) => e[1].device === 'cuda:0').map((e) => e[0]);
    assert.deepStrictEqual(ofCuda.slice(0, 2), ['device-hung', 'device-restarted']);
    assert.match(await rig.metrics(), /^noncesieve_hangs_total\{device="cuda:0"\} [1-9]/m);
  } finally {
    await rig.close();
  }
});

test('a device that cannot start is reported once with its reason, and the others mine', { skip: noEmu }, async () => {
  const lines = [];
  // The emulated driver fails the first memory allocation: the CUDA process ends before it is ready.
  const rig = await withEnv({ ...BOTH, NVSIEVE_EMU_FAIL: 'cuMemAlloc' }, () => openRig({ backend: 'auto',
    workSize: 1024, onLog: (line) => lines.push(line) }));
  try {
    assert.deepStrictEqual(rig.devices.map((d) => d.device), ['opencl:0']);
    assert.deepStrictEqual(lines.filter((l) => /^cuda:0 cannot be used: GPU#0: Cuda error in func 'cuda_init_device'/.test(l)).length,
      1, lines.join('\n'));
    await mineWhole(rig, 320, 500, 0, 2 ** 16);
    assert.match(await rig.metrics(), /^noncesieve_device_state\{device="cuda:0",state="lost"\} 1$/m);
  } finally {
    await rig.close();
  }
});

// A script in a process group of its own, as a terminal runs it: Ctrl-C
// sends SIGINT to the whole group.
function script(body) {
  const code = `const { openRig } = require(${JSON.stringify(path.join(ROOT, 'lib', 'index'))});
(async () => {
  const rig = await openRig({ backend: 'opencl', workSize: 1024, onLog: () => {} });
  rig.on('device-failure', (f) => console.log('device-failure ' + f.message));
  rig.mine({ header: Buffer.alloc(286), target: Buffer.alloc(32) });
  console.log('pids ' + JSON.stringify(rig.units.map((u) => u.proc.child.pid)));
  ${body}
})();`;
  const child = spawn(process.execPath, ['-e', code], { detached: true, env: { ...process.env, ...POCL_ENV },
    stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  child.stderr.on('data', (c) => { out += c; });
  const pids = new Promise((resolve) => {
    const look = setInterval(() => {
      const m = /pids (\[.*\])/.exec(out);
      if (m) {
        clearInterval(look);
        resolve(JSON.parse(m[1]));
      }
    }, 50);
  });
  const ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, out: () => out })));
  return { child, pids, ended };
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (_) {
    return false;
  }
};

test('Ctrl-C belongs to the script: closing on SIGINT sees no failure; a script that does nothing leaves no device process', async () => {
  const closing = script(`process.on('SIGINT', async () => { await rig.close(); console.log('closed'); });`);
  const [device] = await closing.pids;
  await sleep(500);
  process.kill(-closing.child.pid, 'SIGINT');
  const first = await closing.ended;
  assert.deepStrictEqual([first.code, first.signal], [0, null], first.out());
  assert.match(first.out(), /closed/);
  assert.doesNotMatch(first.out(), /device-failure/);
  assert.ok(!alive(device));

  const careless = script('');
  const pids = await careless.pids;
  await sleep(500);
  process.kill(-careless.child.pid, 'SIGINT');
  assert.strictEqual((await careless.ended).signal, 'SIGINT');
  const deadline = Date.now() + 15000;
  while (pids.some(alive) && Date.now() < deadline) await sleep(200);
  assert.deepStrictEqual(pids.filter(alive), [], 'device processes left behind');
});

test('metrics: a port in use is a clear error and nothing starts; served on 127.0.0.1 while the rig mines', async () => {
  const blocker = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => blocker.once('listening', resolve));
  const { port } = blocker.address();
  try {
    await assert.rejects(withEnv(POCL_ENV, () => openRig({ backend: 'opencl', workSize: 1024, onLog: () => {},
      metrics: { port } })), { code: 'EADDRINUSE', message: `metrics: cannot serve on 127.0.0.1:${port}: the port is in use` });
  } finally {
    blocker.close();
  }
  const rig = await withEnv(POCL_ENV, () => openRig({ backend: 'opencl', workSize: 1024, onLog: () => {},
    metrics: { port: 0 } }));
  try {
    const { address, port: served } = rig.server.address();
    assert.strictEqual(address, '127.0.0.1');
    await mineWhole(rig, 330, 300, 0, 2 ** 16);
    const text = await (await fetch(`http://127.0.0.1:${served}/metrics`)).text();
    const shares = Number(/^noncesieve_shares_total\{device="opencl:0"\} (\d+)$/m.exec(text)[1]);
    const { header, target } = job(330, 300);
    assert.strictEqual(shares, winnersIn(header, target, 0, 2 ** 16).length);
    assert.match(text, /^noncesieve_nonces_scanned_total\{device="opencl:0"\} 65536$/m);
    const stats = await (await fetch(`http://127.0.0.1:${served}/stats`)).json();
    assert.deepStrictEqual([stats.devices[0].device, stats.devices[0].state, stats.devices[0].shares], ['opencl:0', 'mining', shares]);
  } finally {
    await rig.close();
  }
  // Closed: the server is gone too.
  await assert.rejects(fetch(`http://127.0.0.1:${rig.server.address() ? rig.server.address().port : 1}/metrics`));
});

test('a device process that does not answer holds up no figures: nulls that say why, within seconds', { timeout: 30000 }, async () => {
  const rig = await withEnv(POCL_ENV, () => openRig({ backend: 'opencl', workSize: 1024, onLog: () => {} }));
  const { pid } = rig.units[0].proc.child;
  try {
    process.kill(pid, 'SIGSTOP');
    const asked = Date.now();
    const [health] = await rig.health();
    assert.ok(Date.now() - asked < 5000);
    assert.deepStrictEqual([health.temperature, health.state], [null, 'mining']);
    assert.match(health.why, /^its device process did not answer within \d+ ms$/);
    assert.match(await rig.metrics(), /^noncesieve_device_info\{device="opencl:0"/m);
    process.kill(pid, 'SIGCONT');
    assert.strictEqual((await rig.health())[0].why, null);
  } finally {
    process.kill(pid, 'SIGCONT');
    await rig.close();
  }
});

test('noncesieve search --metrics serves the figures while it searches; a port in use is refused with status 2', async () => {
  const CLI = path.join(ROOT, 'lib', 'cli.js');
  const { SELFTEST } = pow;
  const args = ['search', '--backend', 'opencl', '--work-size', '1024', '--header', SELFTEST.header,
    '--target', '00'.repeat(32), '--max-nonces', String(2 ** 22)];
  const blocker = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => blocker.once('listening', resolve));
  const { port } = blocker.address();
  const env = { ...process.env, ...POCL_ENV };
  try {
    const refused = require('child_process').spawnSync(process.execPath, [CLI, ...args, '--metrics', String(port)],
      { env, encoding: 'utf8' });
    assert.strictEqual(refused.status, 2, refused.stderr);
    assert.match(refused.stderr, new RegExp(`refused: --metrics: cannot serve on 127.0.0.1:${port}: the port is in use`));
  } finally {
    await new Promise((resolve) => blocker.close(resolve));
  }
  // The port is free now: the search serves on it.
  const child = spawn(process.execPath, [CLI, ...args, '--metrics', `127.0.0.1:${port}`], { env, stdio: 'ignore' });
  const ended = new Promise((resolve) => child.on('close', resolve));
  let text = null;
  for (let i = 0; i < 100 && text === null; i++) {
    await sleep(200);
    try {
      const body = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
      if (/noncesieve_nonces_scanned_total\{device="opencl:0"\} [1-9]/.test(body)) text = body;
    } catch (_) { /* not serving yet */ }
  }
  assert.strictEqual(await ended, 1); // no winner: the target is 0
  assert.ok(text, 'no figures served during the search');
  assert.match(text, /^noncesieve_device_state\{device="opencl:0",state="mining"\} 1$/m);
});
