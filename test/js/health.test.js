'use strict';
// What the rig reports beside the rate: NVIDIA figures from NVML (here an
// emulated libnvidia-ml.so.1 built from test/nvml_emu), AMD figures from the
// amdgpu driver's hwmon files (here a fake sysfs tree), and null, with the
// reason, where they cannot be had.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, EMU, emuEnv, withEnv, runChild } = require('./helpers');
const { readHealth } = require('../../lib/health');
const { openRig } = require('../../lib/index');

const TEMP = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-health-'));
test.after(() => fs.rmSync(TEMP, { recursive: true, force: true }));
const NVML_DIR = path.join(TEMP, 'nvml');
fs.mkdirSync(NVML_DIR);
const built = spawnSync('cc', ['-shared', '-fPIC', '-O2', '-o', path.join(NVML_DIR, 'libnvidia-ml.so.1'),
  path.join(ROOT, 'test', 'nvml_emu', 'nvml_emu.c')], { encoding: 'utf8' });
const noNvml = built.status !== 0 && `the emulated NVML library did not build: ${built.stderr}`;

const NULLS = { temperature: null, power: null, fan: null, fanUnit: null, coreClock: null, memoryClock: null };
// Two GPUs: the second supports no fan and fails its power reading.
const TWO_GPUS = 'GPU-1111,61,187654,45,1980,10501;GPU-2222,70,!,-,1410,1215';

// readHealth of CUDA device `ordinal` in a fresh process (NVML is opened once per process).
function nvidiaHealth(ordinal, env) {
  const r = runChild(path.join(ROOT, 'lib', 'health.js'),
    `console.log(JSON.stringify(m.readHealth({ backend: 'cuda', index: ${ordinal} })));`,
    { LD_LIBRARY_PATH: NVML_DIR, NVML_EMU_DEVICES: TWO_GPUS, CUDA_VISIBLE_DEVICES: undefined, ...env });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('NVIDIA figures from NVML, matched to the CUDA device, null where NVML has none', { skip: noNvml }, () => {
  const first = { temperature: 61, power: 187.7, fan: 45, fanUnit: '%', coreClock: 1980, memoryClock: 10501, why: null };
  const second = { ...NULLS, temperature: 70, coreClock: 1410, memoryClock: 1215, why: 'power: Unknown Error' };
  const cases = [
    [0, {}, first],
    [1, {}, second],
    // CUDA_VISIBLE_DEVICES renumbers CUDA's devices: by index or by UUID.
    [0, { CUDA_VISIBLE_DEVICES: '1' }, second],
    [1, { CUDA_VISIBLE_DEVICES: '1,0' }, first],
    [0, { CUDA_VISIBLE_DEVICES: 'GPU-2222' }, second],
    [1, { CUDA_VISIBLE_DEVICES: '0' }, { ...NULLS, why: 'CUDA_VISIBLE_DEVICES names no device 1' }],
    [2, {}, { ...NULLS, why: 'NVML has no device 2: Invalid Argument' }],
    [0, { NVML_EMU_INIT: 'fail' }, { ...NULLS, why: 'nvmlInit: Driver Not Loaded' }],
  ];
  for (const [ordinal, env, want] of cases) {
    assert.deepStrictEqual(nvidiaHealth(ordinal, env), want, `${ordinal} ${JSON.stringify(env)}`);
  }
  const missing = nvidiaHealth(0, { LD_LIBRARY_PATH: path.join(TEMP, 'nowhere') });
  assert.deepStrictEqual({ ...missing, why: null }, { ...NULLS, why: null });
  assert.match(missing.why, /^NVML \(libnvidia-ml\.so\.1, installed with the NVIDIA driver\) cannot be opened: /);
});

test('a rig on the emulated CUDA platform reports NVML\'s figures', { skip: noNvml || (!fs.existsSync(EMU) && 'no emulated CUDA') }, async () => {
  const env = { ...emuEnv(), LD_LIBRARY_PATH: NVML_DIR, NVML_EMU_DEVICES: TWO_GPUS, NONCESIEVE_CACHE_DIR: TEMP };
  const rig = await withEnv(env, () => openRig({ backend: 'cuda', workSize: 512 }));
  try {
    const [health] = await rig.health();
    assert.deepStrictEqual(health, { device: 'cuda:0', temperature: 61, power: 187.7, fan: 45, fanUnit: '%',
      coreClock: 1980, memoryClock: 10501, why: null, state: 'mining' });
  } finally {
    await rig.close();
  }
});

test('a temperature limit: a GPU at it takes no new scans until it is the hysteresis below, with events and its state; the other GPU mines on', { skip: noNvml || (!fs.existsSync(EMU) && 'no emulated CUDA'), timeout: 90000 }, async () => {
  const file = path.join(TEMP, 'temperature');
  fs.writeFileSync(file, '70 70\n');
  const gpu = { name: 'Emulated GPU', totalGlobalMem: 8 * 2 ** 30, major: 8, minor: 6 };
  const env = { ...emuEnv(), NVSIEVE_EMU_DEVICES: JSON.stringify([gpu, gpu]), LD_LIBRARY_PATH: NVML_DIR,
    NVML_EMU_DEVICES: TWO_GPUS, NONCESIEVE_CACHE_DIR: TEMP, NVML_EMU_TEMPERATURE_FILE: file };
  const rig = await withEnv(env, () => openRig({ backend: 'cuda', workSize: 512, maxTemperature: 80, hysteresis: 5,
    onLog: () => {} }));
  const events = [];
  const next = (name) => new Promise((resolve) => rig.once(name, resolve));
  for (const name of ['throttled', 'resumed']) rig.on(name, (e) => events.push([name, e]));
  const scanned = async () => (await rig.stats()).devices.map((d) => d.scanned);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    assert.deepStrictEqual(rig.devices.map((d) => d.device), ['cuda:0', 'cuda:1']);
    const mining = rig.mine({ header: Buffer.alloc(286, 7), target: Buffer.alloc(32) });
    await sleep(2500);
    assert.deepStrictEqual(events, []);
    fs.writeFileSync(file, '80 70\n');
    assert.deepStrictEqual(await next('throttled'), { device: 'cuda:0', temperature: 80, limit: 80 });
    assert.deepStrictEqual((await rig.health()).map((h) => h.state), ['throttled', 'mining']);
    await sleep(1000); // the scans in flight come back
    const [held, other] = await scanned();
    // Still above the limit less the hysteresis: no new scans; the other GPU mines on.
    fs.writeFileSync(file, '76 70\n');
    await sleep(4500);
    const [still, further] = await scanned();
    assert.strictEqual(still, held);
    assert.ok(further > other, `${further} > ${other}`);
    assert.deepStrictEqual(events.map((e) => e[0]), ['throttled']);
    fs.writeFileSync(file, '75 70\n');
    assert.deepStrictEqual(await next('resumed'), { device: 'cuda:0', temperature: 75 });
    await sleep(1500);
    assert.ok((await scanned())[0] > held);
    const metrics = await rig.metrics();
    assert.match(metrics, /^noncesieve_throttles_total\{device="cuda:0"\} 1$/m);
    assert.match(metrics, /^noncesieve_temperature_celsius\{device="cuda:0"\} 75$/m);
    assert.match(metrics, /^noncesieve_device_state\{device="cuda:0",state="mining"\} 1$/m);
    await mining.return();
    // What the hot GPU held went to the other: nothing handed out was lost.
    const { ranges, unsearched } = await mining.done;
    const all = [...ranges, ...unsearched].sort((a, b) => a[0] - b[0]);
    assert.strictEqual(all[0][0], 0);
    for (let i = 1; i < all.length; i++) assert.ok(all[i][0] <= all[i - 1][1], JSON.stringify(all));
  } finally {
    await rig.close();
  }
});

// A sysfs tree with two amdgpu cards, card0 at PCI 0000:03:00.0 and card1 at
// 0000:01:00.0 (so card1 is the first AMD GPU), and an NVIDIA card between.
function fakeSysfs(files) {
  const root = fs.mkdtempSync(path.join(TEMP, 'sys-'));
  const cards = { card0: ['0000:03:00.0', '0x1002'], card1: ['0000:01:00.0', '0x1002'], card2: ['0000:02:00.0', '0x10de'] };
  for (const [card, [pci, vendor]] of Object.entries(cards)) {
    const dev = path.join(root, 'devices', 'pci0000:00', pci);
    fs.mkdirSync(dev, { recursive: true });
    fs.writeFileSync(path.join(dev, 'vendor'), `${vendor}\n`);
    fs.mkdirSync(path.join(root, 'class', 'drm', card), { recursive: true });
    fs.symlinkSync(dev, path.join(root, 'class', 'drm', card, 'device'));
    for (const [name, content] of Object.entries(files[card] || {})) {
      const file = path.join(dev, name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      if (content === null) fs.mkdirSync(file); // a folder where a file should be: unreadable
      else fs.writeFileSync(file, content);
    }
  }
  return root;
}

test('AMD figures from the amdgpu hwmon files of the card at the device\'s place in PCI order', () => {
  const full = {
    'hwmon/hwmon3/temp1_input': '64000\n', 'hwmon/hwmon3/power1_average': '150520000\n',
    'hwmon/hwmon3/fan1_input': '1210\n', 'hwmon/hwmon3/freq1_input': '1500000000\n',
    'hwmon/hwmon3/freq2_input': '1000000000\n',
  };
  const cases = [
    ['every figure', { card1: full },
      { temperature: 64, power: 150.5, fan: 1210, fanUnit: 'rpm', coreClock: 1500, memoryClock: 1000, why: null }],
    // Older kernels: power1_input, pwm1 without a tachometer, clocks from pp_dpm_*.
    ['older files', { card1: { 'hwmon/hwmon0/power1_input': '80000000', 'hwmon/hwmon0/pwm1': '128',
      pp_dpm_sclk: '0: 300Mhz\n1: 1340Mhz *\n', pp_dpm_mclk: '0: 500Mhz *\n1: 1750Mhz\n' } },
    { ...NULLS, power: 80, fan: 50, fanUnit: '%', coreClock: 1340, memoryClock: 500, why: null }],
    ['missing files are null', { card1: { 'hwmon/hwmon0/temp1_input': '51000' } }, { ...NULLS, temperature: 51, why: null }],
    ['unreadable files are null, and say why', { card1: { 'hwmon/hwmon0/temp1_input': null,
      'hwmon/hwmon0/power1_average': 'n/a' } },
    { ...NULLS, why: 'temp1_input: EISDIR; power1_average: unreadable value "n/a"' }],
    ['no hwmon folder', { card1: {} }, { ...NULLS, why: 'the card has no hwmon folder' }],
  ];
  for (const [what, files, want] of cases) {
    const sysRoot = fakeSysfs(files);
    assert.deepStrictEqual(readHealth({ backend: 'opencl', index: 0, amd: true }, { sysRoot }), want, what);
  }
  // The second AMD GPU is card0; the NVIDIA card between them is not counted.
  const sysRoot = fakeSysfs({ card0: { 'hwmon/hwmon1/temp1_input': '77000' }, card2: full });
  assert.strictEqual(readHealth({ backend: 'opencl', index: 1, amd: true }, { sysRoot }).temperature, 77);
  assert.match(readHealth({ backend: 'opencl', index: 2, amd: true }, { sysRoot }).why, /no amdgpu card under/);
  // Not an AMD platform's device (PoCL on a CPU): nothing to read, nothing wrong.
  assert.deepStrictEqual(readHealth({ backend: 'opencl', index: 0, amd: false }, { sysRoot }), { ...NULLS, why: null });
});

test('devices and bench print the figures, and bench --json the nonces per joule', { skip: noNvml || (!fs.existsSync(EMU) && 'no emulated CUDA') }, () => {
  const env = { ...process.env, ...emuEnv(), LD_LIBRARY_PATH: NVML_DIR, NVML_EMU_DEVICES: TWO_GPUS, NONCESIEVE_CACHE_DIR: TEMP };
  delete env.NVSIEVE_EMU_FAIL;
  const cli = (args) => spawnSync(process.execPath, [path.join(ROOT, 'lib', 'cli.js'), ...args, '--backend', 'cuda'],
    { env, encoding: 'utf8', timeout: 120000 });
  const list = cli(['devices']);
  assert.strictEqual(list.status, 0, list.stderr);
  assert.match(list.stdout, /^cuda:0 .*\n {11}CUDA: .*\n {11}61 °C, 187\.7 W, fan 45 %, core 1980 MHz, memory 10501 MHz\n$/m);
  assert.strictEqual(JSON.parse(cli(['devices', '--json']).stdout)[0].health.power, 187.7);
  const bench = cli(['bench', '--seconds', '0.5', '--work-size', '512', '--json']);
  assert.strictEqual(bench.status, 0, bench.stderr);
  const [d] = JSON.parse(bench.stdout).devices;
  assert.strictEqual(d.health.temperature, 61);
  assert.ok(d.noncesPerSecond > 0 && Math.abs(d.noncesPerJoule - d.noncesPerSecond / 187.7) < 1e-6 * d.noncesPerJoule);
  const plain = cli(['bench', '--seconds', '0.5', '--work-size', '512']);
  assert.match(plain.stdout, /^ {11}61 °C, 187\.7 W, .*, [\d.]+ ([kMG] )?nonces\/J$/m);
});
