#!/usr/bin/env node
'use strict';
// What the binding itself costs a scan: scans per second and the median round
// trip of one scan at a time, for scans that do almost nothing on the device
// (work size 256 on OpenCL; one block of 512 threads of nvsieve on the emulated
// CUDA driver, build/emu-cuda/libcuda.so.1, which scripts/test.sh builds),
// against a bare async worker that does nothing, built the same way; and what
// one call of a method that returns at once costs.
//
//   (the development build, scripts/setup.sh, makes build/Release/bare_worker.node)
//   node bench/binding-cost.js [--scans 20000] [--build DIR]
//
// --build DIR measures the modules of another build (a folder holding its
// clsieve.node, nvsieve.node, bare_worker.node and ocl_host, such as a copy of
// an older build/Release), so that two builds can be measured side by side.
const path = require('path');
const fs = require('fs');
const { execFileSync } = require('child_process');
const { openBackends } = require('../lib/devices');
const { shippedKernelFile } = require('./ocl-source');
const { numericOptions } = require('./options');
const { median } = require('../lib/sweep');

const buildArg = process.argv.indexOf('--build');
const RELEASE = buildArg > 0 ? path.resolve(process.argv[buildArg + 1])
  : path.join(__dirname, '..', 'build', 'Release');
const SCANS = numericOptions().scans || 20000;
const DRIVER = path.join(__dirname, '..', 'build', 'emu-cuda', 'libcuda.so.1');

// clsieve of the build measured, on its first OpenCL device: AMD's GPUs when
// there are any, else every device (PoCL on a CPU), as openBackends chooses.
function openOpenCL() {
  const file = path.join(RELEASE, 'clsieve.node');
  if (buildArg < 0) {
    const [ocl] = openBackends('opencl', () => {});
    return ocl;
  }
  if (!fs.existsSync(file)) return null;
  const { GpuContextWrapper } = require(file);
  let gpu = new GpuContextWrapper();
  let widened = false;
  if (gpu.get_total_devices() === 0) {
    process.env.CLSIEVE_PLATFORM_VENDOR = '';
    process.env.CLSIEVE_DEVICE_TYPE = 'all';
    gpu = new GpuContextWrapper();
    widened = true;
  }
  return gpu.get_total_devices() > 0 ? { gpu, widened } : null;
}


// A method that returns at once, called in a tight loop: nanoseconds a call
// (the median of five rounds of 10^6 calls).
function syncCallNanos(call) {
  const rounds = [];
  for (let r = 0; r < 5; r++) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < 1e6; i++) call();
    rounds.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(rounds);
}

// One call at a time: the round trip of each, then calls per second.
async function measure(call) {
  for (let i = 0; i < 200; i++) await new Promise(call);  // warm-up
  const trips = [];
  const began = process.hrtime.bigint();
  for (let i = 0; i < SCANS; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise(call);
    trips.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  return { perSecond: SCANS / seconds, medianMicros: median(trips) };
}

async function main() {
  const bareFile = path.join(RELEASE, 'bare_worker.node');
  if (!fs.existsSync(bareFile)) {
    throw new Error('build the bare worker first: bash scripts/setup.sh');
  }
  const bare = require(bareFile);
  const rows = [['bare async worker', await measure((resolve) => bare.run(resolve))]];

  const ocl = openOpenCL();
  let sync = null;
  if (ocl) {
    const header = Buffer.alloc(286);
    const target = Buffer.alloc(32);
    ocl.gpu.init_devices([0], [1], [256]);
    sync = syncCallNanos(() => ocl.gpu.get_gran(0));
    ocl.gpu.set_block(header, target);
    rows.push(['clsieve scan, 256 work items (PoCL)', await measure((resolve) =>
      ocl.gpu.scan_nonces(resolve, header, target, 0, 0, 0))]);
    // The same launch and read from a minimal C++ host: what OpenCL itself costs.
    const host = path.join(RELEASE, 'ocl_host');
    if (fs.existsSync(host)) {
      const env = ocl.widened
        ? { ...process.env, CLSIEVE_PLATFORM_VENDOR: '', CLSIEVE_DEVICE_TYPE: 'all' } : process.env;
      const rates = execFileSync(host, [shippedKernelFile(), '0', '256', '2', '3'],
        { cwd: path.join(__dirname, '..'), env, encoding: 'utf8' }).trim().split('\n').map(Number);
      const perSecond = median(rates) / 256;
      rows.push(['  the same launch from a C++ host (mean)', { perSecond, medianMicros: 1e6 / perSecond }]);
    }
  }

  const nvsieve = path.join(RELEASE, 'nvsieve.node');
  if (fs.existsSync(DRIVER) && fs.existsSync(nvsieve)) {
    // The module opens the driver when the first context is made.
    process.env.NVSIEVE_LIBCUDA = DRIVER;
    const { GpuContextWrapper } = require(nvsieve);
    const gpu = new GpuContextWrapper();
    const header = Buffer.alloc(286);
    const target = Buffer.alloc(32);
    gpu.init_devices([0], [1], [512]);  // the smallest launch: one block of 512 threads
    gpu.set_block();
    rows.push(['nvsieve scan, one block (emulated driver)', await measure((resolve) =>
      gpu.scan_nonces(resolve, header, target, 0, 0, 0))]);
  }

  const floor = rows[0][1].medianMicros;
  console.log(`${RELEASE}: ${SCANS} calls each, one in flight at a time`);
  console.log('path                                       calls/s   median round trip   x bare');
  for (const [name, r] of rows) {
    console.log(`${name.padEnd(40)} ${r.perSecond.toFixed(0).padStart(9)}   ${r.medianMicros.toFixed(1).padStart(10)} us` +
      `   ${(r.medianMicros / floor).toFixed(2).padStart(8)}`);
  }
  if (sync !== null) console.log(`clsieve get_gran(0), a method that returns at once: ${sync.toFixed(0)} ns a call`);
  process.exit(0);
}

main().catch((err) => { console.error(err.message); process.exit(1); });
