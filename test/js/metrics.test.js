'use strict';
// The rig's figures for a fleet: the Prometheus exposition text, checked
// against the format's rules, by promtool, and by a Prometheus server that
// scrapes it; and the HTTP server that serves it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn, spawnSync } = require('child_process');
const { renderMetrics, serveMetrics } = require('../../lib/metrics');

const DEVICES = [
  { device: 'cuda:0', backend: 'cuda', name: 'NVIDIA GeForce RTX 3080', key: 'NVIDIA_GeForce_RTX_3080_',
    scanned: 123456789012, noncesPerSecond: 2.5e9, shares: 17, rejected: 0, restarts: 1, hangs: 1, throttles: 0,
    state: 'mining', health: { temperature: 61, power: 187.7, fan: 45, fanUnit: '%' } },
  // A name that needs escaping, a fan in RPM, and no temperature or power.
  { device: 'opencl:0', backend: 'opencl', name: 'odd "card" \\ with\na newline', key: 'gfx1030-16gb-40-2600',
    scanned: 0, noncesPerSecond: 0, shares: 0, rejected: 2, restarts: 0, hangs: 0, throttles: 3,
    state: 'throttled', health: { temperature: null, power: null, fan: 1200, fanUnit: 'rpm' } },
];

function samples(text) {
  return text.split('\n').filter((l) => l && !l.startsWith('#')).map((l) => {
    const m = /^([a-z_]+)\{(.*)\} (\S+)$/.exec(l);
    assert.ok(m, `not a sample line: ${l}`);
    return { name: m[1], labels: m[2], value: m[3] };
  });
}

test('the exposition text: one HELP and TYPE per family, escaped labels, figures a device lacks left out', () => {
  const text = renderMetrics(DEVICES);
  assert.ok(text.endsWith('\n'));
  const seen = new Map();
  let current = null;
  for (const line of text.split('\n').filter(Boolean)) {
    const meta = /^# (HELP|TYPE) (\S+) (.*)$/.exec(line);
    if (meta) {
      const entry = seen.get(meta[2]) || {};
      assert.ok(!entry[meta[1]], `a second ${meta[1]} for ${meta[2]}`);
      seen.set(meta[2], { ...entry, [meta[1]]: meta[3] });
      current = meta[2];
      continue;
    }
    assert.strictEqual(line.slice(0, line.indexOf('{')), current, `${line} outside its family`);
  }
  for (const [name, { TYPE }] of seen) {
    assert.strictEqual(TYPE === 'counter', name.endsWith('_total'), name);
  }
  const got = samples(text);
  const value = (name, device) => {
    const s = got.filter((x) => x.name === name && x.labels.startsWith(`device="${device}"`));
    return s.length ? s.map((x) => x.value) : null;
  };
  const table = [
    ['noncesieve_nonces_scanned_total', 'cuda:0', ['123456789012']],
    ['noncesieve_nonces_per_second', 'cuda:0', ['2500000000']],
    ['noncesieve_shares_total', 'cuda:0', ['17']],
    ['noncesieve_rejected_nonces_total', 'opencl:0', ['2']],
    ['noncesieve_restarts_total', 'cuda:0', ['1']],
    ['noncesieve_hangs_total', 'cuda:0', ['1']],
    ['noncesieve_throttles_total', 'opencl:0', ['3']],
    ['noncesieve_temperature_celsius', 'cuda:0', ['61']],
    ['noncesieve_temperature_celsius', 'opencl:0', null],
    ['noncesieve_power_watts', 'cuda:0', ['187.7']],
    ['noncesieve_power_watts', 'opencl:0', null],
    ['noncesieve_fan_speed_percent', 'cuda:0', ['45']],
    ['noncesieve_fan_speed_percent', 'opencl:0', null],
    ['noncesieve_fan_speed_rpm', 'opencl:0', ['1200']],
    ['noncesieve_fan_speed_rpm', 'cuda:0', null],
  ];
  for (const [name, device, expected] of table) assert.deepStrictEqual(value(name, device), expected, `${name} ${device}`);
  // One state is 1, the others 0.
  const states = got.filter((x) => x.name === 'noncesieve_device_state' && x.labels.startsWith('device="opencl:0"'));
  assert.deepStrictEqual(states.filter((x) => x.value === '1').map((x) => x.labels), ['device="opencl:0",state="throttled"']);
  assert.ok(states.length > 2);
  assert.ok(text.includes('name="odd \\"card\\" \\\\ with\\na newline"'), text);
  assert.strictEqual(renderMetrics([]), '');
});

function get(port, route, method = 'GET') {
  return new Promise((resolve, reject) => {
    http.request({ host: '127.0.0.1', port, path: route, method }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    }).on('error', reject).end();
  });
}

test('the server: /metrics and /stats on 127.0.0.1, a clear error for a port in use, the rig unharmed by bad requests', async (t) => {
  let failing = false;
  const read = async () => {
    if (failing) throw new Error('the rig is closed');
    return { devices: DEVICES };
  };
  const server = await serveMetrics({ port: 0, read });
  t.after(() => server.close());
  const { address, port } = server.address();
  assert.strictEqual(address, '127.0.0.1');
  const metrics = await get(port, '/metrics');
  assert.deepStrictEqual([metrics.status, metrics.type], [200, 'text/plain; version=0.0.4; charset=utf-8']);
  assert.strictEqual(metrics.body, renderMetrics(DEVICES));
  const stats = await get(port, '/stats');
  assert.strictEqual(stats.status, 200);
  assert.deepStrictEqual(JSON.parse(stats.body), { devices: DEVICES });
  assert.strictEqual((await get(port, '/metrics?x=1')).status, 200);
  assert.strictEqual((await get(port, '/other')).status, 404);
  assert.strictEqual((await get(port, '/metrics', 'POST')).status, 405);
  failing = true;
  const broken = await get(port, '/metrics');
  assert.strictEqual(broken.status, 503);
  assert.match(broken.body, /the rig is closed/);
  await assert.rejects(serveMetrics({ port, read }),
    { code: 'EADDRINUSE', message: `metrics: cannot serve on 127.0.0.1:${port}: the port is in use` });
});

// Prometheus and promtool from Debian's package, fetched into the cache.
let tools = null;
let noTools = false;
try {
  tools = require('../../scripts/prometheus').prometheusTools();
} catch (err) {
  noTools = `Prometheus cannot be had here: ${err.message}`;
  console.log(`# skipping the Prometheus tests: ${noTools}`);
}

test('promtool accepts the exposition text', { skip: noTools }, () => {
  const r = spawnSync(tools.promtool, ['check', 'metrics'], { input: renderMetrics(DEVICES), encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

const freePort = () => new Promise((resolve) => {
  const s = http.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// A Prometheus server on loopback scraping `port`; resolves to the first
// answer to `promql` that passes `check`; the test fails without one within a minute.
async function scrapedBy(t, port, promql, { check = () => true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-prometheus-'));
  const webPort = await freePort();
  const config = path.join(dir, 'prometheus.yml');
  fs.writeFileSync(config, `global:
  scrape_interval: 1s
scrape_configs:
  - job_name: noncesieve
    static_configs:
      - targets: ['127.0.0.1:${port}']
`);
  const prometheus = spawn(tools.prometheus, [`--config.file=${config}`, `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${webPort}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  prometheus.stderr.on('data', (c) => { log += c; });
  t.after(() => {
    prometheus.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && prometheus.exitCode === null) {
    try {
      const r = await get(webPort, `/api/v1/query?query=${encodeURIComponent(promql)}`);
      const result = r.status === 200 ? JSON.parse(r.body).data.result : [];
      if (result.length && check(result[0])) return result[0];
    } catch (_) { /* not listening yet */ }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  assert.fail(`Prometheus gave no answer to ${promql} within a minute:\n${log.slice(-2000)}`);
}

test('a Prometheus server scrapes a rig mining on PoCL and answers a query for its figures', { skip: noTools, timeout: 120000 }, async (t) => {
  const { POCL_ENV, withEnv } = require('./helpers');
  const { openRig } = require('../../lib/index');
  const rig = await withEnv(POCL_ENV, () => openRig({ backend: 'opencl', workSize: 1024, onLog: () => {},
    metrics: { port: 0 } }));
  t.after(() => rig.close());
  const mining = rig.mine({ header: Buffer.alloc(286, 3), target: Buffer.alloc(32) });
  t.after(() => mining.return());
  const answer = await scrapedBy(t, rig.server.address().port, 'noncesieve_nonces_scanned_total{device="opencl:0"}',
    { check: (r) => Number(r.value[1]) > 0 });
  assert.strictEqual(answer.metric.job, 'noncesieve');
  const state = await scrapedBy(t, rig.server.address().port, 'noncesieve_device_state{state="mining"} == 1');
  assert.strictEqual(state.metric.device, 'opencl:0');
  // promtool accepts the rig's own text.
  const r = spawnSync(tools.promtool, ['check', 'metrics'], { input: await rig.metrics(), encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('a Prometheus server on loopback scrapes the figures exactly as served', { skip: noTools, timeout: 120000 }, async (t) => {
  const server = await serveMetrics({ port: 0, read: async () => ({ devices: DEVICES }) });
  t.after(() => server.close());
  const answer = await scrapedBy(t, server.address().port, 'noncesieve_shares_total{device="cuda:0"}');
  assert.strictEqual(answer.metric.job, 'noncesieve');
  assert.strictEqual(answer.value[1], '17');
});
