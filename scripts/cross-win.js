#!/usr/bin/env node
'use strict';
// The win32-x64 modules (clsieve, nvsieve, gpuhealth), cross-built here with
// MinGW-w64 (Debian: apt-get install mingw-w64) from the sources binding.gyp
// lists for each, with system_library_win.cc in place of the POSIX side:
//   - x86_64-w64-mingw32-g++-posix: the posix thread model gives std::mutex
//     and std::thread, which the default win32 model lacks;
//   - -static: no MinGW DLL is needed beside the module (it imports only
//     KERNEL32, msvcrt, OpenCL.dll for clsieve, and node.exe);
//   - Node-API comes from node.exe through a delay-load import library made
//     from node-api-headers' .def, and node_host_win.cc binds it to the host
//     executable whatever its name;
//   - the kernels' images are embedded by scripts/embed.js from the same
//     files as the Linux build's (nvsieve's fatbin and portable PTX are the
//     ones the Linux prebuild made: `imagesDir`).
// Written to prebuilt/<addon>/prebuilds/win32-x64/<addon>.napi.node.
//   node scripts/cross-win.js IMAGES_DIR [addon...]
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const ROOT = path.join(__dirname, '..');
const TRIPLE = 'x86_64-w64-mingw32';
const CXX = `${TRIPLE}-g++-posix`;
const DLLTOOL = `${TRIPLE}-dlltool`;
const INSTALL = 'Debian/Ubuntu: apt-get install mingw-w64';

// binding.gyp as data (Python literal syntax, which python3 reads as it is).
function gypTargets() {
  const json = execFileSync('python3', ['-c',
    'import ast,json,sys; print(json.dumps(ast.literal_eval(open(sys.argv[1]).read())))',
    path.join(ROOT, 'binding.gyp')], { encoding: 'utf8' });
  const gyp = JSON.parse(json);
  const vars = gyp.variables;
  const targets = {};
  const add = (t) => { targets[t.target_name] = t; };
  (gyp.targets || []).forEach(add);
  for (const [, cond] of gyp.conditions || []) (cond.targets || []).forEach(add);
  const expand = (list) => list.flatMap((s) => {
    const m = /^<@\((\w+)\)$/.exec(s);
    return m ? vars[m[1]] : [s];
  });
  return { targets, vars, expand };
}

// The C++ sources of `addon` and the static libraries it depends on.
function sourcesOf(gyp, name) {
  const t = gyp.targets[name];
  const own = gyp.expand(t.sources || []).filter((s) => s.endsWith('.cc'))
    .map((s) => s.replace('system_library_posix.cc', 'system_library_win.cc'));
  return [...(t.dependencies || []).flatMap((d) => sourcesOf(gyp, d)), ...own];
}

function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
}

function compilerVersion() {
  try {
    return run(CXX, ['--version']).split('\n')[0];
  } catch (_) {
    return null;
  }
}

function outFile(addon) {
  return path.join(ROOT, 'prebuilt', addon, 'prebuilds', 'win32-x64', `${addon}.napi.node`);
}

// cuda.h and the OpenCL headers, copied alone: the host's /usr/include must
// not be on a MinGW build's path.
function headerDir(work, cudaRoot) {
  const dir = path.join(work, 'include');
  fs.mkdirSync(dir, { recursive: true });
  fs.cpSync('/usr/include/CL', path.join(dir, 'CL'), { recursive: true, dereference: true });
  if (cudaRoot) {
    for (const f of ['cuda.h', 'cudaTypedefs.h']) {
      const src = path.join(cudaRoot, 'include', f);
      if (fs.existsSync(src)) fs.copyFileSync(src, path.join(dir, f));
    }
  }
  return dir;
}

// An import library for OpenCL.dll with the OpenCL 1.0-1.2 entry points of
// cl.h only: what every ICD loader has (Wine's too), so that a call of a
// newer one fails this link instead of a module's load on Windows.
function openclImportLibrary(work, include) {
  const header = fs.readFileSync(path.join(include, 'CL', 'cl.h'), 'utf8');
  const names = [];
  for (const decl of header.split(';')) {
    const name = /CL_API_CALL\s+(cl\w+)\s*\(/.exec(decl);
    const suffix = /\)\s*(CL_\w+)\s*$/.exec(decl.trim());
    if (name && suffix && /VERSION_1_[012]|1_[01]_DEPRECATED|DEPRECATED_1_[01]/.test(suffix[1])) names.push(name[1]);
  }
  const def = path.join(work, 'OpenCL.def');
  fs.writeFileSync(def, `LIBRARY OpenCL.dll\nEXPORTS\n${names.join('\n')}\n`);
  const lib = path.join(work, 'libOpenCL.a');
  run(DLLTOOL, ['-d', def, '-l', lib]);
  return lib;
}

// The import library that binds Node-API to the host at the first call.
function nodeImportLibrary(work) {
  const lib = path.join(work, 'libnode_api_delay.a');
  const def = require('node-api-headers').def_paths.node_api_def;
  run(DLLTOOL, ['-d', def, '-y', lib, '-D', 'node.exe']);
  return lib;
}

function build({ imagesDir, addons, cudaRoot, sassArchs }) {
  if (!compilerVersion()) throw new Error(`no ${CXX} to build the Windows modules (${INSTALL})`);
  const gyp = gypTargets();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-win-'));
  try {
    const include = headerDir(work, cudaRoot);
    const nodeLib = nodeImportLibrary(work);
    const openclLib = openclImportLibrary(work, include);
    const oclEmbedded = path.join(work, 'ocl_embedded.cc');
    run('node', [path.join(ROOT, 'scripts', 'embed.js'), oclEmbedded, 'src/ocl_binding/images',
      'src/ocl_binding/kernel.cl', 'src/ocl_binding/kernel_gran2.cl'], { cwd: ROOT });
    const nvImages = path.join(work, 'nvsieve_images.cc');
    if (addons.includes('nvsieve')) {
      run('node', [path.join(ROOT, 'scripts', 'embed.js'), '--raw', nvImages,
        path.join(imagesDir, 'nvsieve_fatbin'), path.join(imagesDir, 'nvsieve_portable_ptx')], { cwd: ROOT });
    }
    const common = ['-std=c++17', '-O2', '-shared', '-static', '-s',
      ...gyp.vars.opencl_defines.map((d) => `-D${d}`),
      '-DNAPI_VERSION=8', '-DNAPI_DISABLE_CPP_EXCEPTIONS', '-DNODE_ADDON_API_DISABLE_DEPRECATED',
      '-DNODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS',
      `-I${require('node-api-headers').include_dir}`, `-I${require('node-addon-api').include_dir}`,
      '-Isrc/common', '-Isrc/platform', '-Isrc/ocl_binding', '-Isrc/binding', `-I${include}`];
    const extra = {
      clsieve: { sources: [oclEmbedded], libs: [openclLib] },
      nvsieve: { sources: [nvImages], defines: [`-DNVSIEVE_SASS_ARCHS=${sassArchs}`] },
      gpuhealth: {},
    };
    for (const addon of addons) {
      const out = outFile(addon);
      fs.mkdirSync(path.dirname(out), { recursive: true });
      const e = extra[addon];
      run(CXX, [...common, ...(e.defines || []), ...sourcesOf(gyp, addon), ...(e.sources || []),
        'src/platform/node_host_win.cc', '-o', out, nodeLib, ...(e.libs || [])],
      { cwd: ROOT, maxBuffer: 64 * 1024 * 1024 });
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// What the Windows build reads beyond the Linux build's inputs.
function inputsHash() {
  return crypto.createHash('sha256').update(compilerVersion() || 'none').update(fs.readFileSync(__filename))
    .update(fs.readFileSync(require('node-api-headers').def_paths.node_api_def)).digest('hex');
}

module.exports = { build, outFile, inputsHash, compilerVersion, CXX, INSTALL };

if (require.main === module) {
  const [imagesDir, ...addons] = process.argv.slice(2);
  const cudaRoot = require('./find-cuda').cudaRoot();
  const sassArchs = cudaRoot ? run('node', [path.join(__dirname, 'cuda-archs.js'), '--list',
    path.join(cudaRoot, 'bin', 'nvcc')]).trim() : '';
  build({ imagesDir, addons: addons.length ? addons : ['clsieve', 'nvsieve', 'gpuhealth'], cudaRoot, sassArchs });
}
