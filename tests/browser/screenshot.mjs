// A 1280x800 screenshot of a page in headless Chromium, taken once the page
// has run its scripts for a few seconds (the station view's charts and
// live state come from fetches and events after it loaded).
//
//   node screenshot.mjs URL PNG [SECONDS]
import puppeteer from 'puppeteer-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, png, seconds] = process.argv.slice(2);
if (!url || !png) {
  console.error('usage: node screenshot.mjs URL PNG [SECONDS]');
  process.exit(64);
}
const profile = mkdtempSync(join(tmpdir(), 'station-chromium.'));
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
    defaultViewport: { width: 1280, height: 800 },
    // Chromium's own scratch files go with the profile.
    env: { ...process.env, TMPDIR: profile },
  });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await new Promise((r) => setTimeout(r, 1000 * Number(seconds || 3)));
  await page.screenshot({ path: png });
} catch (e) {
  console.error(`screenshot: ${e && e.message ? e.message : e}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}
