// Watches one station of the station view in headless Chromium while the
// test runs production tests on the bench, and reports what the page
// showed; the test judges it.
//
//   node station_page.mjs BASE_URL STATION SERIAL SCREENSHOT_PNG [RUNS]
//
// Prints one line at a time on standard output:
//   ready                  the line page is open and shows the station
//   run N {json}           once the Nth run seen has ended on the page:
//                          every change of the station's verdict and steps
//                          while it ran, and the steps at the end
//   unit {json}            the unit page reached through the search box,
//                          and the charts' data on the line page
//   error TEXT             and exit status 1
// Every wait is bounded; the browser is closed on every way out.
import { startChromium } from './chromium.mjs';

const [base, station, serial, screenshot, runsArg] = process.argv.slice(2);
if (!base || !station || !serial || !screenshot) {
  console.log('error usage: node station_page.mjs BASE_URL STATION SERIAL SCREENSHOT_PNG [RUNS]');
  process.exit(64);
}
const runs = Number(runsArg || 2);
const POLL_MS = 40;
const START_WAIT_MS = 180000;  // until the test has started the next run
const RUN_WAIT_MS = 240000;    // one production run on the bench

const say = (kind, obj) => console.log(obj === undefined ? kind : `${kind} ${JSON.stringify(obj)}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the page shows for the station now.
function snapshot(name) {
  const sec = document.querySelector(`section.station[data-station="${CSS.escape(name)}"]`);
  if (!sec) return null;
  const verdict = sec.querySelector('.verdict');
  const link = sec.querySelector('a.run-link');
  return {
    verdict: verdict ? verdict.getAttribute('data-verdict') : null,
    verdictText: verdict ? verdict.textContent.trim() : null,
    serial: (sec.querySelector('.serial') || {}).textContent?.trim() ?? null,
    today: (sec.querySelector('.today') || {}).textContent?.trim() ?? null,
    runLink: link ? link.getAttribute('href') : null,
    steps: [...sec.querySelectorAll('ol.steps li.step')].map((li) => ({
      step: li.getAttribute('data-step'),
      state: li.getAttribute('data-state'),
      text: li.textContent.trim(),
    })),
  };
}

const key = (s) => `${s.verdict}|${s.steps.map((x) => `${x.step}=${x.state}`).join(',')}`;

async function waitFor(page, what, ms, test) {
  const end = Date.now() + ms;
  for (;;) {
    const s = await page.evaluate(snapshot, station);
    if (s && test(s)) return s;
    if (Date.now() > end) throw new Error(`${what}: not seen within ${ms} ms; the page shows ${JSON.stringify(s)}`);
    await sleep(POLL_MS);
  }
}

// One run as the page shows it: from RUNNING to an end verdict.
async function watchRun(page, t0) {
  const first = await waitFor(page, 'a run starting (verdict RUNNING)', START_WAIT_MS, (s) => s.verdict === 'RUNNING');
  const timeline = [{ t: Date.now() - t0, ...first }];
  const end = Date.now() + RUN_WAIT_MS;
  let last = key(first);
  for (;;) {
    const s = await page.evaluate(snapshot, station);
    if (s && key(s) !== last) {
      last = key(s);
      timeline.push({ t: Date.now() - t0, verdict: s.verdict, steps: s.steps });
      if (s.verdict !== 'RUNNING') return { timeline, final: s };
    }
    if (Date.now() > end) throw new Error(`the run did not end on the page within ${RUN_WAIT_MS} ms`);
    await sleep(POLL_MS);
  }
}

function chartData() {
  const c = window.stationCharts || {};
  const sets = (ch) => (ch && ch.data && Array.isArray(ch.data.datasets)
    ? ch.data.datasets.map((d) => ({ label: d.label ?? null, data: Array.from(d.data || []) }))
    : null);
  return { yield: sets(c.yield), pareto: sets(c.pareto) };
}
const holdsData = (sets) => Array.isArray(sets) && sets.some((d) => d.data.length > 0);

let chromium;
const pageErrors = [];
try {
  chromium = await startChromium({ width: 1280, height: 800 });
  const browser = chromium.browser;
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  page.on('pageerror', (e) => pageErrors.push(String(e && e.message ? e.message : e)));
  await page.goto(base, { waitUntil: 'load' });
  await waitFor(page, `the section of station ${station}`, 30000, () => true);
  say('ready');
  const t0 = Date.now();
  for (let n = 1; n <= runs; ++n) say(`run ${n}`, { ...(await watchRun(page, t0)), pageErrors });

  // The charts are drawn from the database once the run has ended.
  const end = Date.now() + 20000;
  let charts = await page.evaluate(chartData);
  while (!(holdsData(charts.yield) && holdsData(charts.pareto)) && Date.now() < end) {
    await sleep(200);
    charts = await page.evaluate(chartData);
  }
  await page.screenshot({ path: screenshot });

  // The search box leads to the unit's page.
  await page.type('#unit-search input[name="serial"]', serial);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
    page.$eval('#unit-search', (f) => (f.requestSubmit ? f.requestSubmit() : f.submit()))]);
  // Its rows may come from a fetch after the page loaded.
  const unitRows = () => ({
    path: location.pathname,
    rows: [...document.querySelectorAll('#unit-runs tr[data-run-id]')].map((tr) => ({
      id: tr.getAttribute('data-run-id'),
      text: tr.textContent.replace(/\s+/g, ' ').trim(),
    })),
  });
  const rowsEnd = Date.now() + 10000;
  let unit = await page.evaluate(unitRows);
  while (unit.rows.length === 0 && Date.now() < rowsEnd) {
    await sleep(100);
    unit = await page.evaluate(unitRows);
  }
  say('unit', { ...unit, charts, pageErrors });
} catch (e) {
  say(`error ${String(e && e.message ? e.message : e).replace(/\n/g, ' ')}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close();
}
