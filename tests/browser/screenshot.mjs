// A 1280x800 screenshot of a page in headless Chromium, taken once the page
// has run its scripts for a few seconds (the station view's charts and
// live state come from fetches and events after it loaded).
//
//   node screenshot.mjs URL PNG [SECONDS]
import { startChromium } from './chromium.mjs';

const [url, png, seconds] = process.argv.slice(2);
if (!url || !png) {
  console.error('usage: node screenshot.mjs URL PNG [SECONDS]');
  process.exit(64);
}
let chromium;
try {
  chromium = await startChromium({ width: 1280, height: 800 });
  const browser = chromium.browser;
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await new Promise((r) => setTimeout(r, 1000 * Number(seconds || 3)));
  await page.screenshot({ path: png });
} catch (e) {
  console.error(`screenshot: ${e && e.message ? e.message : e}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close();
}
