'use strict';
// The installed package in Bun and Deno, which load Node-API addons: the
// modules' one prebuilt file each runs there as in Node.js. bun and deno come
// from the npm registry at the versions the README names, installed once into
// the cache; the test is skipped, saying why, when they cannot be had. In
// each runtime, from the package as `npm pack` makes it: both modules load, a
// scan over a range that holds known winners (by Node's BLAKE2s) reports one
// of them on clsieve (PoCL) and on nvsieve (the emulated CUDA driver), a
// method of one module refuses the other module's wrapper (these runtimes
// let any addon unwrap an object another addon wrapped), and
// openRig's search, whose device process the runtime starts as its own
// child, finds a winner on each backend.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { ROOT, POCL_ENV, EMU_DRIVER, EMU_DEVICES, job, winnersIn, pow } = require('./helpers');
const { npmCli } = require('../../scripts/node-dists');
const { cacheDir } = require('../../lib/cache-dir');
const { outFile, ADDONS } = require('../../scripts/prebuild');

// The versions that pass, as the README's platforms table gives them.
const RUNTIMES = [
  { name: 'bun', version: '1.4.5', run: (bin, file) => [bin, file] },
  // Deno asks for permissions: the addons need FFI, the rig child processes and files.
  { name: 'deno', version: '2.9.6', run: (bin, file) => [bin, 'run', '--allow-all', file] },
];

const missing = ADDONS.map(outFile).filter((f) => !fs.existsSync(f));
const NO_PREBUILT = missing.length > 0 && `no prebuilt binaries (run npm run prebuild): ${missing[0]} is missing`;

// bun and deno under the cache, installed by npm when not there yet:
// { bun: path, deno: path }, or a string saying why they cannot be had.
function installRuntimes() {
  const dir = path.join(cacheDir(), 'runtimes');
  const bin = (name) => path.join(dir, 'node_modules', '.bin', name);
  const fits = ({ name, version }) => {
    const r = spawnSync(bin(name), ['--version'], { encoding: 'utf8', timeout: 60000 });
    return r.status === 0 && r.stdout.includes(version);
  };
  if (!RUNTIMES.every(fits)) {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), '{ "private": true }\n');
    const r = spawnSync(process.execPath, [npmCli(), 'install', '--no-audit', '--no-fund', '--prefer-offline',
      ...RUNTIMES.map((rt) => `${rt.name}@${rt.version}`)], { cwd: dir, encoding: 'utf8', timeout: 600000 });
    if (r.status !== 0) return `npm could not install them: ${(r.stderr || r.error || '').toString().trim().split('\n').pop()}`;
    const broken = RUNTIMES.filter((rt) => !fits(rt));
    if (broken.length) return `${broken.map((rt) => rt.name).join(' and ')} did not run after the install`;
  }
  return Object.fromEntries(RUNTIMES.map((rt) => [rt.name, bin(rt.name)]));
}

let runtimes = null;
let skip = NO_PREBUILT;
if (!skip) {
  const got = installRuntimes();
  if (typeof got === 'string') skip = `bun and deno cannot be had from the npm registry: ${got}`;
  else runtimes = got;
}
if (skip && !NO_PREBUILT) console.log(`# skipping the Bun and Deno tests: ${skip}`);

const EMU = fs.existsSync(EMU_DRIVER);
const ENV = { ...POCL_ENV, NVSIEVE_LIBCUDA: EMU_DRIVER, NVSIEVE_EMU_DEVICES: EMU_DEVICES, NO_COLOR: '1' };

// Scans one range on each module that the runtime has; prints one JSON line.
const SCAN = `
const cl = require('noncesieve/clsieve');
const nv = require('noncesieve/nvsieve');
const { header, target, start, emu } = JSON.parse(process.argv[process.argv.length - 1]);
const h = Buffer.from(header, 'hex');
const t = Buffer.from(target, 'hex');
const out = { napi: process.versions.napi, loaded: [] };
function scan(g, work, setBlock) {
  g.init_devices([0], [1], [work]);
  setBlock(g);
  const span = work * g.get_gran(0);
  return new Promise((resolve) => g.scan_nonces((nonce) => resolve({ nonce, span }), h, t, start, 0, 0));
}
(async () => {
  const log = console.log;
  console.log = () => {};  // the modules' own summaries
  out.available = nv.isAvailable();
  const c = new cl.GpuContextWrapper();
  out.clsieve = await scan(c, 4096, (g) => g.set_block(h, t));
  if (emu) {
    const n = new nv.GpuContextWrapper();
    out.nvsieve = await scan(n, 512, (g) => g.set_block());
    // Each module refuses the other's wrapper, whatever the runtime keeps of a wrap.
    const says = (f) => { try { return String(f()); } catch (e) { return e.constructor.name + ': ' + e.message; } };
    out.foreign = [says(() => nv.GpuContextWrapper.prototype.get_gran.call(c, 0)),
      says(() => cl.GpuContextWrapper.prototype.get_gran.call(n, 0)),
      says(() => nv.GpuContextWrapper.prototype.get_total_devices.call(c))];
  }
  console.log = log;
  out.loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node')).map((f) => require('path').basename(f));
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((err) => { console.error(err && err.stack || err); process.exit(1); });
`;

// openRig's search on one backend; prints the result as one JSON line.
const RIG = `
const { openRig } = require('noncesieve');
const { backend, header, target, work } = JSON.parse(process.argv[process.argv.length - 1]);
(async () => {
  const rig = await openRig({ backend, workSize: work, slots: 1 });
  const r = await rig.search({ header: Buffer.from(header, 'hex'), target: Buffer.from(target, 'hex') });
  const devices = rig.devices.map((d) => d.backend);
  await rig.close();
  console.log(JSON.stringify({ nonce: r.nonce, scanned: r.scanned, devices }));
  process.exit(0);
})().catch((err) => { console.error(err && err.stack || err); process.exit(1); });
`;

test('Bun and Deno load both modules from the installed package, scan, and run the rig', { skip }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-runtimes-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const tarball = execFileSync(process.execPath, [npmCli(), 'pack', '--silent', '--pack-destination', work],
    { cwd: ROOT, encoding: 'utf8' }).trim().split('\n').pop();
  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{ "private": true }\n');
  const install = spawnSync(process.execPath, [npmCli(), 'install', path.join(work, tarball), '--no-audit',
    '--no-fund', '--prefer-offline'], { cwd: app, encoding: 'utf8', timeout: 300000 });
  assert.strictEqual(install.status, 0, `${install.stdout}${install.stderr}`);
  fs.writeFileSync(path.join(app, 'scan.cjs'), SCAN);
  fs.writeFileSync(path.join(app, 'rig.cjs'), RIG);

  // A range of 4096 nonces from 2^40 holding about 64 winners.
  const { header, target } = job(60, 64);
  const start = 2 ** 40;
  const hex = { header: header.toString('hex'), target: target.toString('hex') };
  const run = (rt, file, data) => {
    const [cmd, ...args] = rt.run(runtimes[rt.name], file);
    return spawnSync(cmd, [...args, JSON.stringify(data)],
      { cwd: app, env: { ...process.env, ...ENV }, encoding: 'utf8', timeout: 180000 });
  };

  for (const rt of RUNTIMES) {
    await t.test(`${rt.name} ${rt.version}: both modules scan a range with known winners`, () => {
      const r = run(rt, 'scan.cjs', { ...hex, start, emu: EMU });
      assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
      const out = JSON.parse(r.stdout.trim().split('\n').pop());
      assert.ok(Number(out.napi) >= 8, `Node-API ${out.napi}`);
      const expected = ['clsieve', ...(EMU ? ['nvsieve'] : [])];
      assert.deepStrictEqual(out.loaded.sort(), expected.map((a) => `${a}.napi.glibc.node`));
      for (const name of expected) {
        const { nonce, span } = out[name];
        const winners = winnersIn(header, target, start, span);
        assert.ok(winners.length > 0, 'the fixture range holds a winner');
        assert.ok(winners.includes(nonce), `${name} reported ${nonce}, not a winner of the range`);
      }
      if (EMU) {
        assert.strictEqual(out.available, true);
        assert.deepStrictEqual(out.foreign, Array(3).fill('TypeError: Illegal invocation'));
      }
    });

    for (const [backend, size] of [['opencl', 4096], ...(EMU ? [['cuda', 512]] : [])]) {
      await t.test(`${rt.name} ${rt.version}: openRig's search on ${backend}`, () => {
        const r = run(rt, 'rig.cjs', { ...hex, backend, work: size });
        assert.strictEqual(r.status, 0, `${r.stdout}${r.stderr}`);
        const out = JSON.parse(r.stdout.trim().split('\n').pop());
        assert.deepStrictEqual(out.devices, [backend]);
        assert.ok(out.nonce !== null && pow.verifyNonce(header, target, out.nonce), `found ${out.nonce}`);
      });
    }
  }
});
