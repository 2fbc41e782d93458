#!/usr/bin/env node
'use strict';
// npm run prebuild: stripped clsieve, nvsieve and gpuhealth for linux-x64,
// built once by prebuildify on Node-API: each file loads in every Node.js line
// that has the Node-API version in package.json (binary.napi_versions), and
// in Bun and Deno. They go to prebuilt/<addon>/prebuilds/linux-x64/
// <addon>.napi.glibc.node, where lib/load-addon.js (through node-gyp-build)
// finds them. The build runs on a copy of the sources in the cache, so that
// the development build in build/ is left alone, against the running Node's
// headers (the development build's too: the shipped files are its stripped
// copies). Then the same three for win32-x64, cross-built with MinGW-w64
// (scripts/cross-win.js) with the Linux build's kernel images;
// NONCESIEVE_NO_WINDOWS=1 leaves them out. The build is kept while its inputs
// have not changed.
//   node scripts/prebuild.js
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { cacheDir } = require('../lib/cache-dir');

const ROOT = path.join(__dirname, '..');
// NONCESIEVE_NO_CUDA=1 prebuilds clsieve only, on a machine without the CUDA toolkit.
const CUDA_OFF = require('./find-cuda').cudaDisabled();
const ADDONS = CUDA_OFF ? ['clsieve', 'gpuhealth'] : ['clsieve', 'nvsieve', 'gpuhealth'];
// What a source build reads, relative to ROOT: what the package ships of
// scripts/ (the installed package builds with the same), and node-addon-api.
const BUILD_INPUTS = ['binding.gyp', 'package.json', 'src', 'node_modules/node-addon-api',
  ...require('../package.json').files.filter((f) => f.startsWith('scripts/'))];

const WINDOWS = process.env.NONCESIEVE_NO_WINDOWS !== '1';
const crossWin = require('./cross-win');
const log = (line) => console.error(`prebuild: ${line}`);

function filesUnder(rel) {
  const abs = path.join(ROOT, rel);
  if (!fs.statSync(abs).isDirectory()) return [rel];
  return fs.readdirSync(abs).sort().flatMap((e) => filesUnder(path.join(rel, e)));
}

// The running Node's headers: installed beside it, or named by npm's nodedir.
function nodeHeaders() {
  const dirs = [process.env.npm_config_nodedir, path.dirname(path.dirname(process.execPath))];
  const found = dirs.find((d) => d && fs.existsSync(path.join(d, 'include', 'node', 'node_api.h')));
  if (!found) throw new Error(`no Node.js headers beside ${process.execPath} (include/node/node_api.h)`);
  return found;
}

// One hash of everything that goes into the binaries.
function inputsHash(headers) {
  const h = crypto.createHash('sha256');
  for (const rel of BUILD_INPUTS.flatMap(filesUnder)) {
    h.update(`${rel}\0`).update(fs.readFileSync(path.join(ROOT, rel))).update('\0');
  }
  for (const header of ['node_api.h', 'js_native_api.h', 'node_api_types.h', 'js_native_api_types.h']) {
    const file = path.join(headers, 'include', 'node', header);
    if (fs.existsSync(file)) h.update(fs.readFileSync(file));
  }
  const nvcc = require('./find-cuda').cudaRoot();
  if (nvcc) h.update(execFileSync(path.join(nvcc, 'bin', 'nvcc'), ['--version'], { encoding: 'utf8' }));
  h.update(process.env.NVSIEVE_ARCHS || '');
  if (WINDOWS) h.update(crossWin.inputsHash());
  return h.digest('hex');
}

function outFile(addon) {
  return path.join(ROOT, 'prebuilt', addon, 'prebuilds', `${process.platform}-${process.arch}`,
    `${addon}.napi.glibc.node`);
}

// Where the build runs, per checkout.
function workDir() {
  const checkout = crypto.createHash('sha256').update(ROOT).digest('hex').slice(0, 12);
  return path.join(cacheDir(), 'prebuild', checkout, 'napi');
}

const stampFile = () => `${workDir()}.inputs`;

// A fresh copy of the build inputs: same relative layout as the checkout, so
// the binaries match a stripped build/Release byte for byte.
function workTree() {
  const dir = workDir();
  fs.rmSync(dir, { recursive: true, force: true });
  for (const rel of BUILD_INPUTS) {
    fs.cpSync(path.join(ROOT, rel), path.join(dir, rel), { recursive: true });
  }
  return dir;
}

function prebuildify(addon, headers, work) {
  const bin = require.resolve('prebuildify/bin.js');
  // The name carries node-gyp-build's `napi` tag: a build for every runtime with Node-API.
  const r = spawnSync(process.execPath, [bin, '--napi', '--strip', '--tag-libc',
    `--target=${process.versions.node}`, `--name=${addon}.napi`, `--out=${path.join(ROOT, 'prebuilt', addon)}`,
    `--cwd=${work}`, `--node-gyp=${path.join(work, 'scripts', 'build.js')}`], {
    cwd: work,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    env: {
      ...process.env,
      npm_config_nodedir: headers,
      NONCESIEVE_ADDONS: addon,
      NONCESIEVE_NVCC_CACHE: path.join(cacheDir(), 'nvcc'),
    },
  });
  // node-gyp's own chatter only when it failed; a probe's skip line always.
  const output = `${r.stdout || ''}${r.stderr || ''}`;
  for (const line of output.split('\n')) if (/^noncesieve: /.test(line)) log(line);
  const skipped = new RegExp(`^noncesieve: skipping ${addon} `, 'm').test(output);
  if (skipped) {
    throw new Error(`${addon} cannot be built here (the line above says why)` +
      (addon === 'nvsieve' ? '; NONCESIEVE_NO_CUDA=1 prebuilds clsieve only' : ''));
  }
  // The package's nvsieve always carries the portable PTX that older GPUs and drivers run.
  if (addon === 'nvsieve' && /^noncesieve: nvsieve is built without its portable PTX/m.test(output)) {
    throw new Error('the prebuilt nvsieve must carry the portable PTX: install clang (Debian/Ubuntu: ' +
      'apt-get install clang-14)');
  }
  if (r.status !== 0) {
    process.stderr.write(output.split('\n').slice(-40).join('\n'));
    throw new Error(`prebuildify of ${addon} failed`);
  }
}

function main() {
  const headers = nodeHeaders();
  if (CUDA_OFF) fs.rmSync(outFile('nvsieve'), { force: true });
  // Files of the per-Node-ABI builds this package shipped before are not shipped again.
  for (const addon of ['clsieve', 'nvsieve', 'gpuhealth']) {
    const dir = path.dirname(outFile(addon));
    if (!fs.existsSync(dir)) continue;
    for (const f of fs.readdirSync(dir)) {
      if (path.join(dir, f) !== outFile(addon)) fs.rmSync(path.join(dir, f), { force: true });
    }
  }
  const hash = inputsHash(headers);
  if (!WINDOWS) for (const a of ['clsieve', 'nvsieve', 'gpuhealth']) fs.rmSync(crossWin.outFile(a), { force: true });
  if (WINDOWS && !crossWin.compilerVersion()) {
    throw new Error(`no ${crossWin.CXX} for the Windows modules (${crossWin.INSTALL}); ` +
      'NONCESIEVE_NO_WINDOWS=1 prebuilds the Linux ones only');
  }
  const done = fs.existsSync(stampFile()) && fs.readFileSync(stampFile(), 'utf8') === hash &&
    ADDONS.every((a) => fs.existsSync(outFile(a)) && (!WINDOWS || fs.existsSync(crossWin.outFile(a))));
  if (done) {
    log('Node-API build: up to date');
    return;
  }
  const began = Date.now();
  fs.rmSync(stampFile(), { force: true });
  const work = workTree();
  // nvsieve's kernel images, kept from its build for the Windows one (the next build removes build/).
  const images = path.join(work, 'images');
  for (const addon of ADDONS) {
    fs.rmSync(outFile(addon), { force: true });
    prebuildify(addon, headers, work);
    if (!fs.existsSync(outFile(addon))) throw new Error(`${outFile(addon)} was not written`);
    if (addon === 'nvsieve') {
      fs.mkdirSync(images);
      for (const f of ['nvsieve_fatbin', 'nvsieve_portable_ptx']) {
        fs.copyFileSync(path.join(work, 'build', 'Release', f), path.join(images, f));
      }
    }
  }
  if (WINDOWS) {
    const cross = Date.now();
    const cudaRoot = require('./find-cuda').cudaRoot();
    const sassArchs = CUDA_OFF ? '' : execFileSync(process.execPath, [path.join(__dirname, 'cuda-archs.js'), '--list',
      path.join(cudaRoot, 'bin', 'nvcc')], { encoding: 'utf8' }).trim();
    crossWin.build({ imagesDir: images, addons: ADDONS, cudaRoot: CUDA_OFF ? null : cudaRoot, sassArchs });
    log(`win32-x64 build (${crossWin.compilerVersion()}): built in ${((Date.now() - cross) / 1000).toFixed(0)} s`);
  }
  fs.writeFileSync(stampFile(), hash);
  log(`Node-API build (headers of Node ${process.versions.node}): built in ${((Date.now() - began) / 1000).toFixed(0)} s`);
}

module.exports = { outFile, ADDONS };

if (require.main === module) {
  try {
    main();
  } catch (err) {
    log(err.message);
    process.exit(1);
  }
}
