/// <reference types="node" />
// Types of require('noncesieve'): both modules, loaded on first read, and the
// host-side checks of what they report (Node's own BLAKE2s-256).
import * as clsieveModule from './clsieve';
import * as nvsieveModule from './nvsieve';
import { EventEmitter } from 'events';

/**
 * require('noncesieve/clsieve'); its addon loads on the first read of
 * `GpuContextWrapper`, which throws an Error saying what to install when the
 * addon is missing or cannot be loaded.
 */
export declare const clsieve: typeof clsieveModule;

/** require('noncesieve/nvsieve'), loaded on first read; needs no GPU. */
export declare const nvsieve: typeof nvsieveModule;

/** Bytes of a block header: 286. */
export declare const HEADER_BYTES: 286;
/** Bytes of a target: 32. */
export declare const TARGET_BYTES: 32;
/** What a scan reports when its range holds no winner: 2^53 - 1. */
export declare const NOT_FOUND: 9007199254740991;
/**
 * 2^48: nonces are 48 bits (header bytes 280-285), so every nonce is below
 * this, and no scan may run past it.
 */
export declare const NONCE_LIMIT: 281474976710656;

/** Work sizes each backend accepts are positive multiples of these: CUDA 512, OpenCL 256. */
export declare const WORK_SIZE_STEP: Readonly<{ cuda: 512; opencl: 256 }>;

/**
 * A scan covers, from its start nonce, the work size times the device's
 * granularity (get_gran) on clsieve, and floor(work size / 512) x 512 on
 * nvsieve (whole blocks of 512 threads, one nonce each). Advance every scan's
 * start by this, and no nonce is skipped or searched twice. A CUDA device
 * whose granularity is 0 (no image in this build) covers none.
 * @param gran what get_gran reports for the device.
 * @throws {TypeError} backend not 'cuda' or 'opencl'.
 * @throws {RangeError} workSize or gran not a whole number >= 0.
 */
export declare function noncesPerScan(backend: 'cuda' | 'opencl', workSize: number, gran: number): number;

/** The built-in self-test job of both modules (frozen). */
export declare const SELFTEST: Readonly<{
  /** The 286-byte header, as hex. */
  header: string;
  /** The 32-byte target, as hex. */
  target: string;
  /** Where the OpenCL self-test scans from. */
  startNonce: number;
}>;

/**
 * A copy of the header's first 286 bytes as the kernel hashes it for
 * `nonce`: bits 0-31 replace bytes 280-283 (little-endian), bits 32-47 are
 * ORed into bytes 284-285 (what the header holds there stays). Returns a Buffer.
 * @param nonce a whole number from 0 to 2^48 - 1, as a Number or a bigint.
 * @throws {TypeError} header not an ArrayBufferView, or nonce neither a
 *   Number nor a bigint.
 * @throws {RangeError} header under 286 bytes, or nonce negative, not a whole
 *   number, or not below 2^48.
 */
export declare function headerWithNonce(header: ArrayBufferView,
  nonce: number | bigint): Buffer;

/**
 * Bytes 24-31, read little-endian, of the BLAKE2s-256 hash of
 * `headerWithNonce(header, nonce)`: the part compared with the target.
 * @throws {TypeError} header not an ArrayBufferView.
 * @throws {RangeError} as `headerWithNonce`.
 */
export declare function hashTop64(header: ArrayBufferView, nonce: number | bigint): bigint;

/**
 * Bytes 24-31 of the target, read little-endian.
 * @throws {TypeError} target not an ArrayBufferView.
 * @throws {RangeError} target under 32 bytes.
 */
export declare function targetTop64(target: ArrayBufferView): bigint;

/**
 * True when `nonce` really wins the job: `hashTop64(header, nonce)` is
 * strictly below `targetTop64(target)`. Check every nonce a module reports
 * with it before using it. A hash equal to the target does not win.
 * @throws {TypeError} header or target not an ArrayBufferView.
 * @throws {RangeError} header under 286 bytes, target under 32, or nonce as
 *   `headerWithNonce` refuses it.
 */
export declare function verifyNonce(header: ArrayBufferView, target: ArrayBufferView,
  nonce: number | bigint): boolean;

// ---------------------------------------------------------------------------
// openRig(): the mining loop in one object.

export interface RigOptions {
  /**
   * 'auto' (default): every usable GPU of both backends, CUDA GPUs through
   * nvsieve and AMD OpenCL GPUs through clsieve (never one GPU twice); when
   * neither has one, every OpenCL device. OpenCL discovery keeps to AMD's
   * platforms unless CLSIEVE_PLATFORM_VENDOR and CLSIEVE_DEVICE_TYPE ask for
   * others (a CPU device is used only when asked for).
   */
  backend?: 'auto' | 'cuda' | 'opencl';
  /** Device ids as the command takes them ('opencl:0', 'cuda:1', '0' or 0); default every usable device. */
  devices?: ReadonlyArray<string | number>;
  /** Scans in flight per device, 1 to 64 (default 2). */
  slots?: number;
  /**
   * Work size of every scan: 'auto' (default), the choice `noncesieve bench
   * --sweep` cached for the device and slot count, or a short sweep the first
   * time; or a positive multiple of WORK_SIZE_STEP[backend].
   */
  workSize?: 'auto' | number;
  /**
   * nvsieve's search kernel: 'auto' (default) is NVSIEVE_KERNEL when set,
   * else the faster one on this device as `bench --sweep` measured it, else
   * 'default'. One kernel for all CUDA devices of a rig.
   */
  kernel?: 'auto' | 'default' | 'balanced';
  /** The device process's notes ("Skipping cuda:1 ..."); default: standard error. */
  onLog?: (line: string) => void;
  /** Each line of the modules' own output (device summaries); default: dropped. */
  onOutput?: (line: string) => void;
  /**
   * A device whose process fails or hangs is restarted after 1 s, doubling
   * with each recent failure up to 60 s; one that fails maxFailures times
   * (default 5) within withinSeconds (default 600) is left out (`device-lost`).
   * false: a device failure ends the rig, as a script that handles failures
   * itself wants (`device-failure`, every job rejects, `close`).
   */
  restart?: boolean | { maxFailures?: number; withinSeconds?: number };
  /**
   * The watchdog: a scan out longer than this many seconds marks its device
   * hung (`device-hung`; its process is ended and restarted). 'auto'
   * (default): ten times the device's median scan time, at least 5 s, and a
   * minute until its first scan is back. false: no watchdog.
   */
  hangSeconds?: 'auto' | number | false;
  /** °C: a device at or above it takes no new scans (`throttled`) until it is `hysteresis` below (`resumed`). */
  maxTemperature?: number;
  /** °C below maxTemperature at which a throttled device mines again (default 5). */
  hysteresis?: number;
  /** Serves /metrics (Prometheus text) and /stats (JSON) on host (default 127.0.0.1) and port (0: any free one). */
  metrics?: { port: number; host?: string };
}

export interface RigDevice {
  /** The id ('cuda:0', 'opencl:1'), as the command and the events name it. */
  readonly device: string;
  readonly backend: 'cuda' | 'opencl';
  readonly index: number;
  /** As the module reports it: the CUDA driver's name for the GPU, or the OpenCL platform's (CL_DEVICE_NAME). */
  readonly name: string;
  /** get_key of the module: what the sweep's cache is kept under. */
  readonly key: string;
  readonly workSize: number;
  readonly slots: number;
  readonly gran: number;
  /** Nonces one scan covers (noncesPerScan). */
  readonly noncesPerScan: number;
  /**
   * What the device runs: nvsieve's kernel ('default' or 'balanced'), or
   * clsieve's program ('image': a prebuilt image, two nonces a work item; 'source').
   */
  readonly kernel: 'default' | 'balanced' | 'image' | 'source';
}

export interface SearchOptions {
  /** Exactly 286 bytes. */
  header: ArrayBufferView;
  /** Exactly 32 bytes, little-endian. */
  target: ArrayBufferView;
  /** First nonce, a whole number below 2^48 (default 0). */
  start?: number;
  /**
   * Search only [start, start + maxNonces) (a positive whole number; default
   * up to 2^48): nothing outside it is reported, and a last scan that would
   * pass it is placed inside it, overlapping the one before.
   */
  maxNonces?: number;
  /** Aborting it rejects the search with an AbortError. */
  signal?: AbortSignal;
  /** About four times a second while the search runs. */
  onProgress?: (progress: RigProgress) => void;
}

export interface SearchResult {
  /**
   * A winner verified on the host with Node's BLAKE2s, or null: the nonce
   * whose six bytes, written little-endian at header bytes 280-285, give
   * `header` (bits that the job's header sets in bytes 284-285 are set in it).
   */
  nonce: number | null;
  /** The job's header as the kernel hashed it for the winner, or null. */
  header: Buffer | null;
  /** Hash bytes 24-31 of the winner (hashTop64), or null. */
  hashTop64: bigint | null;
  /** Nonces whose scans came back before the search settled (inside the bound, each once). */
  scanned: number;
  /** Reported nonces that did not verify (each was a `rejected` event). */
  rejected: number;
  elapsedMs: number;
  /** The first nonce not handed out: [start, end) was given to the devices. */
  end: number;
  /** No winner below 2^48, where the 48-bit nonce field ends. */
  exhausted: boolean;
  /** A newer search() took over; nonce is null. */
  superseded: boolean;
  /** Ms from the call until every lane had a scan of this job in flight (null if it never did). */
  switchMs: number | null;
  devices: Array<{ device: string; scanned: number; rejected: number }>;
}

export interface RigProgress {
  scanned: number;
  elapsedMs: number;
  /** The first nonce not handed out. */
  end: number;
  /**
   * Where the job can be taken up again without losing a nonce: every nonce
   * from its start below this one has been searched (the scans in flight, and
   * a range a device reported a wrong nonce for, are not).
   */
  resumeAt: number;
  devices: Array<{ device: string; scanned: number; rate: number }>;
}

export interface RigHealth {
  device: string;
  /** °C (NVIDIA: the GPU sensor; AMD: edge). */
  temperature: number | null;
  /** W, one decimal. */
  power: number | null;
  /** In `fanUnit`: '%' (NVML, or AMD's pwm1), 'rpm' (AMD's tachometer). */
  fan: number | null;
  fanUnit: '%' | 'rpm' | null;
  /** MHz. */
  coreClock: number | null;
  memoryClock: number | null;
  /** Why figures are null that the device might report (NVML or hwmon failed); null otherwise. */
  why: string | null;
  /** What the rig does with the device now. */
  state: 'starting' | 'mining' | 'throttled' | 'restarting' | 'lost';
}

/** A search's winner, as `found` events give it: nonce and header as in SearchResult; range is the one handed out. */
export interface RigFound { device: string; nonce: number; header: Buffer; hashTop64: bigint; range: [number, number] }

export interface MineOptions extends SearchOptions {
  /** What the shares of this job are tagged with (`Share.job`), e.g. the pool's job id; default a number of the rig's. */
  id?: unknown;
}

/** A verified winner of a job mined with `rig.mine()`. */
export interface Share {
  /** The job it wins: MineOptions.id. */
  job: unknown;
  /** Its six bytes, written little-endian at header bytes 280-285, give `header`. */
  nonce: number;
  /** The job's header as the kernel hashed it for this share. */
  header: Buffer;
  /** Hash bytes 24-31 (little-endian): below the target's. */
  hashTop64: bigint;
  /** The device whose scan found it. */
  device: string;
  /** [from, to): the range handed out that holds it. */
  range: [number, number];
  /** A newer job had started when it came (its scan was in flight then); the pool may still take it. */
  stale: boolean;
}

export interface MineSummary {
  id: unknown;
  /** Nonces searched: the sum of `ranges`. */
  scanned: number;
  /** Reported nonces that did not verify (each a `rejected` event). */
  rejected: number;
  /** As Mining.ranges when the job ended. */
  ranges: Array<[number, number]>;
  /**
   * Nonces handed out to a device and not searched when the job ended (what
   * devices held at a switch, ranges of nonces a device reported that did
   * not win); with `ranges` they cover every nonce handed out.
   */
  unsearched: Array<[number, number]>;
  /** Every nonce up to the bound (maxNonces or 2^48) was searched. */
  exhausted: boolean;
  /** A newer job (mine, search or bench) ended it. */
  superseded: boolean;
  /** Its loop was left early (break, return()). */
  aborted: boolean;
  /** close() ended it. */
  closed: boolean;
}

/**
 * A job mined to its end: an async iterable of its shares. It goes on until a
 * newer job (mine(), search(), bench()), the signal, close() or the bound
 * ends the job; the shares of the scans in flight then are still delivered
 * (tagged with this job, `stale` when a newer one had started), and then the
 * loop ends. When the signal aborts, the shares already queued are delivered
 * and the loop throws an AbortError; nothing is delivered after. A device
 * failure makes the loop throw the rig's Error (code
 * 'NONCESIEVE_DEVICE_FAILURE') once the queued shares are taken.
 */
export interface Mining extends AsyncIterableIterator<Share> {
  readonly id: unknown;
  /**
   * [from, to) of the nonces searched for this job, merged, in order: every
   * winner in them has been queued for the loop, once. Nonces handed out but
   * not in them (scans in flight at an abort) were not searched for the job.
   */
  readonly ranges: Array<[number, number]>;
  /** Nonces searched so far: the sum of `ranges`. */
  readonly scanned: number;
  /**
   * Resolves once the loop has ended (after return(), once the devices have
   * let go of the job, so that `unsearched` is complete); rejects as the
   * loop does (AbortError, device failure).
   */
  readonly done: Promise<MineSummary>;
  /** Stops the job (nothing more is handed out); shares not taken yet are dropped. */
  return(): Promise<IteratorResult<Share, undefined>>;
}
export interface RigRejected { device: string; nonce: number; range: [number, number]; job?: unknown }
export interface RigDeviceFailure { device: string; message: string; status: number | null; signal: string | null }

/**
 * An EventEmitter over devices that each run in a child process of their
 * own. A search's results are heard while it is the latest job: a winner of a
 * superseded search never reaches its successor. A job mined with mine() is
 * heard to its end. Methods of a closed rig (and, with `restart: false`, of
 * one whose device failed) reject with an Error whose code is
 * 'NONCESIEVE_RIG_CLOSED'.
 */
export interface Rig extends Omit<EventEmitter, 'on' | 'once' | 'off'> {
  readonly devices: ReadonlyArray<RigDevice>;
  /**
   * A new job for one winner (solo mining): supersedes the running job (a
   * search resolves with superseded: true); every lane's next scan is on this
   * job. Resolves at the first verified winner, at maxNonces, or at 2^48.
   * The scans still in flight then finish: a winner they find is a `found`
   * event while no newer job has started, and is dropped after. To have
   * every winner of a job, mine it with mine().
   * @throws (rejects) {TypeError} an option of the wrong type, or an unknown one.
   * @throws (rejects) {RangeError} header not 286 bytes, target not 32, start
   *   negative, fractional or at or past 2^48, maxNonces not a positive whole number.
   * @throws (rejects) AbortError when `signal` aborts; an Error with code
   *   'NONCESIEVE_DEVICE_FAILURE' and the device's message when the device process ends.
   */
  search(job: SearchOptions): Promise<SearchResult>;
  /**
   * A new job mined to its end (pool mining): supersedes the running job and
   * returns at once an async iterable of its shares, every verified winner
   * of every range handed out for it, each once. Options as search(), and `id`.
   * @throws {TypeError} an option of the wrong type, or an unknown one.
   * @throws {RangeError} as search() rejects them; both before anything starts.
   * @throws an Error with code 'NONCESIEVE_RIG_CLOSED' when the rig is closed.
   */
  mine(job: MineOptions): Mining;
  /** Nonces per second of each device over the last five seconds. */
  rates(): Promise<Array<{ device: string; rate: number }>>;
  /** Temperature, power, fan and clocks of each device; null where unknown; and its state. */
  health(): Promise<RigHealth[]>;
  /** Every device's figures in the Prometheus text exposition format (what `metrics` serves at /metrics). */
  metrics(): Promise<string>;
  /**
   * Lets the scans in flight finish and ends the device processes; a running
   * search rejects. Until then the device processes keep the script alive.
   * A second call gives the same promise.
   */
  close(): Promise<void>;
  /** close(), for `await using rig = await openRig()`. */
  [Symbol.asyncDispose](): Promise<void>;
  /** Keeps every lane busy on a job no nonce wins for `seconds` (what `noncesieve bench` measures). */
  bench(seconds: number): Promise<SearchResult>;

  on(event: 'progress', listener: (progress: RigProgress) => void): this;
  on(event: 'found', listener: (found: RigFound) => void): this;
  /** A nonce a device reported that did not verify: never a result or a share. `job` is a mined job's id. */
  on(event: 'rejected', listener: (rejected: RigRejected) => void): this;
  on(event: 'device-failure', listener: (failure: RigDeviceFailure) => void): this;
  /** A scan did not come back within the watchdog's limit: the device's process is ended and restarted. */
  on(event: 'device-hung', listener: (hung: { device: string; message: string }) => void): this;
  on(event: 'device-restarted', listener: (restarted: { device: string; restarts: number }) => void): this;
  /** The device failed too often and is left out; the others mine on. */
  on(event: 'device-lost', listener: (lost: { device: string; reason: string }) => void): this;
  on(event: 'throttled', listener: (e: { device: string; temperature: number; limit: number }) => void): this;
  on(event: 'resumed', listener: (e: { device: string; temperature: number }) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'progress', listener: (progress: RigProgress) => void): this;
  once(event: 'found', listener: (found: RigFound) => void): this;
  once(event: 'rejected', listener: (rejected: RigRejected) => void): this;
  once(event: 'device-failure', listener: (failure: RigDeviceFailure) => void): this;
  once(event: 'close', listener: () => void): this;
  once(event: 'device-hung' | 'device-restarted' | 'device-lost' | 'throttled' | 'resumed',
    listener: (e: any) => void): this;
  off(event: 'progress' | 'found' | 'rejected' | 'device-failure' | 'device-hung' | 'device-restarted' |
    'device-lost' | 'throttled' | 'resumed' | 'close', listener: (...args: any[]) => void): this;
}

/**
 * Opens each chosen device in a device process of its own, so that a GPU
 * failure or hang stops only that device (restarted, see `restart`), never
 * the other devices or the script.
 * @throws (rejects) {TypeError} an option of the wrong type, or an unknown one.
 * @throws (rejects) {RangeError} an unknown backend or kernel, slots outside 1
 *   to 64, a work size the backend refuses, a device id that names no usable device.
 * @throws (rejects) an Error with code 'NONCESIEVE_NO_DEVICE' when no device is found.
 */
export declare function openRig(options?: RigOptions): Promise<Rig>;
