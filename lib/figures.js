'use strict';
// Figures as the command prints them: each in the unit that keeps it readable
// (512 nonces, 65.5 k, 74.3 M, 1.20 G; 850 ms, 2.5 s), so that a short run
// does not print "0.0 M nonces in 0.0 s".

const PREFIXES = [[1e9, 'G'], [1e6, 'M'], [1e3, 'k']];

// Three significant figures at most, with a k, M or G prefix from 1000 up.
function scaled(n) {
  for (const [size, prefix] of PREFIXES) {
    if (Math.abs(n) >= size * 0.9995) {
      const v = n / size;
      return `${v.toFixed(v >= 100 ? 0 : v >= 10 ? 1 : 2)} ${prefix}`;
    }
  }
  return String(Number.isInteger(n) ? n : Number(n.toFixed(n >= 10 ? 1 : 2)));
}

// "74.3 M nonces", "512 nonces", "1 nonce".
const nonces = (n) => (n === 1 ? '1 nonce' : `${scaled(n)} nonces`);
// "29.3 M/s", "65.5 k/s", "512/s" (nonces per second).
const rate = (perSecond) => `${scaled(perSecond)}/s`;
// "1.1 ms", "850 ms" below a second, "2.5 s" up to a minute, "12 min 5 s" after.
function duration(ms) {
  if (ms < 9.95) return `${ms.toFixed(1)} ms`;
  if (ms < 999.5) return `${Math.round(ms)} ms`;
  if (ms < 59950) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}
// "6.21 M nonces/J".
const perJoule = (n) => `${scaled(n)} nonces/J`;

module.exports = { nonces, rate, duration, perJoule };
