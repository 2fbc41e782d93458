'use strict';
// A mining script's whole loop in one object: openRig() starts each device
// in a child process of its own (the device process, as the command's), and
// the Rig hands out every job's ranges to them, hears their scans' results,
// and survives their failures: a GPU failure ends only its own process, which
// is restarted (with a growing delay) while the other devices mine on, and
// the ranges it held are handed out again.
const { EventEmitter } = require('events');
const pow = require('./pow');
const { workSizeProblem, MAX_SLOTS } = require('./work');
const { startDeviceProcess } = require('./device-process');
const { EXIT } = require('./cli-worker');
const { renderMetrics, serveMetrics } = require('./metrics');
const { Ranges } = require('./ranges');

const BACKENDS = ['auto', 'cuda', 'opencl'];
const KERNELS = ['auto', ...require('./sweep').KERNELS];

// Error codes of the rig's own errors.
const CODES = Object.freeze({
  NO_DEVICE: 'NONCESIEVE_NO_DEVICE',
  DEVICE_FAILURE: 'NONCESIEVE_DEVICE_FAILURE',
  CLOSED: 'NONCESIEVE_RIG_CLOSED',
});

function codedError(message, code, extra = {}) {
  return Object.assign(new Error(message), { code }, extra);
}

function refuseUnknown(where, options, known) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`${where}: options must be an object, not ${options === null ? 'null' : typeof options}`);
  }
  for (const name of Object.keys(options)) {
    if (!known.includes(name)) throw new TypeError(`${where}: unknown option "${name}"`);
  }
}

function oneOf(where, name, value, choices) {
  if (typeof value !== 'string') throw new TypeError(`${where}: ${name} must be a string, not ${typeof value}`);
  if (!choices.includes(value)) {
    throw new RangeError(`${where}: ${name} must be ${choices.map((c) => `'${c}'`).join(', ')}, not '${value}'`);
  }
  return value;
}

function wholeNumber(where, name, value, { min, max = Number.MAX_SAFE_INTEGER, below }) {
  if (typeof value !== 'number') throw new TypeError(`${where}: ${name} must be a number, not ${typeof value}`);
  if (!Number.isSafeInteger(value) || value < min || value > max || (below !== undefined && value >= below)) {
    const upper = below !== undefined ? ` below ${below}` : max !== Number.MAX_SAFE_INTEGER ? ` to ${max}` : '';
    throw new RangeError(`${where}: ${name} must be a whole number from ${min}${upper}, not ${value}`);
  }
  return value;
}

const OPEN_OPTIONS = ['backend', 'devices', 'slots', 'workSize', 'kernel', 'onLog', 'onOutput', 'restart',
  'hangSeconds', 'maxTemperature', 'hysteresis', 'metrics'];
const RESTART_DEFAULTS = Object.freeze({ maxFailures: 5, withinSeconds: 600 });

function positive(where, name, value, { max = Infinity } = {}) {
  if (typeof value !== 'number') throw new TypeError(`${where}: ${name} must be a number, not ${typeof value}`);
  if (!(value > 0) || !(value <= max)) {
    throw new RangeError(`${where}: ${name} must be a number above 0${max < Infinity ? ` to ${max}` : ''}, not ${value}`);
  }
  return value;
}

// The restart policy: false, or { maxFailures, withinSeconds }.
function restartPolicy(where, restart) {
  if (restart === true || restart === undefined) return { ...RESTART_DEFAULTS };
  if (restart === false) return false;
  if (restart === null || typeof restart !== 'object') {
    throw new TypeError(`${where}: restart must be true, false or { maxFailures, withinSeconds }`);
  }
  refuseUnknown(`${where}: restart`, restart, Object.keys(RESTART_DEFAULTS));
  const policy = { ...RESTART_DEFAULTS, ...restart };
  wholeNumber(where, 'restart.maxFailures', policy.maxFailures, { min: 1 });
  positive(where, 'restart.withinSeconds', policy.withinSeconds);
  return policy;
}

function metricsOption(where, metrics) {
  if (metrics === undefined) return null;
  if (metrics === null || typeof metrics !== 'object') throw new TypeError(`${where}: metrics must be { port, host }`);
  refuseUnknown(`${where}: metrics`, metrics, ['port', 'host']);
  wholeNumber(where, 'metrics.port', metrics.port, { min: 0, max: 65535 });
  if (metrics.host !== undefined && (typeof metrics.host !== 'string' || metrics.host === '')) {
    throw new TypeError(`${where}: metrics.host must be a host name or address`);
  }
  return { port: metrics.port, host: metrics.host || '127.0.0.1' };
}

// The device process's options for openRig's, checked.
function rigOptions(options) {
  const where = 'openRig';
  refuseUnknown(where, options, OPEN_OPTIONS);
  const o = { backend: 'auto', devices: [], slots: 2, workSize: 'auto', kernel: 'auto', ...options };
  oneOf(where, 'backend', o.backend, BACKENDS);
  if (!Array.isArray(o.devices)) throw new TypeError(`${where}: devices must be an array of device ids`);
  const devices = o.devices.map((id) => {
    if (typeof id === 'number' && Number.isSafeInteger(id) && id >= 0) return String(id);
    if (typeof id !== 'string') throw new TypeError(`${where}: devices: ${String(id)} is not a device id`);
    if (!/^((cuda|opencl):)?\d+$/.test(id)) {
      throw new RangeError(`${where}: devices: "${id}" is not a device id (opencl:0, cuda:1 or 0)`);
    }
    return id;
  });
  wholeNumber(where, 'slots', o.slots, { min: 1, max: MAX_SLOTS });
  if (o.workSize !== 'auto') {
    wholeNumber(where, 'workSize', o.workSize, { min: 1, max: 2 ** 31 - 1 });
    const problem = o.backend !== 'auto' && workSizeProblem(o.backend, o.workSize);
    if (problem) throw new RangeError(`${where}: workSize: ${problem}`);
  }
  oneOf(where, 'kernel', o.kernel, KERNELS);
  for (const name of ['onLog', 'onOutput']) {
    if (o[name] !== undefined && typeof o[name] !== 'function') {
      throw new TypeError(`${where}: ${name} must be a function`);
    }
  }
  const restart = restartPolicy(where, o.restart);
  const hangSeconds = o.hangSeconds === undefined ? 'auto' : o.hangSeconds;
  if (hangSeconds !== 'auto' && hangSeconds !== false) {
    if (typeof hangSeconds !== 'number') {
      throw new TypeError(`${where}: hangSeconds must be 'auto', false or a number of seconds`);
    }
    positive(where, 'hangSeconds', hangSeconds);
  }
  if (o.maxTemperature !== undefined) positive(where, 'maxTemperature', o.maxTemperature, { max: 150 });
  const hysteresis = o.hysteresis === undefined ? 5 : o.hysteresis;
  if (o.hysteresis !== undefined) {
    if (o.maxTemperature === undefined) throw new TypeError(`${where}: hysteresis needs maxTemperature`);
    positive(where, 'hysteresis', hysteresis, { max: 50 });
  }
  return {
    worker: { command: 'rig', backend: o.backend, devices, slots: o.slots,
      workSize: o.workSize === 'auto' ? undefined : o.workSize, kernel: o.kernel, hangSeconds },
    restart, hangSeconds, maxTemperature: o.maxTemperature === undefined ? null : o.maxTemperature, hysteresis,
    metrics: metricsOption(where, o.metrics),
    onLog: o.onLog || ((line) => process.stderr.write(`noncesieve: ${line}\n`)),
    onOutput: o.onOutput || (() => {}),
  };
}

function exactBytes(where, name, view, bytes) {
  if (!ArrayBuffer.isView(view)) throw new TypeError(`${where}: ${name} must be a Buffer or typed array`);
  if (view.byteLength !== bytes) {
    throw new RangeError(`${where}: ${name} must be ${bytes} bytes, not ${view.byteLength}`);
  }
  return Buffer.from(view.buffer, view.byteOffset, bytes).toString('hex');
}

const SEARCH_OPTIONS = ['header', 'target', 'start', 'maxNonces', 'signal', 'onProgress'];

function checkedJob(job, where = 'rig.search', known = SEARCH_OPTIONS) {
  refuseUnknown(where, job, known);
  const { start = 0, maxNonces = Infinity, signal, onProgress } = job;
  const checked = {
    header: exactBytes(where, 'header', job.header, pow.HEADER_BYTES),
    target: exactBytes(where, 'target', job.target, pow.TARGET_BYTES),
    start: wholeNumber(where, 'start', start, { min: 0, below: pow.NONCE_LIMIT }),
    maxNonces: maxNonces === Infinity ? null : wholeNumber(where, 'maxNonces', maxNonces, { min: 1 }),
  };
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw new TypeError(`${where}: signal must be an AbortSignal`);
  }
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new TypeError(`${where}: onProgress must be a function`);
  }
  return checked;
}

// A winner as the script uses it: the header as the kernel hashed it, and
// the nonce that gives that header when its six bytes are written
// little-endian at bytes 280-285 (bits the job's header sets in bytes
// 284-285 are set in it too).
function winnerOf(header, scanNonce) {
  const winning = pow.headerWithNonce(header, scanNonce);
  const nonce = winning.readUInt32LE(280) + winning.readUInt16LE(284) * 2 ** 32;
  return { nonce, header: winning, hashTop64: pow.hashTop64(header, scanNonce) };
}

// A target whose bytes 24-31 (little-endian) are 2^63 or more lets half of
// all hashes win: most likely a big-endian target that was not reversed.
const HALF = 1n << 63n;

function abortError(signal) {
  const err = new Error('The operation was aborted', { cause: signal.reason });
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  return err;
}

// What a device process that ended early said last: the CUDA module writes
// its failure to standard error, the OpenCL module to standard output.
function lastWords({ stderr, output }) {
  const last = (text) => text.split('\n').map((l) => l.trim()).filter(Boolean).pop();
  return last(stderr) || last(output) || null;
}

const MINE_OPTIONS = [...SEARCH_OPTIONS, 'id'];

/**
 * One job mined to its end (rig.mine): an async iterable of its shares, which
 * ends once the job has ended and every share of the ranges handed out for it
 * is delivered. See index.d.ts.
 */
class Mining {
  constructor(id, header, stop) {
    this.id = id;
    this.header = header;
    this.searchedRanges = new Ranges(); // merged as they come, so that a long job keeps a short list
    this.scanned = 0;
    this.rejected = 0;
    this.ended = false; // no more shares come through the loop
    this.left = false;  // the loop was left early (return())
    this.summarized = false;
    this.queue = [];   // shares not yet taken
    this.waiting = null;
    this.failure = null;
    this.stop = stop;
    this.done = new Promise((resolve, reject) => { this.settled = { resolve, reject }; });
    this.done.catch(() => {}); // the iterator rejects too: this one is for whoever awaits it
  }

  // A range handed out for the job, searched, with every share it holds.
  searched(range, shares) {
    if (this.ended) return;
    this.searchedRanges.add(range[0], range[1]);
    this.scanned += range[1] - range[0];
    this.queue.push(...shares);
    if (shares.length) this.wakeUp();
  }

  /** [from, to) of every nonce searched whose shares were all delivered: merged, in order. */
  get ranges() {
    return this.searchedRanges.list.map(([from, to]) => [from, to]);
  }

  summary(how) {
    return { id: this.id, scanned: this.scanned, rejected: this.rejected, ranges: this.ranges,
      unsearched: this.unsearched || [],
      exhausted: Boolean(how.exhausted), superseded: Boolean(how.superseded), aborted: Boolean(how.aborted),
      closed: Boolean(how.closed) };
  }

  // The job has ended on the devices: the shares queued are the last, and
  // what was handed out and not searched is known.
  finish(result) {
    if (this.summarized) return;
    this.summarized = true;
    this.ended = true;
    this.settled.resolve(this.summary(this.left ? { ...result, aborted: true } : result));
    this.wakeUp();
  }

  abort(err) {
    if (this.ended) return;
    this.fail(err);
    this.stop();
  }

  fail(err) {
    if (this.summarized) return;
    this.summarized = true;
    if (!this.left) this.failure = err;
    this.ended = true;
    this.settled.reject(err);
    this.wakeUp();
  }

  wakeUp() {
    if (this.waiting) this.waiting();
    this.waiting = null;
  }

  async next() {
    for (;;) {
      if (this.queue.length) return { value: this.queue.shift(), done: false };
      if (this.ended) {
        if (this.failure) {
          const err = this.failure;
          this.failure = null;
          throw err;
        }
        return { value: undefined, done: true };
      }
      await new Promise((resolve) => { this.waiting = resolve; });
    }
  }

  // Leaving a for await loop early stops the job: nothing more is handed
  // out, and `done` gives the summary once the devices have let go of it.
  async return() {
    // Shares not taken yet are dropped with the loop that left.
    this.queue = [];
    if (!this.ended) {
      this.ended = true;
      this.left = true;
      this.stop();
    }
    this.failure = null;
    this.wakeUp(); // a next() already waiting ends too
    return { value: undefined, done: true };
  }

  [Symbol.asyncIterator]() {
    return this;
  }
}

// How often a mining job's progress is told, and how far back rates look.
const PROGRESS_MS = 250;
const RATE_WINDOW_MS = 5000;
// A device's share of a job at a time: about this long of its scans, and at
// least one scan per lane.
const GRANT_MS = 250;
// Restarts wait 1 s, doubling with every recent failure up to a minute.
const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 60000;
// A device process that has said nothing for this long is hung, whatever its scans.
const SILENT_MS = 30000;
// How often the temperature limit is checked.
const HEALTH_MS = 2000;
// How long a device process has to answer a request for its figures.
const ASK_MS = 2000;
// How long close() waits for a device process before ending it.
const CLOSE_KILL_MS = 8000;

const blankHealth = (why) => ({ temperature: null, power: null, fan: null, fanUnit: null, coreClock: null,
  memoryClock: null, why });

// The error a device process that never got ready gives openRig.
function openError(refusal, failure) {
  const r = refusal;
  if (r && r.status === EXIT.USAGE) return new RangeError(`openRig: ${r.option}: ${r.problem || r.error}`);
  if (r && r.status === EXIT.NO_DEVICE) return codedError(`openRig: ${r.error}`, CODES.NO_DEVICE, { missing: r.missing });
  return failure;
}

function failureOf(ended, said) {
  const how = ended.signal ? `signal ${ended.signal}` : `status ${ended.code}`;
  // A signal came from outside: what the modules printed last says nothing about it.
  const message = said || (ended.signal ? null : lastWords(ended)) || `the device process ended with ${how}`;
  return codedError(message, CODES.DEVICE_FAILURE, { status: ended.code, signal: ended.signal,
    stderr: ended.stderr });
}

/**
 * One device and its device process, restarted after a failure. Its figures
 * run on across restarts.
 */
class Unit {
  constructor(id) {
    this.id = id;
    this.backend = id.split(':')[0];
    this.state = 'starting';
    this.proc = null;
    this.info = null;
    this.ready = false;
    this.refusal = null;
    this.killedFor = null;
    this.failures = [];
    this.timer = null;
    this.requests = new Map();
    this.lastHeard = 0;
    this.hot = false;
    Object.assign(this, { scanned: 0, shares: 0, rejected: 0, restarts: 0, hangs: 0, throttles: 0 });
    this.history = []; // [time, nonces] of the ranges heard within the rate window
    this.readyAt = 0;
  }

  get live() {
    return this.ready && this.proc !== null;
  }

  send(message) {
    if (this.proc) this.proc.send(message);
  }

  counted(nonces, now = performance.now()) {
    this.scanned += nonces;
    this.history.push([now, nonces]);
  }

  // Nonces per second over the rate window, or over the time since its
  // process got ready when that is shorter (at least a second).
  rate(now = performance.now()) {
    while (this.history.length && this.history[0][0] < now - RATE_WINDOW_MS) this.history.shift();
    const since = Math.max(now - RATE_WINDOW_MS, this.readyAt);
    const nonces = this.history.reduce((sum, [t, n]) => sum + (t >= since ? n : 0), 0);
    return nonces / (Math.max(now - since, 1000) / 1000);
  }

  // Nonces for one grant: GRANT_MS of its rate, whole scans, one per lane at least.
  grantSize() {
    const span = this.info.noncesPerScan;
    const lanes = span * this.info.slots;
    const wanted = Math.ceil((this.rate() * GRANT_MS) / 1000 / span) * span;
    return Math.max(lanes, wanted);
  }
}

/**
 * A set of devices ready for jobs. Created by openRig(); see index.d.ts for
 * its methods and events.
 */
class Rig extends EventEmitter {
  constructor() {
    super();
    this.devices = [];
    this.units = [];
    this.closed = false;
    this.closing = null;
    this.jobs = new Map(); // job id -> Job, until it has settled and no device holds it
    this.nextId = 1;
    this.current = null; // the latest job
    this.warned = false;
    this.timers = [];
  }

  // Names the devices, starts a process for each; resolves once every one
  // is ready or has failed to start (at least one ready).
  async open(checked) {
    // Every device process, restarts too, runs in the environment the rig was opened in.
    Object.assign(this, { options: checked, onLog: checked.onLog, env: { ...process.env } });
    if (checked.metrics) {
      this.server = await serveMetrics({ ...checked.metrics, read: () => this.stats() });
    }
    let ids;
    try {
      ids = await this.listDevices(checked);
      this.units = ids.map((id) => new Unit(id));
      await Promise.all(this.units.map((unit) => new Promise((resolve) => {
        unit.opened = resolve;
        this.startUnit(unit);
      })));
      const usage = this.units.find((u) => u.refusal && u.refusal.status === EXIT.USAGE);
      const started = this.units.filter((u) => u.ready);
      if (usage || started.length === 0) {
        const first = usage || this.units[0];
        await this.shutDown();
        throw openError(first.refusal, first.openFailure);
      }
    } catch (err) {
      if (this.server) this.server.close();
      throw err;
    }
    for (const unit of this.units.filter((u) => !u.ready)) {
      unit.state = 'lost';
      this.onLog(`${unit.id} cannot be used: ${unit.openFailure.message}`);
    }
    this.devices = Object.freeze(this.units.filter((u) => u.ready).map((u) => u.info));
    this.timers.push(setInterval(() => this.watch(), 1000));
    if (checked.maxTemperature !== null) this.timers.push(setInterval(() => this.holdTemperature(), HEALTH_MS));
    return this;
  }

  // The ids of the chosen devices, named by a device process that opens the backends.
  listDevices({ worker, onOutput }) {
    return new Promise((resolve, reject) => {
      let chosen = null;
      let refusal = null;
      const proc = startDeviceProcess({ ...worker, list: true }, { onOutput, ownGroup: true, env: this.env,
        onMessage: (m) => {
        if (m.log) this.onLog(m.log);
        else if (m.chosen) chosen = m.chosen;
        else if (m.error) refusal = m;
      } });
      proc.done.then((ended) => {
        if (chosen && ended.code === 0) resolve(chosen);
        else reject(openError(refusal, failureOf(ended, refusal && refusal.error)));
      });
    });
  }

  startUnit(unit) {
    const { worker, onOutput } = this.options;
    const backend = unit.backend;
    unit.refusal = null;
    unit.killedFor = null;
    unit.proc = startDeviceProcess({ ...worker, backend, devices: [unit.id] }, { input: true, ownGroup: true,
      env: this.env, onOutput, onMessage: (m) => this.hear(unit, m) });
    unit.proc.done.then((ended) => this.ended(unit, ended));
  }

  hear(unit, m) {
    unit.lastHeard = performance.now();
    if (m.log) this.onLog(m.log);
    else if (m.ready) this.unitReady(unit, m.ready[0]);
    else if (m.error) unit.refusal = m;
    else if (m.want) this.grant(unit, this.jobs.get(m.want.job));
    else if (m.returned) this.handBack(this.jobs.get(m.returned.job), unit, m.returned.ranges);
    else if (m.range) this.searched(unit, m.range.job, [m.range.range], m.range.found);
    else if (m.ranges) this.searched(unit, m.ranges.job, m.ranges.ranges, []);
    else if (m.found) this.foundOne(unit, m.found);
    else if (m.rejected) this.rejectedOne(unit, m.rejected);
    else if (m.started) {
      const job = this.jobs.get(m.started.job);
      if (job && !job.started.has(unit)) {
        job.started.add(unit);
        if (job.switchMs === undefined && [...job.holders].every((u) => job.started.has(u))) {
          job.switchMs = performance.now() - job.called;
        }
      }
    } else if (m.settled) {
      const job = this.jobs.get(m.settled.job);
      if (job) this.release(job, unit);
    } else if (m.hung) {
      this.hung(unit, `a scan has not come back in ${m.hung.ms} ms (its limit is ${m.hung.limitMs} ms)`);
    } else if (m.reply) {
      const request = unit.requests.get(m.reply);
      unit.requests.delete(m.reply);
      // A device process has one device: its figures are the first.
      if (request) request(Array.isArray(m.value) ? m.value[0] : m.value);
    }
  }

  unitReady(unit, d) {
    unit.readyAt = performance.now();
    unit.info = Object.freeze({ device: d.device, backend: d.backend, index: d.index, name: d.name, key: d.key,
      workSize: d.work, slots: d.slots, gran: d.gran, noncesPerScan: d.noncesPerScan, kernel: d.kernel });
    unit.ready = true;
    if (unit.opened) {
      unit.opened();
      unit.opened = null;
      unit.state = 'mining';
      return;
    }
    unit.restarts++;
    unit.state = unit.hot ? 'throttled' : 'mining';
    if (unit.hot) unit.send({ op: 'pause', paused: true });
    this.emit('device-restarted', { device: unit.id, restarts: unit.restarts });
    const job = this.current;
    if (job && job.stopped === null && !job.settled) this.give(unit, job);
  }

  // --- jobs ----------------------------------------------------------------

  // A new job on every device: supersedes the latest.
  startJob(kind, checked, extra) {
    const id = this.nextId++;
    const start = checked.start || 0;
    const job = { id, kind, every: kind === 'mine', header: Buffer.from(checked.header, 'hex'), hex: checked,
      start, limit: Math.min(start + (checked.maxNonces === null ? Infinity : checked.maxNonces), pow.NONCE_LIMIT),
      next: start, free: new Ranges(), handed: new Ranges(), held: new Map(), searched: new Ranges(),
      holders: new Set(), started: new Set(), starving: new Set(),
      scanned: 0, rejected: 0, perDevice: new Map(), stopped: null, settled: false, called: performance.now(),
      began: Date.now(), switchMs: undefined, ...extra };
    if (this.current && this.current.stopped === null) this.stop(this.current, { superseded: true });
    this.jobs.set(id, job);
    this.current = job;
    job.progress = setInterval(() => this.progress(job), PROGRESS_MS);
    if (job.seconds) job.until = setTimeout(() => this.stop(job, {}), job.seconds * 1000);
    for (const unit of this.units) if (unit.live) this.give(unit, job);
    if (job.limit <= job.start) this.checkDone(job);
    return job;
  }

  give(unit, job) {
    job.holders.add(unit);
    unit.send({ op: 'search', job: job.id, header: job.hex.header, target: job.hex.target, every: job.every });
  }

  // Hands `unit` its next share of `job`: ranges a failed device held first.
  grant(unit, job) {
    if (!job || job.stopped !== null || !unit.live || !job.holders.has(unit)) return;
    // A device at its temperature limit is served once it has cooled.
    if (unit.hot) {
      job.starving.add(unit);
      return;
    }
    let size = unit.grantSize();
    const ranges = job.free.take(size);
    for (const [a, b] of ranges) size -= b - a;
    if (size > 0 && job.next < job.limit) {
      const to = Math.min(job.next + size, job.limit);
      ranges.push([job.next, to]);
      job.handed.add(job.next, to);
      job.next = to;
    }
    if (ranges.length === 0) {
      job.starving.add(unit);
      return;
    }
    job.starving.delete(unit);
    if (!job.held.has(unit)) job.held.set(unit, new Ranges());
    for (const [a, b] of ranges) job.held.get(unit).add(a, b);
    unit.send({ op: 'grant', job: job.id, ranges });
  }

  // Ranges of `job` that `unit` gave back or can no longer search: handed out again.
  handBack(job, unit, ranges) {
    if (!job) return;
    const held = job.held.get(unit);
    for (const [a, b] of ranges) {
      if (held) held.remove(a, b);
      if (job.stopped === null) job.free.add(a, b);
    }
    for (const other of [...job.starving]) this.grant(other, job);
  }

  device(job, unit) {
    if (!job.perDevice.has(unit.id)) job.perDevice.set(unit.id, { scanned: 0, rejected: 0 });
    return job.perDevice.get(unit.id);
  }

  // [a, b) of `job` (if it is still known) searched by `unit`: no longer
  // held by it, and counted (for a search, while it has not settled).
  countSearched(unit, job, a, b) {
    unit.counted(b - a);
    if (!job) return;
    const held = job.held.get(unit);
    if (held) held.remove(a, b);
    if (job.settled && !job.every) return;
    job.searched.add(a, b);
    job.scanned += b - a;
    this.device(job, unit).scanned += b - a;
  }

  searched(unit, id, ranges, found) {
    const job = this.jobs.get(id);
    for (const [a, b] of ranges) this.countSearched(unit, job, a, b);
    unit.shares += found.length;
    if (!job) return;
    if (job.kind === 'mine') {
      const { mining } = job;
      for (const range of ranges) {
        mining.searched(range, found.map((nonce) => ({ job: mining.id, ...winnerOf(mining.header, nonce),
          device: unit.id, range, stale: this.current !== job })));
      }
    }
    this.checkDone(job);
  }

  foundOne(unit, { job: id, nonce, device, range }) {
    unit.shares++;
    const job = this.jobs.get(id);
    if (!job || job !== this.current || job.kind === 'mine') return;
    // A search's winners; those of a superseded search are not the new job's.
    this.emit('found', { device, ...winnerOf(job.header, nonce), range });
    if (!job.settled && job.kind === 'search') {
      // The winner's range counts as searched, as a search settles with it.
      this.countSearched(unit, job, range[0], range[1]);
      job.winner = nonce;
      this.stop(job, {});
    }
  }

  rejectedOne(unit, { job: id, nonce, device, range, handed }) {
    unit.rejected++;
    const job = this.jobs.get(id);
    if (!job) return;
    // A device that reports a nonce that does not win may hide one that does:
    // the range is not counted as searched.
    const held = job.held.get(unit);
    if (held && handed) held.remove(handed[0], handed[1]);
    if (job.every || !job.settled) {
      job.rejected++;
      this.device(job, unit).rejected++;
    }
    if (job.kind === 'mine') job.mining.rejected++;
    if (job.kind === 'mine' || job === this.current) {
      this.emit('rejected', { device, nonce, range, ...(job.kind === 'mine' ? { job: job.mining.id } : {}) });
    }
    this.checkDone(job);
  }

  // A job ends when everything below its bound was handed out and searched.
  checkDone(job) {
    if (job.settled || job.stopped !== null || job.next < job.limit || !job.free.empty) return;
    for (const held of job.held.values()) if (!held.empty) return;
    this.stop(job, {});
  }

  // No more ranges for the job: a search settles now, a mined job once the
  // devices holding it have reported their scans in flight.
  stop(job, how) {
    if (job.stopped !== null) return;
    job.stopped = how;
    clearTimeout(job.until);
    for (const unit of job.holders) unit.send({ op: 'abort', job: job.id });
    job.starving.clear();
    if (!job.every || job.holders.size === 0) this.settle(job);
  }

  // A device is done with a job (it settled there, or its process ended).
  release(job, unit) {
    job.holders.delete(unit);
    job.starving.delete(unit);
    job.held.delete(unit);
    if (job.stopped !== null && job.holders.size === 0) this.settle(job);
    if (job.settled && job.holders.size === 0) this.jobs.delete(job.id);
  }

  // The first nonce not handed out: ranges given back are not.
  endOf(job) {
    return Math.min(job.next, job.free.first);
  }

  progress(job) {
    if (job.settled) return;
    // Every nonce from the job's start below resumeAt is searched.
    const p = { scanned: job.scanned, elapsedMs: Date.now() - job.began, end: this.endOf(job),
      resumeAt: job.searched.reach(job.start),
      devices: this.devices.map((d) => ({ device: d.device, scanned: this.device(job, { id: d.device }).scanned,
        rate: this.unitOf(d.device).rate() })) };
    this.emit('progress', p);
    if (job.onProgress) job.onProgress(p);
  }

  unitOf(id) {
    return this.units.find((u) => u.id === id);
  }

  settle(job) {
    if (job.settled) return;
    job.settled = true;
    clearInterval(job.progress);
    clearTimeout(job.until);
    if (job.holders.size === 0) this.jobs.delete(job.id);
    const { superseded = false, aborted = false, closed = false, failed = null } = job.stopped || {};
    const end = this.endOf(job);
    const exhausted = job.winner === undefined && end >= pow.NONCE_LIMIT && !superseded && !aborted && !closed;
    if (job.kind === 'mine') {
      // What was handed out and not searched: what devices held when the job
      // ended, and nonces a device reported as winners that did not win.
      const unsearched = new Ranges();
      for (const [a, b] of job.handed.list) unsearched.add(a, b);
      for (const [a, b] of job.mining.ranges) unsearched.remove(a, b);
      job.mining.unsearched = unsearched.list;
      if (failed) job.mining.fail(failed);
      else job.mining.finish({ exhausted, superseded, aborted, closed });
      return;
    }
    if (aborted) return; // already rejected, when its signal fired
    if (failed) {
      job.reject(failed);
      return;
    }
    if (closed) {
      job.reject(codedError(`${job.kind === 'bench' ? 'rig.bench' : 'rig.search'}: the rig was closed before ` +
        `the ${job.kind === 'bench' ? 'bench' : 'search'} ended`, CODES.CLOSED));
      return;
    }
    const winner = job.winner === undefined ? { nonce: null, header: null, hashTop64: null } :
      winnerOf(job.header, job.winner);
    job.resolve({
      ...winner,
      scanned: job.scanned, rejected: job.rejected, elapsedMs: Date.now() - job.began, end,
      exhausted, superseded,
      switchMs: job.switchMs === undefined ? null : job.switchMs,
      devices: this.devices.map((d) => ({ device: d.device, ...this.device(job, { id: d.device }) })),
    });
  }

  // --- failures ------------------------------------------------------------

  hung(unit, why) {
    if (!unit.proc || unit.killedFor) return;
    unit.hangs++;
    unit.killedFor = `hung: ${why}`;
    this.emit('device-hung', { device: unit.id, message: why });
    unit.proc.child.kill('SIGKILL');
  }

  // Every second: a device process that has gone silent is hung too.
  watch() {
    if (this.options.hangSeconds === false) return;
    const silent = Math.max(SILENT_MS, typeof this.options.hangSeconds === 'number' ? this.options.hangSeconds * 2000 : 0);
    const now = performance.now();
    for (const unit of this.units) {
      if (unit.live && !unit.killedFor && now - unit.lastHeard > silent) {
        this.hung(unit, `its device process has said nothing for ${Math.round((now - unit.lastHeard) / 1000)} s`);
      }
    }
  }

  ended(unit, ended) {
    unit.proc = null;
    unit.ready = false;
    for (const answer of unit.requests.values()) answer(null);
    unit.requests.clear();
    for (const job of [...this.jobs.values()]) {
      const held = job.held.get(unit);
      if (held) this.handBack(job, unit, held.drain());
      this.release(job, unit);
    }
    if (unit.opened) {
      // It never got ready.
      unit.openFailure = failureOf(ended, unit.refusal && unit.refusal.error);
      unit.opened();
      unit.opened = null;
      return;
    }
    if (this.closed) {
      if (this.units.every((u) => u.proc === null)) this.emitClose();
      return;
    }
    const err = unit.killedFor ? codedError(`${unit.id}: ${unit.killedFor}`, CODES.DEVICE_FAILURE,
      { status: ended.code, signal: ended.signal, device: unit.id }) :
      Object.assign(failureOf(ended, unit.refusal && unit.refusal.error), { device: unit.id });
    if (!unit.killedFor || !this.options.restart) {
      this.emit('device-failure', { device: unit.id, message: err.message, status: ended.code, signal: ended.signal });
    }
    if (!this.options.restart) {
      this.failAll(err);
      return;
    }
    const now = performance.now();
    const { maxFailures, withinSeconds } = this.options.restart;
    unit.failures = unit.failures.filter((t) => t > now - withinSeconds * 1000);
    unit.failures.push(now);
    if (unit.failures.length >= maxFailures) {
      unit.state = 'lost';
      const reason = `failed ${unit.failures.length} times within ${withinSeconds} s; last: ${err.message}`;
      this.emit('device-lost', { device: unit.id, reason });
      if (this.units.every((u) => u.state === 'lost')) {
        this.failAll(codedError(`every device is lost; ${unit.id} ${reason}`, CODES.DEVICE_FAILURE,
          { device: unit.id }));
      }
      return;
    }
    unit.state = 'restarting';
    const delay = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** (unit.failures.length - 1));
    unit.timer = setTimeout(() => {
      unit.timer = null;
      if (!this.closed) this.startUnit(unit);
    }, delay);
  }

  // Without restarts, a device failure ends the rig: every job and request
  // rejects, the other devices' processes are closed.
  failAll(err) {
    this.failed = true;
    this.closed = true;
    this.stopTimers();
    for (const job of [...this.jobs.values()]) {
      if (!job.settled) {
        job.stopped = { failed: err };
        this.settle(job);
      }
    }
    this.jobs.clear();
    for (const unit of this.units) {
      clearTimeout(unit.timer);
      unit.send({ op: 'close' });
    }
    if (this.units.every((u) => u.proc === null)) this.emitClose();
  }

  emitClose() {
    if (this.closeEmitted) return;
    this.closeEmitted = true;
    if (this.server) this.server.close();
    this.emit('close');
  }

  stopTimers() {
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
  }

  // --- temperature ---------------------------------------------------------

  async holdTemperature() {
    const { maxTemperature: max, hysteresis } = this.options;
    for (const unit of this.units.filter((u) => u.live)) {
      const h = await this.ask(unit, 'health');
      if (!h || h.temperature === null || this.closed) continue;
      if (!unit.hot && h.temperature >= max) {
        unit.hot = true;
        unit.throttles++;
        unit.state = 'throttled';
        unit.send({ op: 'pause', paused: true });
        // What it held goes to the other devices.
        if (this.current && this.current.holders.has(unit)) unit.send({ op: 'takeBack', job: this.current.id });
        this.emit('throttled', { device: unit.id, temperature: h.temperature, limit: max });
      } else if (unit.hot && h.temperature <= max - hysteresis) {
        unit.hot = false;
        unit.state = 'mining';
        unit.send({ op: 'pause', paused: false });
        if (this.current && this.current.starving.has(unit)) this.grant(unit, this.current);
        this.emit('resumed', { device: unit.id, temperature: h.temperature });
      }
    }
  }

  // --- figures ---------------------------------------------------------------

  // A device process's answer, or null when it has gone or has not answered
  // within ASK_MS: a process stuck in a driver call holds up no scrape.
  ask(unit, op) {
    if (!unit.live) return Promise.resolve(null);
    const id = this.nextId++;
    return new Promise((resolve) => {
      const late = setTimeout(() => {
        unit.requests.delete(id);
        resolve(null);
      }, ASK_MS);
      unit.requests.set(id, (value) => {
        clearTimeout(late);
        resolve(value);
      });
      unit.send({ op, request: id });
    });
  }

  // A device's figures, or nulls that say why there are none.
  async figuresOf(unit) {
    const figures = await this.ask(unit, 'health');
    if (figures) return figures;
    return blankHealth(unit.live ? `its device process did not answer within ${ASK_MS} ms` : `the device is ${unit.state}`);
  }

  refuseClosed(where) {
    return Promise.reject(codedError(`${where}: the rig is closed`, CODES.CLOSED));
  }

  /** Nonces per second of each device over the last few seconds. */
  async rates() {
    if (this.closed) return this.refuseClosed('rig.rates');
    return this.devices.map((d) => ({ device: d.device, rate: this.unitOf(d.device).rate() }));
  }

  /** Temperature, power, fan and clocks of each device (null where unknown), and its state. */
  async health() {
    if (this.closed) return this.refuseClosed('rig.health');
    return Promise.all(this.devices.map(async (d) => {
      const unit = this.unitOf(d.device);
      return { device: d.device, ...(await this.figuresOf(unit)), state: unit.state };
    }));
  }

  // Every device's figures, as /stats gives them.
  async stats() {
    const devices = await Promise.all(this.units.map(async (unit) => {
      const figures = this.closed ? blankHealth('the rig is closed') : await this.figuresOf(unit);
      return { device: unit.id, backend: unit.backend, name: unit.info ? unit.info.name : null,
        key: unit.info ? unit.info.key : null, state: unit.state, scanned: unit.scanned,
        noncesPerSecond: unit.rate(), shares: unit.shares, rejected: unit.rejected, restarts: unit.restarts,
        hangs: unit.hangs, throttles: unit.throttles, health: figures };
    }));
    return { devices };
  }

  /** The Prometheus text exposition of every device's figures. */
  async metrics() {
    return renderMetrics((await this.stats()).devices);
  }

  // --- jobs from the script --------------------------------------------------

  // Says once per rig that a target lets half of all hashes win.
  checkTarget(target) {
    if (this.warned || pow.targetTop64(target) < HALF) return;
    this.warned = true;
    this.onLog('the target\'s bytes 24-31, read little-endian, are 2^63 or more: half of all hashes win. ' +
      'Targets are little-endian (byte 31 most significant); a big-endian target must be reversed.');
  }

  /** A new job: supersedes the running search. See index.d.ts. */
  search(job) {
    if (this.closed) return this.refuseClosed('rig.search');
    let checked;
    try {
      checked = checkedJob(job);
    } catch (err) {
      return Promise.reject(err);
    }
    this.checkTarget(job.target);
    const { signal, onProgress } = job;
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject, onProgress };
      if (signal) {
        let running = null;
        const onAbort = () => {
          if (!running || running.settled) return;
          reject(abortError(signal));
          this.stop(running, { aborted: true });
        };
        signal.addEventListener('abort', onAbort, { once: true });
        const settleWith = (f) => (v) => { signal.removeEventListener('abort', onAbort); f(v); };
        entry.resolve = settleWith(resolve);
        entry.reject = settleWith(reject);
        running = this.startJob('search', checked, entry);
      } else {
        this.startJob('search', checked, entry);
      }
    });
  }

  /** A new job mined to its end: an async iterable of its shares. See index.d.ts. */
  mine(job) {
    const checked = checkedJob(job, 'rig.mine', MINE_OPTIONS);
    if (this.closed) throw codedError('rig.mine: the rig is closed', CODES.CLOSED);
    const { signal, onProgress } = job;
    let running = null;
    const mining = new Mining(job.id === undefined ? this.nextId : job.id, Buffer.from(checked.header, 'hex'),
      () => { if (running) this.stop(running, { aborted: true }); });
    if (signal && signal.aborted) {
      mining.abort(abortError(signal));
      return mining;
    }
    this.checkTarget(job.target);
    if (signal) {
      const onAbort = () => mining.abort(abortError(signal));
      signal.addEventListener('abort', onAbort, { once: true });
      mining.done.finally(() => signal.removeEventListener('abort', onAbort)).catch(() => {});
    }
    running = this.startJob('mine', checked, { mining, onProgress });
    return mining;
  }

  // Keeps every lane on the built-in job, which no nonce wins, for `seconds`:
  // what the command's bench measures.
  bench(seconds) {
    if (this.closed) return this.refuseClosed('rig.bench');
    if (typeof seconds !== 'number' || !(seconds > 0) || !Number.isFinite(seconds)) {
      return Promise.reject(new RangeError(`rig.bench: seconds must be a number above 0, not ${seconds}`));
    }
    return new Promise((resolve, reject) => {
      this.startJob('bench', { header: pow.SELFTEST.header, target: '00'.repeat(32), start: 0, maxNonces: null },
        { resolve, reject, seconds });
    });
  }

  /** Lets the scans in flight finish and ends the device processes; the same promise every time. */
  close() {
    if (this.closing) return this.closing;
    if (this.failed) {
      this.closing = this.closeEmitted ? Promise.resolve() : new Promise((resolve) => this.once('close', resolve));
      return this.closing;
    }
    this.closed = true;
    this.closing = this.shutDown().then(() => this.emitClose());
    return this.closing;
  }

  async [Symbol.asyncDispose]() {
    await this.close();
  }

  // Closes every job and every device process (ending those that do not end in time).
  shutDown() {
    this.closed = true;
    this.stopTimers();
    for (const job of [...this.jobs.values()]) if (job.stopped === null) this.stop(job, { closed: true });
    const running = this.units.filter((u) => {
      clearTimeout(u.timer);
      return u.proc !== null;
    });
    return Promise.all(running.map((unit) => {
      const { proc } = unit;
      proc.send({ op: 'close' });
      const kill = setTimeout(() => proc.child.kill('SIGKILL'), CLOSE_KILL_MS);
      return proc.done.then(() => clearTimeout(kill));
    })).then(() => {
      for (const job of [...this.jobs.values()]) if (!job.settled) this.settle(job);
    });
  }
}

/** Opens the chosen devices, each in a device process of its own. See index.d.ts. */
async function openRig(options = {}) {
  const checked = rigOptions(options);
  return new Rig().open(checked);
}

module.exports = { openRig, CODES, Mining };
