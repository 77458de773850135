// The station view's pages in headless Chromium against a real `serve`
// over a database filled by station_seed: what a page shows must be true,
// or the page must say it does not know.
//
//   node station_pages.mjs CASE BENCH_CHECK_HOST STATION_SEED [PG_THROWAWAY]
//
// CASE is one of
//   narrow      the line, unit, run and screen pages at 390 px wide, over
//               stored hostile names: no sideways scroll, every value shown
//               as text, names isolated for direction, the verdict the
//               largest text
//   screen      the station screen at 1920x1080 and 1280x800: the verdict's
//               letters at least a fifth of the screen's height, serial
//               number, running step, age; Start by Enter and by Space
//   reconnect   `serve` stopped with pages open and a run ending while it is
//               down: "reconnecting", then live again with the run's end
//   refusals    the stream refused (503) twice, then data requests answered
//               "database unavailable": the page comes back, and says so
//   stale       `serve` frozen: "stale" after 20 s of silence, live again
//               once it speaks
//   newline     the unit page of a serial number with a line break
//   startfail   Start on a Golden unit's port that does not exist: the
//               screen and the card say why
//   database    the line's PostgreSQL server stopped under `serve` and
//               started again: "database unavailable", then the data again
//
// Prints "ok NAME" or "FAIL NAME: what was seen" for every check, and exits
// 1 when one failed. Every wait is bounded; serve, the database and the
// browser are ended on every way out.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startChromium } from './chromium.mjs';

const [kase, binArg, seedArg, pgArg] = process.argv.slice(2);
const [bin, seedBin, pgScript] = [binArg, seedArg, pgArg].map((p) => (p ? resolve(p) : p));
const CASES = ['narrow', 'screen', 'reconnect', 'refusals', 'stale', 'newline', 'startfail', 'database'];
if (!CASES.includes(kase) || !bin || !seedBin || (kase === 'database' && !pgScript)) {
  console.log('usage: node station_pages.mjs ' + CASES.join('|') + ' BENCH_CHECK_HOST STATION_SEED [PG_THROWAWAY]');
  process.exit(64);
}
const WHOLE_TEST_MS = 100000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(name, ok, seen) {
  if (ok) console.log(`ok ${name}`);
  else {
    ++failures;
    console.log(`FAIL ${name}: ${typeof seen === 'string' ? seen : JSON.stringify(seen)}`.slice(0, 4000));
  }
  return ok;
}

// ---- what is stored ----
const now = Date.now();
let idCount = 0;
const uuid = () => `00000000-0000-4000-8000-${String(++idCount).padStart(12, '0')}`;
const LONG_STATION = 'W'.repeat(1024);
const LONG_SERIAL = 'S'.repeat(1024);
const RTL = '\u202E';
const HOSTILE_STEP = '<i>CANa</i>' + RTL + 'x';
// Serial numbers and station names as `import` takes them.
const HOSTILE = [
  { serial: '<script>window.__pwned=1</script>', station: '<script>window.__pwned=2</script>' },
  { serial: '"><img src=x onerror="window.__pwned=3">', station: '\'"><img src=x onerror=window.__pwned=4>' },
  { serial: 'RTL' + RTL + 'evil-1', station: 'st' + RTL + 'abc' },
  { serial: LONG_SERIAL, station: LONG_STATION },
];
const NEWLINE_SERIAL = 'LINE\nBREAK';

function endedRun(station, serial, verdict, minutesAgo, extra) {
  const start = now - minutesAgo * 60000;
  return {
    run_id: uuid(), station, serial_number: serial, start_ms: start, end_ms: start + 50000, status: 'complete',
    steps: [['SuperB', 'pass'], verdict === 'pass' ? ['FTDIA', 'pass'] : [HOSTILE_STEP, 'fail']],
    lines: [[0.5, '$SLV:Send test data to SuperB'], [2.0, '$SLV:SuperB test pass.']], ...extra,
  };
}
// A run in progress: SuperB passed, FTDIA running.
function openRun(station, serial) {
  return {
    run_id: uuid(), station, serial_number: serial, start_ms: now - 5000,
    lines: [[0.5, '$SLV:Send test data to SuperB'], [1.0, '$SLV:SuperB test pass.'], [1.5, '$SLV:Send test data to FTDIA']],
  };
}
function seed(db, runs) {
  const r = spawnSync(seedBin, [db], { input: runs.map((x) => JSON.stringify(x)).join('\n') + '\n', timeout: 30000, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`station_seed: status ${r.status}: ${r.stderr}`);
}

// ---- serve ----
const serves = new Set();
// In the test's folder: a run started from a page keeps its log there.
async function startServe(db, port) {
  const p = spawn(bin, ['--db', db, '--station', 'st1', 'serve', '--listen', `127.0.0.1:${port}`, '--allow-start',
    '--port', '/nonexistent/ttyS9'], { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
  serves.add(p);
  let out = '', err = '';
  p.on('error', (e) => { err += String(e); });
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { err += d; });
  const end = Date.now() + 30000;
  while (!/serving http:\/\/127\.0\.0\.1:(\d+)\//.test(out)) {
    if (p.exitCode !== null || Date.now() > end) throw new Error(`serve did not start: ${out} ${err}`);
    await sleep(50);
  }
  const bound = Number(/serving http:\/\/127\.0\.0\.1:(\d+)\//.exec(out)[1]);
  return { proc: p, port: bound, base: `http://127.0.0.1:${bound}` };
}
async function stopServe(s) {
  if (s.proc.exitCode !== null || s.proc.signalCode !== null) return;
  s.proc.kill('SIGCONT');
  s.proc.kill('SIGTERM');
  for (let i = 0; i < 100 && s.proc.exitCode === null && s.proc.signalCode === null; ++i) await sleep(100);
  if (s.proc.exitCode === null && s.proc.signalCode === null) s.proc.kill('SIGKILL');
  serves.delete(s.proc);
}

// ---- the page ----
async function waitFor(page, what, ms, fn, ...args) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await page.evaluate(fn, ...args).catch((e) => ({ error: String(e) }));
    if (last && last.ok) return last;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms; seen ${JSON.stringify(last).slice(0, 2000)}`);
    await sleep(100);
  }
}
async function open(browser, url, viewport) {
  const page = await browser.newPage();
  page.setDefaultTimeout(30000);
  if (viewport) await page.setViewport(viewport);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e && e.message ? e.message : e)));
  await page.goto(url, { waitUntil: 'load' });
  return page;
}
const liveMark = () => { const l = document.getElementById('live'); return { ok: true, text: l ? l.textContent : null }; };

// What a page shows, judged in the page: sideways scroll, injected markup,
// hostile values as text, isolation of names, the largest text.
function judge(values, names) {
  const de = document.documentElement;
  const text = document.body.textContent;
  const isolating = (e) => {
    for (; e && e !== document.body; e = e.parentElement) {
      const b = getComputedStyle(e).unicodeBidi;
      if (b === 'isolate' || b === 'isolate-override' || b === 'plaintext') return e;
    }
    return null;
  };
  const loose = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.nodeValue.includes('\u202E')) continue;
    const iso = isolating(n.parentElement);
    // The isolated part is the name alone, not what follows it.
    if (!iso || !(values.includes(iso.textContent) || names.includes(iso.textContent))) loose.push(iso ? iso.textContent.slice(0, 80) : n.nodeValue.slice(0, 80));
  }
  const size = (e) => parseFloat(getComputedStyle(e).fontSize);
  let largest = 0, largestWhat = '';
  const verdicts = [...document.querySelectorAll('.verdict')].filter((v) => v.getClientRects().length);
  for (const e of document.querySelectorAll('body *')) {
    if (e.closest('.verdict') || !e.getClientRects().length) continue;
    const own = [...e.childNodes].some((c) => c.nodeType === 3 && c.nodeValue.trim());
    if (own && size(e) > largest) { largest = size(e); largestWhat = e.tagName + '.' + e.className; }
  }
  return {
    ok: true,
    docWidth: Math.max(de.scrollWidth, document.body.scrollWidth),
    viewWidth: window.innerWidth,
    pwned: window.__pwned === undefined ? null : window.__pwned,
    imgs: document.querySelectorAll('img').length,
    foreignScripts: [...document.scripts].filter((s) => !/^\/assets\/[a-z.]+$/.test(s.getAttribute('src') || '')).length,
    missing: values.filter((v) => !text.includes(v)).map((v) => v.slice(0, 60)),
    loose,
    verdictSize: verdicts.length ? Math.min(...verdicts.map(size)) : null,
    // The word on one line: a range over it has one box per line.
    verdictLines: verdicts.map((v) => { const r = document.createRange(); r.selectNodeContents(v); return r.getClientRects().length; }),
    largest, largestWhat,
    wholeOnHover: values.every((v) => v.length < 200 || !text.includes(v) ||
      [...document.querySelectorAll('[title]')].some((e) => e.getAttribute('title') === v)),
  };
}
function judgeAll(name, r, opts = {}) {
  check(`${name}: no sideways scroll (${r.docWidth} of ${r.viewWidth} px)`, r.docWidth <= r.viewWidth, r);
  check(`${name}: nothing injected`, r.pwned === null && r.imgs === 0 && r.foreignScripts === 0, r);
  check(`${name}: every value shown as text`, r.missing.length === 0, r.missing);
  check(`${name}: names isolated for direction`, r.loose.length === 0, r.loose);
  check(`${name}: long names whole on hover`, r.wholeOnHover, r);
  if (opts.verdict) {
    check(`${name}: the verdict is the largest text`, r.verdictSize !== null && r.verdictSize >= r.largest,
      `verdict ${r.verdictSize} px, ${r.largestWhat} ${r.largest} px`);
    check(`${name}: each verdict word on one line`, r.verdictLines.every((n) => n === 1), r.verdictLines);
  }
}
const enc = encodeURIComponent;

// ---- the cases ----
async function narrow(browser, dir) {
  const db = join(dir, 'line.db');
  const runs = HOSTILE.map((h, i) => endedRun(h.station, h.serial, i % 2 ? 'pass' : 'fail', 3 + i));
  const live = openRun('st-live', 'LIVE-1');
  const gone = { ...openRun('st-gone', 'G1'), start_ms: now - 1200000 };
  seed(db, [...runs, live, gone, endedRun('st1', 'U1', 'pass', 2)]);
  const serve = await startServe(db, 0);
  const view = { width: 390, height: 844 };
  const stationNames = HOSTILE.map((h) => h.station);
  const pages = [
    { name: 'line page', url: '/', values: [...stationNames, ...HOSTILE.map((h) => h.serial)], verdict: true,
      ready: (n) => ({ ok: document.querySelectorAll('section.station .run-link:not([hidden])').length >= n }), arg: HOSTILE.length + 3 },
    ...HOSTILE.map((h, i) => ({ name: `unit page ${i}`, url: '/units/' + enc(h.serial), values: [h.serial, h.station, HOSTILE_STEP].filter((v, k) => k < 2 || i % 2 === 0),
      ready: () => ({ ok: document.querySelectorAll('#unit-runs tbody tr').length > 0 }) })),
    ...runs.map((r, i) => ({ name: `run page ${i}`, url: '/runs/' + enc(r.run_id), values: [r.serial_number, r.station], verdict: true,
      ready: () => ({ ok: document.querySelector('.status').textContent !== '' }) })),
    ...HOSTILE.map((h, i) => ({ name: `screen ${i}`, url: '/stations/' + enc(h.station), values: [h.station, h.serial], verdict: true,
      ready: () => ({ ok: document.querySelector('.verdict').dataset.verdict !== 'NONE' }) })),
    ...['st-live', 'st-gone'].map((st) => ({ name: `screen ${st}`, url: '/stations/' + st, values: [st], verdict: true,
      ready: () => ({ ok: document.querySelector('.verdict').dataset.verdict !== 'NONE' }) })),
  ];
  try {
    for (const p of pages) {
      const page = await open(browser, serve.base + p.url, view);
      try {
        await waitFor(page, p.name, 15000, p.ready, p.arg);
        judgeAll(p.name, await page.evaluate(judge, p.values, [HOSTILE_STEP]), p);
        check(`${p.name}: no script error`, page.errors.length === 0, page.errors);
      } finally { await page.close(); }
    }
    // Each verdict says how old it is, on serve's clock.
    const page = await open(browser, serve.base + '/', { width: 1280, height: 800 });
    const ages = await waitFor(page, 'ages', 15000, () => {
      const age = (n) => { const s = document.querySelector(`section.station[data-station="${CSS.escape(n)}"] .age`); return s ? s.textContent : ''; };
      const a = { st1: age('st1'), live: age('st-live'), today: document.querySelector('section.station .today').textContent };
      return { ok: a.st1 !== '' && a.live !== '', ...a };
    });
    check('line page: a verdict\'s age ("1 min ago")', /^[12] min ago$/.test(ages.st1), ages);
    check('line page: a running run\'s age', /^started \d+ s ago$/.test(ages.live), ages);
    await page.goto(serve.base + '/units/U1', { waitUntil: 'load' });
    const row = await waitFor(page, 'the unit page', 15000, () => {
      const td = document.querySelector('#unit-runs tbody td.v-PASS');
      return { ok: !!td, text: td ? td.textContent : null };
    });
    check('unit page: a verdict\'s age', /^PASS \u00b7 [12] min ago$/.test(row.text), row);
    check('line page: today is the UTC day', ages.today.startsWith('today (UTC): '), ages);
    await page.close();
  } finally { await stopServe(serve); }
}

async function screen(browser, dir) {
  const db = join(dir, 'line.db');
  // st-gone: a run of 20 min ago whose program is gone (no heartbeat, older
  // than any run): serve closes it as abandoned when it starts.
  seed(db, [endedRun('st1', 'U1', 'pass', 2), openRun('st-live', 'LIVE-1'), { ...openRun('st-gone', 'G1'), start_ms: now - 1200000 }]);
  const serve = await startServe(db, 0);
  try {
    for (const vp of [{ width: 1920, height: 1080 }, { width: 1280, height: 800 }]) {
      const at = `${vp.width}x${vp.height}`;
      for (const st of ['st1', 'st-live', 'st-gone']) {
        const page = await open(browser, serve.base + '/stations/' + st, vp);
        const s = await waitFor(page, `screen ${st} ${at}`, 15000, () => {
          const q = (sel) => document.querySelector(sel);
          const v = q('.verdict');
          const r = q('.running');
          const rect = v.getBoundingClientRect();
          return {
            ok: v.dataset.verdict !== 'NONE' && q('.age').textContent !== '',
            verdict: v.textContent, font: parseFloat(getComputedStyle(v).fontSize), height: window.innerHeight,
            fits: v.scrollWidth <= v.clientWidth + 1 && rect.right <= window.innerWidth && rect.bottom <= window.innerHeight,
            docWidth: document.documentElement.scrollWidth, docHeight: document.documentElement.scrollHeight,
            serial: q('.serial').textContent, age: q('.age').textContent,
            step: r.hidden ? null : q('.step-name').textContent, start: !!q('#start'), live: q('#live').textContent,
          };
        });
        check(`screen ${st} ${at}: verdict letters at least a fifth of the height (${s.font} px)`, s.font >= s.height / 5, s);
        check(`screen ${st} ${at}: the verdict fits the screen`, s.fits && s.docWidth <= vp.width && s.docHeight <= vp.height, s);
        if (st === 'st1') {
          check(`screen st1 ${at}: PASS, serial number, age, Start`, s.verdict === 'PASS' && s.serial === 'U1' &&
            /^[12] min ago$/.test(s.age) && s.step === null && s.start, s);
        } else if (st === 'st-gone') {
          check(`screen st-gone ${at}: ABANDONED, no step running, the last line's age`, s.verdict === 'ABANDONED' &&
            s.step === null && /^last line (19|20) min ago$/.test(s.age), s);
        } else {
          check(`screen st-live ${at}: RUNNING, its step, its age, no Start`, s.verdict === 'RUNNING' && s.serial === 'LIVE-1' &&
            s.step === 'FTDIA' && /^started \d+ s ago$/.test(s.age) && !s.start, s);
        }
        if (st === 'st1' && vp.width === 1280) await keyboardStart(page);
        check(`screen ${st} ${at}: no script error`, page.errors.length === 0, page.errors);
        await page.close();
      }
    }
  } finally { await stopServe(serve); }
}

// Enter presses Start, and so does Space: each sends one POST with the
// page's start token; a refusal's reason shows on the screen.
async function keyboardStart(page) {
  const posts = [];
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/runs') {
      posts.push(req.headers()['x-start-token'] || '');
      req.respond({ status: 409, contentType: 'application/json',
        body: JSON.stringify({ error: 'a run is in progress', reason: 'a run is in progress on /nonexistent/ttyS9' }) });
    } else req.continue();
  });
  const token = await page.$eval('meta[name="start-token"]', (m) => m.content);
  await page.keyboard.press('Enter');
  const shown = await waitFor(page, 'the refusal after Enter', 5000, () => {
    const e = document.querySelector('.start-error');
    return { ok: e && !e.hidden, text: e ? e.textContent : null };
  }).catch((e) => ({ text: String(e) }));
  await sleep(300);
  check('screen: Enter sends one start with the page\'s token', posts.length === 1 && posts[0] === token && token.length > 0, { posts, token });
  check('screen: a refused start shows its reason', shown.text === 'Start refused: a run is in progress on /nonexistent/ttyS9', shown);
  await sleep(2000);
  await page.keyboard.press('Space');
  const end = Date.now() + 3000;
  while (posts.length < 2 && Date.now() < end) await sleep(50);
  await sleep(300);
  check('screen: Space sends one start', posts.length === 2 && posts[1] === token, { posts });
  await page.setRequestInterception(false);
}

// What each open page shows of the run in progress and the live mark.
function shownRun(id) {
  const live = document.getElementById('live').textContent;
  const page = document.body.dataset.page;
  let root = document;
  if (page === 'line') root = document.querySelector('section.station[data-station="st-live"]');
  if (!root) return { ok: true, live, missing: true };
  const steps = [...root.querySelectorAll('ol.steps li.step')].map((li) => `${li.dataset.step}=${li.dataset.state}`);
  const v = root.querySelector('.verdict');
  const st = root.querySelector('.status');
  const running = root.querySelector('.running');
  return {
    ok: true, page, live, verdict: v ? v.dataset.verdict : null, steps, status: st ? st.textContent : null,
    runningStep: running && !running.hidden ? running.textContent : null,
    link: page === 'line' ? root.querySelector('.run-link').getAttribute('href') : null, id,
  };
}

async function reconnect(browser, dir) {
  const db = join(dir, 'line.db');
  const live = openRun('st-live', 'LIVE-1');
  seed(db, [endedRun('st1', 'U1', 'pass', 2), live]);
  let serve = await startServe(db, 0);
  const port = serve.port;
  const view = { width: 1280, height: 800 };
  const urls = ['/', '/runs/' + live.run_id, '/stations/st-live'];
  const pages = [];
  try {
    for (const u of urls) pages.push(await open(browser, serve.base + u, view));
    for (const p of pages) {
      await waitFor(p, 'live and RUNNING', 15000, (id) => {
        const s = window.__shownRun(id);
        return { ...s, ok: s.live === 'live' && s.verdict === 'RUNNING' };
      }, live.run_id).catch((e) => check(`${new URL(p.url()).pathname}: live and RUNNING before the restart`, false, String(e)));
    }
    await stopServe(serve);
    for (const p of pages) {
      const r = await waitFor(p, 'reconnecting', 8000, () => {
        const t = document.getElementById('live').textContent;
        return { ok: t === 'reconnecting', live: t };
      }).catch((e) => ({ error: String(e) }));
      check(`${new URL(p.url()).pathname}: says "reconnecting" while serve is down`, r.ok, r);
    }
    // The run ends while serve is down: no page hears of it.
    seed(db, [{ ...live, end_ms: Date.now(), status: 'complete', steps: [['SuperB', 'pass'], ['FTDIA', 'fail']] }]);
    await sleep(1500);
    serve = await startServe(db, port);
    for (const p of pages) {
      const r = await waitFor(p, 'the run\'s end', 15000, (id) => {
        const s = window.__shownRun(id);
        return { ...s, ok: s.live === 'live' && s.verdict === 'FAIL' };
      }, live.run_id).catch((e) => ({ error: String(e) }));
      check(`${new URL(p.url()).pathname}: live again, with the run's end missed while away`, r.ok, r);
      if (!r.ok) continue;
      if (r.page !== 'screen')
        check(`${new URL(p.url()).pathname}: the run's steps as stored`, r.steps.join(',') === 'SuperB=PASS,FTDIA=FAIL', r);
      if (r.page === 'run') check(`${new URL(p.url()).pathname}: the run's status`, r.status === 'complete', r);
      if (r.page === 'screen') check(`${new URL(p.url()).pathname}: no step running`, r.runningStep === null, r);
      check(`${new URL(p.url()).pathname}: no script error`, p.errors.length === 0, p.errors);
    }
  } finally {
    for (const p of pages) await p.close().catch(() => {});
    await stopServe(serve);
  }
}

// Refusals by the server, made in the browser: the event stream answered
// 503 (all places taken), then data requests answered 503 "database
// unavailable" while the stream is up.
async function refusals(browser, dir) {
  const db = join(dir, 'line.db');
  seed(db, [endedRun('st1', 'U1', 'pass', 2)]);
  const serve = await startServe(db, 0);
  try {
    let refuseStreams = 2, refuseData = false, streams = 0;
    const refusing = async () => {
      const page = await browser.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e && e.message ? e.message : e)));
      await page.setRequestInterception(true);
      page.on('request', (req) => {
        const path = new URL(req.url()).pathname;
        if (path === '/events') {
          ++streams;
          if (refuseStreams > 0) {
            --refuseStreams;
            return req.respond({ status: 503, headers: { 'Retry-After': '5' }, contentType: 'text/plain', body: 'busy\n' });
          }
        }
        if (refuseData && path.startsWith('/api/'))
          return req.respond({ status: 503, contentType: 'application/json',
            body: JSON.stringify({ error: 'database unavailable', reason: 'no connection to the server' }) });
        return req.continue();
      });
      await page.goto(serve.base + '/', { waitUntil: 'load' });
      return page;
    };
    let page = await refusing();
    const r1 = await waitFor(page, 'live after two refused streams', 12000, () => {
      const v = document.querySelector('section.station[data-station="st1"] .verdict');
      const s = { live: document.getElementById('live').textContent, verdict: v ? v.dataset.verdict : null };
      return { ...s, ok: s.live === 'live' && s.verdict === 'PASS' };
    }).catch((e) => ({ error: String(e) }));
    check('line page: live again after its stream was refused twice (503)', r1.ok && streams >= 3, { ...r1, streams });
    check('line page: no script error', page.errors.length === 0, page.errors);
    await page.close();

    // A page that meets the database away says so.
    refuseData = true;
    page = await refusing();
    const r2 = await waitFor(page, 'database unavailable', 12000, () => {
      const l = document.getElementById('live');
      return { ok: l.textContent === 'database unavailable', live: l.textContent, why: l.title,
        opacity: getComputedStyle(document.querySelector('main')).opacity };
    }).catch((e) => ({ error: String(e) }));
    check('line page: says "database unavailable" when data requests say so, and why, its data faded',
      r2.ok && r2.why === 'no connection to the server' && Number(r2.opacity) < 1, r2);
    refuseData = false;
    const r3 = await waitFor(page, 'live again', 12000, () => {
      const l = document.getElementById('live').textContent;
      return { ok: l === 'live' && getComputedStyle(document.querySelector('main')).opacity === '1' &&
        !!document.querySelector('section.station[data-station="st1"]'), live: l };
    }).catch((e) => ({ error: String(e) }));
    check('line page: live again once data requests answer', r3.ok, r3);
    await page.close();

    // /api/stations as an object with serve's clock and the database's
    // state: ages are worked out on serve's clock (here 10 min ahead of
    // the browser's), and a database said to be away is said on the page.
    let stationsAs = { available: true, ahead: 600000 };
    const shaped = await browser.newPage();
    await shaped.setRequestInterception(true);
    shaped.on('request', async (req) => {
      if (new URL(req.url()).pathname !== '/api/stations') return req.continue();
      try {
        const got = await (await fetch(req.url(), { cache: 'no-store' })).json();
        const list = Array.isArray(got) ? got : got.stations;
        const body = { stations: list, now_ms: Date.now() + stationsAs.ahead,
          database: { available: stationsAs.available, reason: stationsAs.available ? '' : 'the file is gone' } };
        await req.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      } catch (e) { await req.abort().catch(() => {}); }
    });
    await shaped.goto(serve.base + '/', { waitUntil: 'load' });
    const ahead = await waitFor(shaped, 'an age on serve\'s clock', 12000, () => {
      const a = document.querySelector('section.station[data-station="st1"] .age');
      const t = a ? a.textContent : '';
      const live = document.getElementById('live').textContent;
      return { ok: /min ago$/.test(t) && live === 'live', age: t, live };
    }).catch((e) => ({ error: String(e) }));
    check('line page: a verdict\'s age on serve\'s clock, not the browser\'s', ahead.ok && /^1[12] min ago$/.test(ahead.age) &&
      ahead.live === 'live', ahead);
    stationsAs = { available: false, ahead: 0 };
    await shaped.reload({ waitUntil: 'load' });
    const gone = await waitFor(shaped, 'database unavailable', 12000, () => {
      const l = document.getElementById('live');
      return { ok: l.textContent === 'database unavailable', live: l.textContent, why: l.title };
    }).catch((e) => ({ error: String(e) }));
    check('line page: a database said to be away in /api/stations is said on the page', gone.ok && gone.why === 'the file is gone', gone);
    await shaped.close();
  } finally { await stopServe(serve); }
}

async function stale(browser, dir) {
  const db = join(dir, 'line.db');
  seed(db, [endedRun('st1', 'U1', 'pass', 2)]);
  const serve = await startServe(db, 0);
  try {
    const page = await open(browser, serve.base + '/', { width: 1280, height: 800 });
    await waitFor(page, 'live', 15000, () => ({ ok: document.getElementById('live').textContent === 'live' }));
    serve.proc.kill('SIGSTOP');
    const t0 = Date.now();
    const r = await waitFor(page, 'stale', 30000, () => {
      const t = document.getElementById('live').textContent;
      return { ok: t === 'stale', live: t };
    }).catch((e) => ({ error: String(e) }));
    const after = Date.now() - t0;
    check(`line page: "stale" after 20 s of silence (${after} ms)`, r.ok && after >= 9000, r);
    serve.proc.kill('SIGCONT');
    // A run starting is news, whichever else the server sends.
    seed(db, [openRun('st-new', 'N1')]);
    const back = await waitFor(page, 'live', 15000, () => {
      const t = document.getElementById('live').textContent;
      return { ok: t === 'live' && !!document.querySelector('section.station[data-station="st-new"]'), live: t };
    }).catch((e) => ({ error: String(e) }));
    check('line page: live again once the server speaks', back.ok, back);
    await page.close();
  } finally { await stopServe(serve); }
}

async function newline(browser, dir) {
  const db = join(dir, 'line.db');
  const run = endedRun('st1', NEWLINE_SERIAL, 'pass', 2);
  seed(db, [run]);
  const serve = await startServe(db, 0);
  try {
    // A line break cannot be typed into the search box: the unit's page is
    // reached by the link on the run's page.
    const unit = await open(browser, serve.base + '/runs/' + run.run_id, { width: 390, height: 844 });
    await waitFor(unit, 'the run page', 15000, () => ({ ok: !!document.querySelector('.serial a.unit-link') }));
    await Promise.all([unit.waitForNavigation({ waitUntil: 'load' }), unit.click('.serial a.unit-link')]);
    const r = await waitFor(unit, 'the unit page', 15000, () => ({
      ok: document.querySelectorAll('#unit-runs tbody tr').length === 1,
      serial: document.getElementById('unit-serial').textContent,
    })).catch((e) => ({ error: String(e) }));
    check('unit page of a serial number with a line break', r.ok && r.serial === NEWLINE_SERIAL, r);
    await unit.close();
  } finally { await stopServe(serve); }
}

// A start that cannot start (the Golden unit's port does not exist) is
// said on the station's screen and card: refused with its reason, or
// failed just after starting.
async function startfail(browser, dir) {
  const db = join(dir, 'line.db');
  seed(db, [endedRun('st1', 'U1', 'pass', 2)]);
  const serve = await startServe(db, 0);
  try {
    for (const url of ['/stations/st1', '/']) {
      const page = await open(browser, serve.base + url, { width: 1280, height: 800 });
      await waitFor(page, 'live', 15000, () => ({ ok: document.getElementById('live').textContent === 'live' && !!document.getElementById('start') }));
      if (url === '/') await page.click('#start');
      else await page.keyboard.press('Enter');
      const r = await waitFor(page, 'the start\'s failure', 15000, () => {
        const e = document.querySelector('.start-error');
        return { ok: !!e && !e.hidden && /^Start (refused|failed): ./.test(e.textContent), text: e ? e.textContent : null };
      }).catch((e) => ({ error: String(e) }));
      check(`${url}: a start on a missing port says why`, r.ok, r);
      await page.close();
    }
  } finally { await stopServe(serve); }
}

async function database(browser, dir) {
  const state = join(dir, 'pg');
  const pg = (action) => {
    const r = spawnSync(pgScript, [action, state], { timeout: 60000, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`pg-throwaway ${action}: ${r.stderr}`);
  };
  pg('start');
  let serve = null;
  try {
    const url = readFileSync(join(state, 'url'), 'utf8').trim();
    seed(url, [endedRun('st1', 'U1', 'pass', 2)]);
    serve = await startServe(url, 0);
    const page = await open(browser, serve.base + '/', { width: 1280, height: 800 });
    const shown = (want) => {
      const v = document.querySelector('section.station[data-station="st1"] .verdict');
      const s = { live: document.getElementById('live').textContent, verdict: v ? v.dataset.verdict : null,
        st2: !!document.querySelector('section.station[data-station="st2"]') };
      return { ...s, ok: want === 'up' ? s.live === 'live' && s.verdict === 'PASS' : want === 'down'
        ? s.live === 'database unavailable' : s.live === 'live' && s.st2 };
    };
    await waitFor(page, 'live with data', 15000, shown, 'up');
    pg('halt');
    const down = await waitFor(page, 'database unavailable', 15000, shown, 'down').catch((e) => ({ error: String(e) }));
    check('line page: "database unavailable" while PostgreSQL is down', down.ok, down);
    pg('resume');
    seed(url, [endedRun('st2', 'U2', 'pass', 1)]);
    const up = await waitFor(page, 'the data again', 20000, shown, 'again').catch((e) => ({ error: String(e) }));
    check('line page: live with the data again once PostgreSQL is back', up.ok, up);
    await page.close();
  } finally {
    if (serve) await stopServe(serve);
    spawnSync(pgScript, ['stop', state], { timeout: 60000 });
  }
}

const dir = mkdtempSync(join(tmpdir(), 'station-pages.'));
let chromium;
const guard = setTimeout(() => {
  console.log(`FAIL ${kase}: not done within ${WHOLE_TEST_MS} ms`);
  for (const p of serves) p.kill('SIGKILL');
  process.exit(1);
}, WHOLE_TEST_MS);
try {
  chromium = await startChromium({ width: 1280, height: 800 });
  // Every page gets the helper that reads what it shows of a run.
  const origNewPage = chromium.browser.newPage.bind(chromium.browser);
  chromium.browser.newPage = async () => {
    const p = await origNewPage();
    await p.evaluateOnNewDocument(`window.__shownRun = ${shownRun.toString()};`);
    return p;
  };
  await { narrow, screen, reconnect, refusals, stale, newline, startfail, database }[kase](chromium.browser, dir);
} catch (e) {
  check(kase, false, String(e && e.stack ? e.stack : e));
} finally {
  for (const p of serves) p.kill('SIGKILL');
  if (chromium) await chromium.close();
  rmSync(dir, { recursive: true, force: true });
  clearTimeout(guard);
}
process.exitCode = failures ? 1 : 0;
