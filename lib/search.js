'use strict';
// The mining loop: every lane (one slot of one device) keeps one scan in
// flight, each taking the next range of the current job's nonce space, and
// every nonce a device reports is checked on the host before it counts. A
// new job supersedes the running one at once: each lane's next scan is on the
// new job; what the old job's scans report afterwards is dropped for a
// search, and still reported for a job mined to its end.
const crypto = require('crypto');
const pow = require('./pow');

function scanOnce(lane, header, target, start) {
  return new Promise((resolve) => {
    lane.gpu.scan_nonces(resolve, header, target, start, lane.device, lane.slot);
  });
}

// Where the next scan of `span` nonces starts, given the first nonce not yet
// handed out and the job's bound (2^48 unless a budget ends it sooner): the
// scan lies inside [0, limit) whenever it fits. The last scan is moved back to
// end exactly at the bound, searching some nonces twice, since nonces past the
// bound are not the job's (from 2^48 on they do not fit the header's nonce
// field); null once everything below the bound is handed out.
function nextScanStart(next, span, limit = pow.NONCE_LIMIT) {
  if (next >= limit) return null;
  return next + span <= limit ? next : Math.max(0, limit - span);
}

// The nonce as the header holds it after the kernel hashed `nonce`: bits
// 32-47 are ORed into bytes 284-285, so bits set there in the job's header
// are set in the winner too. Written plainly at bytes 280-285, it gives the
// very header that was hashed.
function effectiveNonce(header, nonce) {
  return nonce + (header.readUInt16LE(284) & ~Math.floor(nonce / 2 ** 32)) * 2 ** 32;
}

// Every winner in [from, to), hashed on the host (yielding to the event loop
// now and then, so that the lanes' callbacks keep running).
async function hostWinners(header, target, from, to) {
  const t = pow.targetTop64(target);
  const first = crypto.createHash('blake2s256').update(header.subarray(0, 256));
  const tail = Buffer.from(header.subarray(256, pow.HEADER_BYTES));
  const high = [tail[28], tail[29]];
  const found = [];
  for (let n = from; n < to; n++) {
    tail.writeUInt32LE(n % 2 ** 32, 24);
    const h = Math.floor(n / 2 ** 32);
    tail[28] = high[0] | (h & 0xff);
    tail[29] = high[1] | (h >> 8);
    if (first.copy().update(tail).digest().readBigUInt64LE(24) < t) found.push(n);
    if ((n - from) % 4096 === 4095) await new Promise(setImmediate);
  }
  return found;
}

// Of the two scans of `span` nonces that hold [p, q) (one from p, one ending
// at q), the start of one that holds none of the `known` winners, or null.
function windowWithout(p, q, span, known) {
  for (const s of [Math.min(p, pow.NONCE_LIMIT - span), Math.max(0, q - span)]) {
    if (s <= p && s + span >= q && !known.some((k) => k >= s && k < s + span)) return s;
  }
  return null;
}

// A nonce a scan of [from, from + span) may report: inside its range and a
// real winner.
function acceptable(header, target, nonce, from, span) {
  if (!Number.isSafeInteger(nonce) || nonce < from || nonce >= from + span) return false;
  return pow.verifyNonce(header, target, nonce);
}

/**
 * Runs jobs on `lanes` ([{ gpu, device, slot, span }], span being the nonces
 * one scan covers). `setBlock(header, target)` gives every context a new job;
 * the modules keep scans queued before it on the old job's block. The lanes
 * idle between jobs until close().
 */
class LaneRunner {
  constructor(lanes, { setBlock = () => {} } = {}) {
    this.lanes = lanes;
    this.setBlock = setBlock;
    this.job = null;
    this.closed = false;
    this.wake = null;
    // Per lane: when its scan in flight was called (null when none is), and
    // how long the last scans took, for a watchdog.
    this.scanSince = lanes.map(() => null);
    this.scanMs = [];
    this.paused = false;
    this.working = lanes.filter((lane) => lane.span > 0).length;
    this.loops = Promise.all(lanes.map((lane, n) => this.laneLoop(lane, n)));
  }

  /**
   * Starts a job, superseding the running one. Hands out [start, start +
   * maxNonces) (2^48 at most) range by range, each range a lane's scan. A
   * scan reports one winner at most: when it reports one, the rest of its
   * range is searched again (on the device while the job is current, with
   * scans that leave the known winners out, else on the host), so that every
   * winner of every range is found, and each is reported once to onFound({
   * nonce, lane, from, to }) ([from, to) being its range). onRange({ lane,
   * from, to }) follows once every winner of a range has been reported.
   *
   * A search (`every` false) settles at its first winner. With `every`, the
   * job runs until a newer job, stop(), close(), the bound or `until` ends
   * it, and settles once the scans it had in flight have come back and been
   * reported (a superseded job's winners reach onFound after the new job has
   * started). Resolves to { nonce, scanned, rejected, elapsedMs, end,
   * exhausted, superseded, aborted, closed, perLane }: end is the first nonce
   * not handed out, scanned the nonces handed out whose scans came back.
   */
  search({ header, target, start = 0, maxNonces = Infinity, until = Infinity, every = false, onProgress,
    progressMs = 1000, onRejected = () => {}, onFound = () => {}, onRange = () => {}, onStarted = () => {},
    granted = false, onWant = () => {} }) {
    if (this.closed) throw new Error('the lanes are closed');
    if (this.job) this.retire(this.job);
    this.setBlock(header, target);
    const job = {
      header, target, start, limit: Math.min(start + maxNonces, pow.NONCE_LIMIT), until, every,
      next: start, scanned: 0, rejected: 0, inFlight: 0, winner: null, result: null, stopped: null,
      retired: false, began: Date.now(), onRejected, onFound, onRange, onStarted, reported: new Set(),
      started: new Set(), perLane: this.lanes.map(() => ({ scanned: 0, rejected: 0 })),
      // A granted job hands out only the ranges given to it by grant(), and
      // asks onWant() for more before they run out.
      granted, onWant, todo: [], asked: false, lastGrant: 0,
    };
    if (granted) job.next = job.limit = 0;
    job.promise = new Promise((resolve) => { job.resolve = resolve; });
    job.stop = () => this.retire(job, { aborted: true });
    job.progress = onProgress && setInterval(() => onProgress({ scanned: job.scanned,
      elapsedMs: Date.now() - job.began, end: job.next, perLane: job.perLane }), progressMs);
    this.job = job;
    if (this.working === 0 || (!granted && !this.hasWork(job))) this.stop(job);
    else if (granted) this.askMore(job);
    this.rouse();
    return job;
  }

  // More ranges [[from, to], ...] for a granted job.
  grant(job, ranges) {
    job.todo.push(...ranges.filter(([from, to]) => to > from));
    job.lastGrant = ranges.reduce((sum, [from, to]) => sum + Math.max(0, to - from), 0);
    job.asked = false;
    this.refill(job);
    this.rouse();
  }

  // The ranges a granted job was given and has not handed out yet, taken
  // back (so that another device can search them).
  takeBack(job) {
    const back = [...(job.next < job.limit ? [[job.next, job.limit]] : []), ...job.todo];
    job.next = job.limit;
    job.todo = [];
    job.asked = false;
    return back;
  }

  // No new scans while paused (a GPU at its temperature limit); the scans
  // in flight finish.
  pause(paused) {
    this.paused = paused;
    if (!paused && this.job) this.askMore(this.job);
    this.rouse();
  }

  refill(job) {
    if (job.next >= job.limit && job.todo.length) [job.next, job.limit] = job.todo.shift();
  }

  // Asks for more ranges once fewer than a scan per lane, or half the last
  // grant, are left: the answer comes back through the rig's process, and
  // scans much shorter than that round trip would otherwise wait for it.
  askMore(job) {
    if (!job.granted || job.asked || job.stopped !== null || job.result) return;
    let left = job.limit - job.next;
    for (const [from, to] of job.todo) left += to - from;
    const lanes = this.lanes.filter((lane) => lane.span > 0);
    if (left >= Math.max(job.lastGrant / 2, lanes.reduce((sum, lane) => sum + lane.span, 0))) return;
    job.asked = true;
    job.onWant();
  }

  // The median of the last scans' times in ms, or null before any came back.
  medianScanMs() {
    if (this.scanMs.length === 0) return null;
    const sorted = [...this.scanMs].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  }

  // How long the oldest scan in flight has been out, in ms (0 when none is).
  oldestScanMs(now = performance.now()) {
    return Math.max(0, ...this.scanSince.map((t) => (t === null ? 0 : now - t)));
  }

  // scanOnce, timed for the watchdog.
  async timedScan(lane, n, header, target, from) {
    const called = performance.now();
    this.scanSince[n] = called;
    const nonce = await scanOnce(lane, header, target, from);
    this.scanSince[n] = null;
    this.scanMs.push(performance.now() - called);
    if (this.scanMs.length > 64) this.scanMs.shift();
    return nonce;
  }

  // Lets the scans in flight finish; resolves once every lane has stopped.
  close() {
    this.closed = true;
    if (this.job) this.retire(this.job, { closed: true });
    this.rouse();
    return this.loops;
  }

  rouse() {
    if (this.wake) this.wake();
    this.wake = null;
  }

  idle() {
    return new Promise((resolve) => {
      const before = this.wake;
      this.wake = () => { if (before) before(); resolve(); };
    });
  }

  hasWork(job) {
    if (job.granted) this.refill(job);
    return job.result === null && job.stopped === null && job.next < job.limit && Date.now() < job.until;
  }

  // A job no longer current: its block is gone from the devices, and it
  // hands out nothing more.
  retire(job, how = { superseded: true }) {
    job.retired = true;
    this.stop(job, how);
  }

  // No more ranges for the job: a search settles now, a job mined to its end
  // once its scans in flight have come back.
  stop(job, how = {}) {
    if (job.stopped === null) job.stopped = how;
    if (!job.every || job.inFlight === 0) this.settle(job, job.stopped);
  }

  settle(job, { superseded = false, aborted = false, closed = false } = {}) {
    if (job.result) return;
    if (job.progress) clearInterval(job.progress);
    job.result = { nonce: job.winner, scanned: job.scanned, rejected: job.rejected,
      elapsedMs: Date.now() - job.began, end: job.next,
      exhausted: (job.every || job.winner === null) && job.next >= pow.NONCE_LIMIT && !superseded && !aborted &&
        !closed,
      superseded, aborted, closed, perLane: job.perLane };
    job.resolve(job.result);
  }

  async laneLoop(lane, n) {
    if (lane.span <= 0) return;
    while (!this.closed) {
      const job = this.job;
      if (!job || this.paused || !this.hasWork(job)) {
        await this.idle();
        continue;
      }
      const from = nextScanStart(job.next, lane.span, job.limit);
      // The range handed out: the nonces this scan searches first.
      const range = [job.next, Math.min(job.next + lane.span, job.limit)];
      const fresh = range[1] - range[0];
      job.next = range[1];
      job.inFlight++;
      this.askMore(job);
      // Told once: when the last lane starts its first scan of the job.
      if (!job.started.has(n)) {
        job.started.add(n);
        if (job.started.size === this.working) job.onStarted(Date.now() - job.began);
      }
      const nonce = await this.timedScan(lane, n, job.header, job.target, from);
      const heard = job.every || !job.retired;
      if (heard && !job.result) {
        job.scanned += fresh;
        job.perLane[n].scanned += fresh;
      }
      if (heard) await this.finishRange(job, lane, n, from, range, nonce);
      job.inFlight--;
      if (job.granted ? job.stopped !== null && job.inFlight === 0 : !this.hasWork(job) && job.inFlight === 0) {
        this.stop(job);
      }
    }
  }

  // Reports every winner of `range`, whose scan from `from` reported `nonce`.
  async finishRange(job, lane, n, from, [a, b], nonce) {
    const open = [];
    const known = [];
    if (nonce !== pow.NOT_FOUND) {
      if (!acceptable(job.header, job.target, nonce, from, lane.span)) {
        // A device that reports a nonce that does not win may hide one that
        // does: the range is not reported as searched.
        if (!job.result || job.every) {
          job.rejected++;
          job.perLane[n].rejected++;
        }
        job.onRejected({ nonce, lane, from, range: [a, b] });
        return;
      }
      known.push(nonce);
      if (nonce >= a && nonce < b) {
        this.report(job, lane, nonce, a, b);
        open.push([a, nonce], [nonce + 1, b]);
      } else {
        // A winner where the scan overlaps another range or the bound: this
        // range may hold others.
        open.push([a, b]);
      }
    }
    while (open.length) {
      if (job.result && !job.every) return; // a search wants one winner
      const [p, q] = open.pop();
      if (p >= q) continue;
      const s = this.job === job && !job.retired ? windowWithout(p, q, lane.span, known) : null;
      if (s !== null) {
        const again = await this.timedScan(lane, n, job.header, job.target, s);
        if (again === pow.NOT_FOUND) continue;
        if (acceptable(job.header, job.target, again, s, lane.span)) {
          known.push(again);
          if (again >= p && again < q) {
            this.report(job, lane, again, a, b);
            open.push([p, again], [again + 1, q]);
            continue;
          }
        }
      }
      // The devices hold another job's block now, or every scan that holds
      // this part holds a known winner too: the host searches it.
      for (const w of await hostWinners(job.header, job.target, p, q)) this.report(job, lane, w, a, b);
    }
    job.onRange({ lane, from: a, to: b });
  }

  // A verified winner of [from, to): reported once per header it makes.
  report(job, lane, nonce, from, to) {
    const header = effectiveNonce(job.header, nonce);
    if (job.reported.has(header)) return;
    job.reported.add(header);
    job.onFound({ nonce, lane, from, to });
    if (job.winner === null && !job.result && !job.every) {
      job.winner = nonce;
      this.settle(job);
    }
  }
}

/**
 * One job on `lanes`, as LaneRunner.search runs it, the caller having set
 * its block on every context; the lanes stop when it settles.
 */
async function searchJob(options) {
  const runner = new LaneRunner(options.lanes);
  const result = await runner.search(options).promise;
  runner.close();
  return result;
}

/**
 * Keeps every lane busy for `seconds`, each scan taking the next range from
 * `start` (back to 0 before 2^48), whatever it finds. Resolves to { counts,
 * elapsedMs, next, scanMs }: the nonces each lane scanned, the first nonce not
 * handed out, and how long each scan took from its call to its callback.
 */
function keepBusy({ lanes, header, target, seconds, start = 0, onProgress, progressMs = 250 }) {
  const counts = lanes.map(() => 0);
  const scanMs = [];
  let next = start;
  const began = Date.now();
  const until = began + seconds * 1000;
  const progress = onProgress && setInterval(() => onProgress(counts, Date.now() - began), progressMs);
  return Promise.all(lanes.map(async (lane, n) => {
    if (lane.span <= 0) return;
    while (Date.now() < until) {
      if (next + lane.span > pow.NONCE_LIMIT) next = 0;
      const from = next;
      next += lane.span;
      const called = process.hrtime.bigint();
      await scanOnce(lane, header, target, from);
      scanMs.push(Number(process.hrtime.bigint() - called) / 1e6);
      counts[n] += lane.span;
    }
  })).then(() => {
    if (progress) clearInterval(progress);
    return { counts, elapsedMs: Date.now() - began, next, scanMs };
  });
}

module.exports = { LaneRunner, searchJob, keepBusy, scanOnce, nextScanStart, effectiveNonce, hostWinners };
