// When numbered lines ("probe N") reach a page in headless Chromium: the
// page at BASE_URL opens the server's event stream with EventSource and
// notes each line event's arrival (Date.now(), the machine's clock in ms).
//
//   node events_latency.mjs BASE_URL
//
// Prints "ready" once the stream is open, then, after the run-ended event
// (or 10 minutes), "seen {N: ms since the epoch, ...}".
import { startChromium } from './chromium.mjs';

const [base] = process.argv.slice(2);
if (!base) {
  console.log('error usage: node events_latency.mjs BASE_URL');
  process.exit(64);
}
let chromium;
try {
  chromium = await startChromium();
  const browser = chromium.browser;
  const page = await browser.newPage();
  await page.goto(base, { waitUntil: 'load', timeout: 30000 });
  await page.evaluate(() => new Promise((resolve, reject) => {
    window.probeSeen = {};
    window.runEnded = false;
    const es = new EventSource('/events');
    es.addEventListener('line', (e) => {
      const t = Date.now();
      const m = /probe (\d+)/.exec(JSON.parse(e.data).raw || '');
      if (m && !(m[1] in window.probeSeen)) window.probeSeen[m[1]] = t;
    });
    es.addEventListener('run-ended', () => { window.runEnded = true; });
    es.onopen = () => resolve();
    setTimeout(() => reject(new Error('the event stream did not open within 10 s')), 10000);
  }));
  console.log('ready');
  await page.waitForFunction(() => window.runEnded, { timeout: 600000, polling: 200 });
  console.log(`seen ${JSON.stringify(await page.evaluate(() => window.probeSeen))}`);
} catch (e) {
  console.log(`error ${String(e && e.message ? e.message : e).replace(/\n/g, ' ')}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close();
}
