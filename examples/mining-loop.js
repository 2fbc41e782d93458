#!/usr/bin/env node
'use strict';
// Pool mining on openRig(), to copy from:
//
//   node examples/mining-loop.js [--winners 8] [--budget 16777216] [--slots 2]
//                                [--work 4096] [--odds 4096]
//
// The rig opens every usable GPU (CUDA GPUs through nvsieve, AMD GPUs through
// clsieve; for PoCL on a CPU set CLSIEVE_PLATFORM_VENDOR="The pocl project"
// CLSIEVE_DEVICE_TYPE=cpu) in a device process of its own, keeps every slot
// busy, verifies every nonce on the host, and survives a GPU failure: the
// failed GPU's process is restarted and the ranges it held are searched by
// the others, so no share is lost.
// rig.mine(job) mines a job until a newer job arrives: every share (verified
// winner) of every range it handed out comes through its loop, those of the
// scans still in flight when the next job arrived included, each tagged with
// its own job (a pool may still take a share of the job just superseded).
// Half way a second job arrives, as a pool would send it. It stops after
// --winners shares or once --budget nonces have been searched.
// (examples/low-level-loop.js does the same on the modules themselves.)
//
// Exit status: 0 when it stopped as asked, 1 when a device failed or
// reported a nonce that did not win, 2 when it cannot run (a bad option, no device).
const { openRig, targetTop64 } = require('noncesieve');
const { options, makeJob } = require('./jobs');

async function main() {
  let opt;
  try {
    opt = options();
  } catch (err) {
    console.error(err.message);
    return 2;
  }
  let rig;
  try {
    // A work size both backends accept: whole multiples of 512.
    rig = await openRig({ slots: opt.slots, workSize: Math.ceil(opt.work / 512) * 512 });
  } catch (err) {
    console.log(`${err.message}. For OpenCL on a CPU (PoCL): ` +
      'CLSIEVE_PLATFORM_VENDOR="The pocl project" CLSIEVE_DEVICE_TYPE=cpu');
    return 2;
  }
  const backends = [...new Set(rig.devices.map((d) => (d.backend === 'cuda' ? 'CUDA (nvsieve)' : 'OpenCL (clsieve)')))];
  console.log(`Using ${backends.join(' and ')}: devices ${rig.devices.map((d) => d.device).join(', ')}, ` +
    `${opt.slots} slots each, ${rig.devices[0].workSize} work items a scan`);

  const winners = [];
  let rejected = 0;
  let searched = 0;
  let failed = false;
  rig.on('rejected', (r) => {
    rejected++;
    console.log(`REJECTED nonce ${r.nonce} from ${r.device} for [${r.range[0]}, ${r.range[1]}): not a winner there`);
  });
  rig.on('device-failure', (f) => {
    failed = true;
    console.log(`device failure on ${f.device}: ${f.message}`);
  });
  rig.on('device-restarted', (r) => console.log(`${r.device} restarted`));
  const enough = () => winners.length >= opt.winners;
  const minings = [];

  // One job: its shares until it ends (a newer job, the budget, or close()).
  async function mine(job) {
    console.log(`Job ${job.id}: target 0x${targetTop64(job.target).toString(16).padStart(16, '0')}... ` +
      `(about 1 nonce in ${opt.odds} wins)`);
    const mining = rig.mine({ header: job.header, target: job.target, id: job.id,
      maxNonces: opt.budget - searched });
    minings.push(mining);
    for await (const share of mining) {
      winners.push(share);
      // The pool would get share.nonce (its six bytes little-endian at header bytes 280-285 give share.header).
      console.log(`verified winner ${winners.length}: job ${share.job} nonce ${share.nonce} ` +
        `(hash bytes 24-31 0x${share.hashTop64.toString(16).padStart(16, '0')})` +
        `${share.stale ? ', from a scan in flight when a newer job arrived' : ''}`);
      // The pool sends job 2 once half the winners are in.
      if (job.id === 1 && winners.length === Math.ceil(opt.winners / 2) && !enough()) {
        next = mine(makeJob(2, opt.odds));
      }
      if (enough()) {
        // Leaving a loop stops its job; so does return() on every other one.
        for (const other of minings) other.return();
        break;
      }
    }
    const summary = await mining.done;
    searched += summary.scanned;
    const why = summary.superseded ? 'superseded' : summary.exhausted || summary.scanned >= opt.budget ? 'ended' : 'stopped';
    console.log(`Job ${job.id} ${why}: ${summary.scanned} nonces searched in ` +
      `${summary.ranges.map(([a, b]) => `[${a}, ${b})`).join(' ') || 'no range'}, every share of them delivered`);
  }

  const began = Date.now();
  let next = null;
  try {
    await mine(makeJob(1, opt.odds));
    while (next) {
      const waiting = next;
      next = null;
      await waiting;
    }
  } catch (err) {
    console.log(`mining failed: ${err.message}`);
    failed = true;
  }
  const seconds = (Date.now() - began) / 1000;
  // A rig that ended (every device lost) has no figures; close() is fine either way.
  const rates = await rig.rates().catch(() => []);
  const health = await rig.health().catch(() => []);
  for (const [n, d] of rig.devices.entries()) {
    if (!rates[n]) continue;
    const h = health[n];
    const sensors = h.temperature === null ? 'no sensors' : `${h.temperature} °C, ${h.power ?? '?'} W`;
    console.log(`${d.device}: ${(rates[n].rate / 1e6).toFixed(2)} M nonces/s, ${sensors}`);
  }
  await rig.close();
  const perJob = [1, 2].map((id) => winners.filter((w) => w.job === id).length);
  const why = enough() ? 'with enough winners' : 'at the nonce budget';
  console.log(`Stopped ${why}: ${winners.length} verified winners ` +
    `(job 1: ${perJob[0]}, job 2: ${perJob[1]}), ${rejected} rejected, ` +
    `${searched} nonces in ${seconds.toFixed(2)} s`);
  return failed || rejected > 0 ? 1 : 0;
}

if (require.main === module) {
  main().then((status) => { process.exitCode = status; }, (err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
