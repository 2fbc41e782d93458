'use strict';
// A set of nonces as sorted, disjoint [from, to) ranges: what a device
// holds of a job, and what a failed device held, to be handed out again.

class Ranges {
  constructor() {
    this.list = [];
  }

  get empty() {
    return this.list.length === 0;
  }

  // The lowest nonce in the set, or Infinity.
  get first() {
    return this.list.length ? this.list[0][0] : Infinity;
  }

  add(from, to) {
    if (to <= from) return;
    const kept = [];
    for (const [a, b] of this.list) {
      if (b < from || a > to) kept.push([a, b]);
      else [from, to] = [Math.min(a, from), Math.max(b, to)];
    }
    kept.push([from, to]);
    this.list = kept.sort((x, y) => x[0] - y[0]);
  }

  remove(from, to) {
    if (to <= from) return;
    this.list = this.list.flatMap(([a, b]) => {
      if (b <= from || a >= to) return [[a, b]];
      return [[a, from], [to, b]].filter(([p, q]) => q > p);
    });
  }

  // The end of the run of nonces in the set that holds `from`; `from` itself
  // when the set does not hold it.
  reach(from) {
    const run = this.list.find(([a, b]) => a <= from && from < b);
    return run ? run[1] : from;
  }

  // Takes up to `count` nonces from the lowest: [[from, to], ...].
  take(count) {
    const out = [];
    while (count > 0 && this.list.length) {
      const [a, b] = this.list[0];
      const to = Math.min(b, a + count);
      out.push([a, to]);
      count -= to - a;
      if (to === b) this.list.shift();
      else this.list[0] = [to, b];
    }
    return out;
  }

  // Empties the set, returning what it held.
  drain() {
    const all = this.list;
    this.list = [];
    return all;
  }
}

module.exports = { Ranges };
