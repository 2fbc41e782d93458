'use strict';
// The rig's figures for a fleet: the Prometheus text exposition format
// (version 0.0.4), and a small HTTP server that serves it at /metrics and the
// same figures as JSON at /stats. Written to the format's published rules:
// one HELP and TYPE line per family, counters ending in _total, label values
// with \, " and newline escaped, every line ending in a newline. A figure a
// device does not report is left out, not given as 0.
const http = require('http');

// The states a device can be in; `noncesieve_device_state` gives 1 for the
// device's own and 0 for the others, so that a query can count them.
const STATES = ['starting', 'mining', 'throttled', 'restarting', 'lost'];

// [name, type, help, the figure of a device or undefined when it has none]
const FAMILIES = [
  ['noncesieve_nonces_scanned_total', 'counter', 'Nonces searched by the device.', (d) => d.scanned],
  ['noncesieve_nonces_per_second', 'gauge', 'Nonces searched per second, over the last few seconds.',
    (d) => d.noncesPerSecond],
  ['noncesieve_shares_total', 'counter', 'Winning nonces found by the device and verified on the host.',
    (d) => d.shares],
  ['noncesieve_rejected_nonces_total', 'counter', 'Nonces the device reported that failed the host check.',
    (d) => d.rejected],
  ['noncesieve_restarts_total', 'counter', 'Times the device process was restarted.', (d) => d.restarts],
  ['noncesieve_hangs_total', 'counter', 'Scans that did not come back in time (the device was restarted).',
    (d) => d.hangs],
  ['noncesieve_throttles_total', 'counter', 'Times the device stopped taking scans at its temperature limit.',
    (d) => d.throttles],
  ['noncesieve_temperature_celsius', 'gauge', 'GPU temperature.', (d) => d.health && d.health.temperature],
  ['noncesieve_power_watts', 'gauge', 'GPU power draw.', (d) => d.health && d.health.power],
  ['noncesieve_fan_speed_percent', 'gauge', 'Fan speed, where the GPU reports it in percent.',
    (d) => d.health && d.health.fanUnit !== 'rpm' ? d.health.fan : undefined],
  ['noncesieve_fan_speed_rpm', 'gauge', 'Fan speed, where the GPU reports it in revolutions per minute.',
    (d) => d.health && d.health.fanUnit === 'rpm' ? d.health.fan : undefined],
];

const escapeLabel = (v) => String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n');
const labels = (pairs) => `{${Object.entries(pairs).map(([k, v]) => `${k}="${escapeLabel(v)}"`).join(',')}}`;
const number = (v) => (Number.isFinite(v) ? String(v) : v > 0 ? '+Inf' : v < 0 ? '-Inf' : 'NaN');

/**
 * The exposition text of `devices`: [{ device, backend, name, key, scanned,
 * noncesPerSecond, shares, rejected, restarts, hangs, throttles, state,
 * health: { temperature, power, fan, fanUnit } }]; a figure that is null or
 * absent is left out.
 */
function renderMetrics(devices) {
  const lines = [];
  const family = (name, type, help, samples) => {
    if (samples.length === 0) return;
    lines.push(`# HELP ${name} ${help}`, `# TYPE ${name} ${type}`, ...samples);
  };
  family('noncesieve_device_info', 'gauge', 'The devices of the rig: backend, name and key (always 1).',
    devices.map((d) => `noncesieve_device_info${labels({ device: d.device, backend: d.backend,
      name: d.name ?? '', key: d.key ?? '' })} 1`));
  for (const [name, type, help, figure] of FAMILIES) {
    family(name, type, help, devices.flatMap((d) => {
      const v = figure(d);
      return v === undefined || v === null ? [] : [`${name}${labels({ device: d.device })} ${number(v)}`];
    }));
  }
  family('noncesieve_device_state', 'gauge', `The device's state (1 for the state it is in): ${STATES.join(', ')}.`,
    devices.filter((d) => STATES.includes(d.state)).flatMap((d) =>
      STATES.map((s) => `noncesieve_device_state${labels({ device: d.device, state: s })} ${s === d.state ? 1 : 0}`)));
  return lines.length ? `${lines.join('\n')}\n` : '';
}

/**
 * Serves `read()` (a promise of { devices, ... }) over HTTP: /metrics as the
 * exposition text, /stats as JSON. Resolves to the listening http.Server
 * once it listens; rejects, saying why, when it cannot (a port in use).
 * `host` is 127.0.0.1 unless told otherwise, so nothing outside the machine
 * reads the rig unless asked to.
 */
function serveMetrics({ port, host = '127.0.0.1', read }) {
  const server = http.createServer(async (req, res) => {
    const route = req.method === 'GET' || req.method === 'HEAD' ? new URL(req.url, 'http://x').pathname : null;
    if (route !== '/metrics' && route !== '/stats') {
      res.writeHead(route === null ? 405 : 404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(route === null ? 'GET /metrics or /stats\n' : 'not found: /metrics or /stats\n');
      return;
    }
    let body;
    try {
      const stats = await read();
      body = route === '/metrics' ? renderMetrics(stats.devices) : `${JSON.stringify(stats)}\n`;
    } catch (err) {
      res.writeHead(503, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(`the rig's figures cannot be read: ${err.message}\n`);
      return;
    }
    res.writeHead(200, { 'Content-Type': route === '/metrics' ? 'text/plain; version=0.0.4; charset=utf-8'
      : 'application/json; charset=utf-8' });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    const refused = (err) => {
      const why = err.code === 'EADDRINUSE' ? 'the port is in use' : err.code === 'EACCES' ? 'permission denied' : err.message;
      reject(Object.assign(new Error(`metrics: cannot serve on ${host}:${port}: ${why}`), { code: err.code }));
    };
    server.once('error', refused);
    server.listen(port, host, () => {
      server.off('error', refused);
      // A fault of one connection is that connection's: the rig mines on.
      server.on('error', () => {});
      resolve(server);
    });
  });
}

module.exports = { renderMetrics, serveMetrics };
