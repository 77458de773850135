// Line pages in headless Chromium, for perf_line20: opens N line pages of
// the station view at BASE_URL, notes when each line event reaches each
// page's own event stream (Date.now(), the machine's clock in ms) and the
// status of every answer the page gets; once the file TRIGGER exists (or
// after 10 minutes), prints what each page shows of each station.
//
//   node line_pages.mjs BASE_URL N TRIGGER
//
// Prints "ready" once every page is loaded and its stream open (or after
// 30 s, with "ready" all the same: a page refused is part of the figures),
// then "report [{ arrivals: [[run_id, seq, ms], ...], stations: {NAME:
// {verdict, run}}, answers: {api: {STATUS: n}, events: {STATUS: n}}}, ...]".
import { existsSync } from 'node:fs';
import { startChromium } from './chromium.mjs';

const [base, count, trigger] = process.argv.slice(2);
const n = Number(count);
if (!base || !trigger || !(n >= 1 && n <= 20)) {
  console.log('error usage: node line_pages.mjs BASE_URL N(1-20) TRIGGER');
  process.exit(64);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let chromium;
try {
  chromium = await startChromium({ width: 1280, height: 800 });
  const pages = [];
  for (let i = 0; i < n; ++i) {
    const page = await chromium.browser.newPage();
    const answers = { api: {}, events: {} };
    page.on('response', (r) => {
      const path = new URL(r.url()).pathname;
      const kind = path === '/events' ? 'events' : path.startsWith('/api/') ? 'api' : null;
      if (kind) answers[kind][r.status()] = (answers[kind][r.status()] || 0) + 1;
    });
    // Each line event on the page's own stream, before the page's script sees it.
    await page.evaluateOnNewDocument(() => {
      window.lineArrivals = [];
      const Native = window.EventSource;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('line', (e) => {
            try {
              const d = JSON.parse(e.data);
              if (window.lineArrivals.length < 100000) window.lineArrivals.push([d.run_id, d.seq, Date.now()]);
            } catch (err) { /* not a line */ }
          });
        }
      };
    });
    await page.goto(base, { waitUntil: 'load', timeout: 30000 });
    pages.push({ page, answers });
  }
  const until = Date.now() + 30000;
  for (const { page } of pages) {
    await page.waitForFunction(() => document.getElementById('live') && document.getElementById('live').dataset.live === 'on',
      { timeout: Math.max(1, until - Date.now()), polling: 100 }).catch(() => {});
  }
  console.log('ready');
  const end = Date.now() + 600000;
  while (!existsSync(trigger) && Date.now() < end) await sleep(200);
  const report = [];
  for (const { page, answers } of pages) {
    const seen = await page.evaluate(() => {
      const stations = {};
      for (const s of document.querySelectorAll('section.station')) {
        const link = s.querySelector('a.run-link');
        stations[s.dataset.station] = {
          verdict: s.querySelector('.verdict') ? s.querySelector('.verdict').dataset.verdict : '',
          run: link && !link.hidden ? decodeURIComponent(new URL(link.href).pathname.replace(/^\/runs\//, '')) : '',
        };
      }
      return { arrivals: window.lineArrivals, stations };
    });
    report.push({ ...seen, answers });
  }
  console.log(`report ${JSON.stringify(report)}`);
} catch (e) {
  console.log(`error ${String(e && e.message ? e.message : e).replace(/\n/g, ' ')}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close();
}
