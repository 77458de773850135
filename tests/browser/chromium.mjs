// Headless Chromium as the station view's scripts start it: Debian's
// browser (puppeteer-core never fetches one), a fresh profile that also
// holds Chromium's scratch files, and none of the browser's own traffic
// to the network (this machine's closed network refuses it noisily).
//
//   const chromium = await startChromium({ width: 1280, height: 800 });
//   ... chromium.browser ...
//   await chromium.close();   // the browser ended, the profile removed
import puppeteer from 'puppeteer-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startChromium(viewport) {
  const profile = mkdtempSync(join(tmpdir(), 'station-chromium.'));
  let browser;
  const close = async () => {
    if (browser) await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  try {
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: 60000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
      ...(viewport ? { defaultViewport: viewport } : {}),
      env: { ...process.env, TMPDIR: profile },
    });
  } catch (e) {
    await close();
    throw e;
  }
  return { browser, close };
}
