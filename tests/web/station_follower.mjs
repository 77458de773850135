// How a page follows a run's lines (runFollower in the station view's
// script), run in Node against the page's own script: a line next in order
// is applied at once; a gap makes one read of the run, and the lines heard
// while it is out are applied after it, so that the run is read again only
// when a line is still missing or the run ended meanwhile.
//
//   node station_follower.mjs PATH/station.js
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import assert from 'node:assert/strict';

const script = readFileSync(process.argv[2], 'utf8');

// The page's script in a context of its own. Its reads go to `reads`, where
// each case answers them; its timers fire at once (the order of events is
// what is looked at here, not their delays).
function load() {
  const reads = [];
  const context = {
    window: {},
    document: { body: { dataset: {} }, querySelector: () => null, querySelectorAll: () => [] },
    location: { pathname: '/' },
    console: { error: () => {}, log: () => {} },
    setTimeout: (fn) => setImmediate(fn),
    clearTimeout: () => {},
    setInterval: () => 0,
    fetch: (url) => new Promise((resolve) => reads.push({ url, resolve })),
  };
  vm.createContext(context);
  vm.runInContext(script, context);
  return { follower: context.window.stationView.runFollower, reads };
}

const settle = () => new Promise((r) => setTimeout(r, 5));
const line = (run_id, seq) => ({ run_id, seq });
const run = (run_id, n) => ({ run_id, lines: Array.from({ length: n }, (_, i) => ({ raw: 'line ' + i })) });
function answer(read, status, body) {
  read.resolve({ ok: status === 200, status, json: async () => body });
}

// Each case: what arrives (lines, ends, starts and the answers to reads, in
// order), then the reads made, the lines applied in order and the line the
// view is at.
const cases = [
  {
    name: 'lines in order: applied, no read',
    steps: [['line', 0], ['line', 1], ['line', 2]],
    reads: 0, applied: [0, 1, 2], seq: 2,
  },
  {
    name: 'a gap: one read; the lines heard meanwhile are applied after it',
    steps: [['line', 0], ['line', 3], ['line', 4], ['line', 5], ['line', 6], ['answer', 4]],
    reads: 1, applied: [0, 4, 5, 6], seq: 6,
  },
  {
    name: 'a read older than the lines held: read again, once',
    steps: [['line', 5], ['line', 6], ['line', 7], ['answer', 3], ['answer', 8]],
    reads: 2, applied: [], seq: 7,
  },
  {
    name: 'the run ended during the read: read again after it',
    steps: [['line', 2], ['end'], ['line', 3], ['answer', 4], ['answer', 4]],
    reads: 2, applied: [], seq: 3,
  },
  {
    name: 'a read answered 503: tried again',
    steps: [['line', 1], ['busy'], ['line', 2], ['answer', 2]],
    reads: 2, applied: [2], seq: 2,
  },
  {
    name: 'another run starts during a read: the old read changes nothing',
    steps: [['line', 4], ['start', 'r2'], ['answer', 9], ['line', 0, 'r2'], ['line', 1, 'r2']],
    reads: 1, applied: [0, 1], seq: 1,
  },
];

for (const c of cases) {
  const { follower, reads } = load();
  const applied = [];
  const shown = [];
  const f = follower({ show: (r) => shown.push(r.run_id), line: (ev) => applied.push(ev.seq) });
  f.started('r1');
  let answered = 0;
  for (const [what, arg, id] of c.steps) {
    if (what === 'line') f.line(line(id || 'r1', arg));
    else if (what === 'end') f.read('r1', 0, true);
    else if (what === 'start') f.started(arg);
    await settle();
    if (what === 'answer' || what === 'busy') {
      assert.ok(reads.length > answered, c.name + ': no read to answer');
      if (what === 'answer') answer(reads[answered++], 200, run('r1', arg));
      else answer(reads[answered++], 503, { error: 'busy' });
      await settle();
    }
  }
  await settle();
  assert.equal(reads.length, c.reads, c.name + ': reads made');
  for (const r of reads) assert.equal(r.url, '/api/runs/r1', c.name + ': the run read');
  assert.deepEqual(applied, c.applied, c.name + ': lines applied in order');
  assert.equal(f.seq, c.seq, c.name + ': the line the view is at');
  console.log('ok - ' + c.name);
}
