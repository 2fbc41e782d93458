'use strict';
// The rig's record of a job's nonces: what is free to hand out again, what a
// device holds, what has been searched. A range dropped or counted twice
// here is a range never searched, or a --start that skips nonces.
const test = require('node:test');
const assert = require('node:assert');
const { Ranges } = require('../../lib/ranges');

const of = (...ranges) => {
  const set = new Ranges();
  for (const [a, b] of ranges) set.add(a, b);
  return set;
};

test('add merges what overlaps or touches; remove cuts; empty ranges change nothing', () => {
  const cases = [
    { add: [[10, 20], [30, 40]], remove: [], list: [[10, 20], [30, 40]] },
    { add: [[30, 40], [10, 20], [20, 30]], remove: [], list: [[10, 40]] },
    { add: [[10, 20], [15, 25], [5, 12]], remove: [], list: [[5, 25]] },
    { add: [[10, 20], [20, 20], [25, 25]], remove: [], list: [[10, 20]] },
    { add: [[0, 100]], remove: [[40, 60]], list: [[0, 40], [60, 100]] },
    { add: [[0, 100]], remove: [[0, 100]], list: [] },
    { add: [[0, 10], [20, 30]], remove: [[5, 25]], list: [[0, 5], [25, 30]] },
    { add: [[0, 10]], remove: [[10, 20], [3, 3]], list: [[0, 10]] },
  ];
  for (const c of cases) {
    const set = of(...c.add);
    for (const [a, b] of c.remove) set.remove(a, b);
    assert.deepStrictEqual(set.list, c.list, JSON.stringify(c));
    assert.strictEqual(set.empty, c.list.length === 0);
    assert.strictEqual(set.first, c.list.length ? c.list[0][0] : Infinity);
  }
});

test('take hands out the lowest nonces first, across ranges, and keeps the rest', () => {
  const set = of([100, 150], [200, 300]);
  assert.deepStrictEqual(set.take(30), [[100, 130]]);
  assert.deepStrictEqual(set.take(40), [[130, 150], [200, 220]]);
  assert.deepStrictEqual(set.list, [[220, 300]]);
  assert.deepStrictEqual(set.take(1000), [[220, 300]]);
  assert.deepStrictEqual(set.take(10), []);
  set.add(5, 6);
  assert.deepStrictEqual(set.drain(), [[5, 6]]);
  assert.ok(set.empty);
});

test('reach: where the searched run from a start ends, whatever order ranges come back in', () => {
  // Scans of 100 nonces from 1000, back out of order; 1400 is never
  // searched (its scan reported a nonce that does not win).
  const searched = new Ranges();
  const steps = [
    [[1100, 1200], 1000],
    [[1000, 1100], 1200],
    [[1200, 1300], 1300],
    [[1500, 1600], 1300],
    [[1300, 1400], 1400],
    [[1600, 1700], 1400],
  ];
  assert.strictEqual(searched.reach(1000), 1000);
  for (const [[a, b], resume] of steps) {
    searched.add(a, b);
    assert.strictEqual(searched.reach(1000), resume, `after [${a}, ${b})`);
  }
  assert.strictEqual(searched.reach(1500), 1700);
  assert.strictEqual(searched.reach(1699), 1700);
  assert.strictEqual(searched.reach(1700), 1700);
});
