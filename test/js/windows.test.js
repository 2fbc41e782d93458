'use strict';
// The win32-x64 modules as the packed tarball carries them, run by Windows
// Node.js under Wine (scripts/wine.js): clsieve on PoCL through Wine's own
// opencl.dll, nvsieve on the emulated CUDA driver built with MinGW as
// nvcuda.dll (build/emu-win, scripts/test.sh) and put where the NVIDIA driver
// puts it, in System32. Through the package's loader and its command, as a
// Windows user gets them: both modules load, their self-tests and
// known-answer scans pass (an emulated 6.1 GPU runs the portable PTX), bad
// arguments are refused as on Linux, the command lists, checks and searches,
// and a missing or too-old driver is a one-line reason, never a crash at
// require. node.exe's output goes to files: a pipe from outside Wine makes
// console.log throw there.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { ROOT, POCL_ENV, pow, job, winnersIn } = require('./helpers');
const wine = require('../../scripts/wine');

const ADDONS = ['clsieve', 'nvsieve', 'gpuhealth'];
const winFile = (addon) => path.join(ROOT, 'prebuilt', addon, 'prebuilds', 'win32-x64', `${addon}.napi.node`);
const EMU_DLL = path.join(ROOT, 'build', 'emu-win', 'nvcuda.dll');
const missing = [...ADDONS.map(winFile), EMU_DLL].filter((f) => !fs.existsSync(f));
const SKIP = missing.length > 0 && `${missing[0]} is missing (npm run prebuild; scripts/test.sh builds the emulated driver)`;

// The environment of every Windows process: PoCL for clsieve, nvsieve on the
// nvcuda.dll in System32 (not the Linux driver the other tests name).
const winEnv = (env) => ({ ...POCL_ENV, NVSIEVE_LIBCUDA: undefined,
  NONCESIEVE_CACHE_DIR: wine.winPath(path.join(app, 'cache')), ...env });

const GPU_86 = JSON.stringify([{ name: 'Emulated GPU', totalGlobalMem: 8 * 2 ** 30, major: 8, minor: 6 }]);
const GPU_61 = JSON.stringify([{ name: 'Emulated Pascal', totalGlobalMem: 8 * 2 ** 30, major: 6, minor: 1 }]);

let app; // the folder the tarball is installed in, as node_modules/noncesieve

test.before(() => {
  if (SKIP) return;
  const why = wine.prepare();
  if (why) throw new Error(why);
  fs.copyFileSync(EMU_DLL, path.join(wine.system32(), 'nvcuda.dll'));
  app = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-win-'));
  const tarball = execFileSync('npm', ['pack', '--silent', '--pack-destination', app], { cwd: ROOT, encoding: 'utf8' })
    .trim().split('\n').pop();
  const pkg = path.join(app, 'node_modules', 'noncesieve');
  fs.mkdirSync(pkg, { recursive: true });
  execFileSync('tar', ['-xzf', path.join(app, tarball), '-C', pkg, '--strip-components=1']);
  // What the package needs at run time (npm would install it on Windows).
  fs.cpSync(path.join(ROOT, 'node_modules', 'node-gyp-build'), path.join(app, 'node_modules', 'node-gyp-build'),
    { recursive: true });
});

test.after(() => {
  if (app) fs.rmSync(app, { recursive: true, force: true });
  if (!SKIP) fs.rmSync(path.join(wine.system32(), 'nvcuda.dll'), { force: true });
});

// Runs `code` under Wine's node.exe in the installed package's folder; the
// script ends with process.exit (after OpenCL work on the thread pool,
// node.exe under Wine 8 otherwise sometimes ends with status 131).
function runWin(code, env = {}) {
  const script = path.join(app, `script-${process.hrtime.bigint()}.js`);
  fs.writeFileSync(script, code);
  return wine.runNode([wine.winPath(script)], { cwd: app, env: winEnv(env) });
}

function cli(args, env = {}) {
  return wine.runNode([wine.winPath(path.join(app, 'node_modules', 'noncesieve', 'lib', 'cli.js')), ...args],
    { cwd: app, env: winEnv(env) });
}

test('the tarball carries the win32-x64 modules with the kernels\' images of the Linux build', { skip: SKIP }, () => {
  const listing = execFileSync('tar', ['tzf', fs.readdirSync(app).filter((f) => f.endsWith('.tgz')).map((f) => path.join(app, f))[0]],
    { encoding: 'utf8' });
  for (const addon of ADDONS) assert.match(listing, new RegExp(`package/prebuilt/${addon}/prebuilds/win32-x64/${addon}\\.napi\\.node\n`));
  // The same image bytes as the Linux build embeds.
  const nv = fs.readFileSync(winFile('nvsieve'));
  for (const f of ['nvsieve_fatbin', 'nvsieve_portable_ptx']) {
    assert.ok(nv.includes(fs.readFileSync(path.join(ROOT, 'build', 'Release', f))), `${f} differs in nvsieve.napi.node`);
  }
  const cl = fs.readFileSync(winFile('clsieve'));
  const images = path.join(ROOT, 'src', 'ocl_binding', 'images');
  for (const f of fs.readdirSync(images).filter((n) => !n.endsWith('.md'))) {
    assert.ok(cl.includes(fs.readFileSync(path.join(images, f))), `${f} differs in clsieve.napi.node`);
  }
  // Nothing of MinGW is needed beside them; Node-API is bound when first called.
  for (const addon of ADDONS) {
    const dlls = execFileSync('x86_64-w64-mingw32-objdump', ['-p', winFile(addon)],
      { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 })
      .split('\n').filter((l) => /DLL Name:/.test(l)).map((l) => l.split(':')[1].trim().toLowerCase());
    const allowed = ['kernel32.dll', 'msvcrt.dll', 'node.exe', ...(addon === 'clsieve' ? ['opencl.dll'] : [])];
    assert.deepStrictEqual(dlls.filter((d) => !allowed.includes(d)), [], `${addon} imports ${dlls}`);
  }
});

test('under Wine: a host not named node.exe loads the modules too (Electron, a renamed node.exe)', { skip: SKIP }, () => {
  const host = path.join(app, 'miner-host.exe');
  fs.copyFileSync(wine.NODE_EXE, host);
  const script = path.join(app, 'renamed.js');
  fs.writeFileSync(script, `
    const { clsieve, nvsieve } = require('noncesieve');
    const g = new nvsieve.GpuContextWrapper();
    console.log(JSON.stringify([typeof clsieve.GpuContextWrapper, g.get_total_devices()]));
    process.exit(0);
  `);
  const r = wine.runNode([wine.winPath(script)], { cwd: app, exe: host, env: winEnv({ NVSIEVE_EMU_DEVICES: GPU_86 }) });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout.trim().split('\n').pop()), ['function', 1]);
});

// Misuse of each module, run by the Linux node and by node.exe: the same refusals.
const MISUSE = `
  const { clsieve, nvsieve } = require('noncesieve');
  const out = { clsieve: Object.keys(clsieve), nvsieve: Object.keys(nvsieve), refusals: [] };
  for (const m of [clsieve, nvsieve]) {
    const g = new m.GpuContextWrapper();
    for (const bad of [() => g.init_devices('0'), () => g.set_block(Buffer.alloc(3), Buffer.alloc(32)),
      () => g.scan_nonces(null, Buffer.alloc(286), Buffer.alloc(32), 0, 0, 0), () => g.get_batch_size(-1)]) {
      try { bad(); out.refusals.push('accepted'); } catch (e) { out.refusals.push(e.constructor.name + ': ' + e.message); }
    }
  }
  console.log(JSON.stringify(out));
  process.exit(0);
`;

test('under Wine: both modules load and refuse bad arguments as on Linux', { skip: SKIP }, () => {
  const r = runWin(MISUSE, { NVSIEVE_EMU_DEVICES: GPU_86 });
  assert.strictEqual(r.status, 0, r.stderr);
  const win = JSON.parse(r.stdout.trim().split('\n').pop());
  fs.writeFileSync(path.join(app, 'misuse.js'), MISUSE);
  const linux = JSON.parse(execFileSync(process.execPath, [path.join(app, 'misuse.js')], { cwd: app, encoding: 'utf8',
    env: { ...process.env, NVSIEVE_EMU_DEVICES: GPU_86 } }).trim().split('\n').pop());
  assert.deepStrictEqual(win, linux);
  assert.ok(win.refusals.filter((e) => /^(TypeError|RangeError): /.test(e)).length >= 4, win.refusals.join('\n'));
});

test('under Wine: the command lists, checks and searches on OpenCL and on the emulated CUDA driver', { skip: SKIP }, () => {
  const devices = cli(['devices', '--json'], { NVSIEVE_EMU_DEVICES: GPU_86 });
  assert.strictEqual(devices.status, 0, devices.stderr);
  const list = JSON.parse(devices.stdout);
  // nvcuda.dll found in System32; health says why NVML is not there.
  assert.ok(list.some((d) => d.backend === 'cuda' && d.name === 'Emulated GPU' && /SASS sm_86/.test(d.runs) &&
    /NVML \(nvml\.dll, installed with the NVIDIA driver\) cannot be opened/.test(d.health.why)), devices.stdout);
  const opencl = cli(['devices', '--backend', 'opencl', '--json']);
  assert.strictEqual(opencl.status, 0, opencl.stderr);
  assert.ok(JSON.parse(opencl.stdout).some((d) => d.backend === 'opencl'), opencl.stdout);

  for (const [backend, env, size] of [['opencl', {}, '256'], ['cuda', { NVSIEVE_EMU_DEVICES: GPU_86 }, '512'],
    ['cuda', { NVSIEVE_EMU_DEVICES: GPU_61 }, '512']]) {
    const r = cli(['selftest', '--backend', backend, '--work-size', size, '--json'], env);
    assert.strictEqual(r.status, 0, `${backend} ${env.NVSIEVE_EMU_DEVICES || ''}: ${r.stdout}${r.stderr}`);
    assert.strictEqual(JSON.parse(r.stdout).passed, true);
  }

  const { header, target } = job(3, 256);
  const first = winnersIn(header, target, 0, 1 << 14)[0];
  assert.notStrictEqual(first, undefined);
  const s = cli(['search', '--header', header.toString('hex'), '--target', target.toString('hex'), '--backend', 'opencl',
    '--work-size', '256', '--max-nonces', String(1 << 16), '--json']);
  assert.strictEqual(s.status, 0, s.stderr);
  const found = JSON.parse(s.stdout);
  assert.ok(pow.hashTop64(header, found.winner) < pow.targetTop64(target), s.stdout);

  const usage = cli(['search', '--header', '00', '--target', target.toString('hex')]);
  assert.strictEqual(usage.status, 2);
  assert.match(usage.stderr, /--header must be 286 bytes/);
});

test('under Wine: the rig searches through its device processes', { skip: SKIP }, () => {
  const { header, target } = job(5, 256);
  const r = runWin(`
    const { openRig } = require('noncesieve');
    (async () => {
      const rig = await openRig({ backend: 'opencl', workSize: 256, onLog: () => {} });
      const res = await rig.search({ header: Buffer.from('${header.toString('hex')}', 'hex'),
        target: Buffer.from('${target.toString('hex')}', 'hex'), maxNonces: ${1 << 16} });
      await rig.close();
      console.log(JSON.stringify({ nonce: res.nonce }));
      process.exit(0);
    })().catch((e) => { console.error(e); process.exit(1); });
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  const { nonce } = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.ok(pow.hashTop64(header, nonce) < pow.targetTop64(target));
});

test('under Wine: no driver, no OpenCL.dll: one-line reasons, never a crash at require', { skip: SKIP }, () => {
  const noDriver = cli(['devices', '--backend', 'cuda'], { NVSIEVE_LIBCUDA: 'C:\\nowhere\\nvcuda.dll' });
  assert.strictEqual(noDriver.status, 3, noDriver.stdout + noDriver.stderr);
  assert.match(noDriver.stdout + noDriver.stderr,
    /^CUDA: no NVIDIA driver was found \(C:\\nowhere\\nvcuda\.dll: [^\n]+\); install the NVIDIA driver for your GPU \(R375 or newer; R470 is the last for Kepler\)\.$/m);

  // Wine's opencl.dll switched off: clsieve's loader names OpenCL.dll and what installs it.
  const noOpenCL = runWin(`
    try { console.log(typeof require('noncesieve/clsieve').GpuContextWrapper); } catch (e) { console.log(e.message); }
    process.exit(0);
  `, { WINEDLLOVERRIDES: 'mscoree,mshtml=;opencl=' });
  assert.strictEqual(noOpenCL.status, 0, noOpenCL.stderr);
  assert.match(noOpenCL.stdout, /cannot load clsieve .*OpenCL\.dll, the OpenCL ICD loader, is not installed; install the driver of your GPU/);
});
