// What every browser test shares: the browser, kept inside this machine, the address
// of the server under test and the screenshots.
import { mkdtempSync, mkdirSync, rmSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const base = process.env.TARN_BROWSER_BASE || 'http://127.0.0.1:8080';
export const artifacts = process.env.TARN_BROWSER_ARTIFACTS || resolve(here, '../../build/browser-artifacts');

export function isLoopback(hostname) {
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

if (!isLoopback(new URL(base).hostname)) throw new Error(`the server under test must be on 127.x: ${base}`);

// The system browser: TARN_CHROMIUM, else the first chromium on PATH.
export function chromiumPath() {
  if (process.env.TARN_CHROMIUM) return process.env.TARN_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error('no chromium on PATH; install the Debian package chromium or set TARN_CHROMIUM');
}

// Starts the browser with a fresh profile, fenced in twice: the interception aborts
// every request whose host is not 127.x, and since it never sees the hops of a
// redirect, a proxy on a closed loopback port takes those (loopback itself never goes
// through a proxy). `outside` records every request for another host, hops included;
// `answered` those that got an answer, which must never happen.
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'tarn-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1024, height: 768 },
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--proxy-server=http://127.0.0.1:9',
    ],
  });
  const outside = [];
  const answered = [];
  const isOutside = (url) => {
    try { return !isLoopback(new URL(url).hostname); } catch { return true; }
  };
  context.on('request', (request) => { if (isOutside(request.url())) outside.push(request.url()); });
  context.on('response', (response) => { if (isOutside(response.url())) answered.push(response.url()); });
  await context.route('**/*', (route) =>
    isOutside(route.request().url()) ? route.abort('blockedbyclient') : route.continue());
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, outside, answered, close };
}

// Keeps a full-page screenshot under the artifacts folder.
export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// The value of the preference cookie "ws" for the server, or undefined.
export async function wsCookie(context) {
  const c = (await context.cookies(base)).find((k) => k.name === 'ws');
  return c && c.value;
}

// Clicks and waits for the page it leads to; returns that page's main response.
export async function submit(page, selector) {
  const [response] = await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return response;
}

// Sends the form of the settings or the confirmation page: the title of the page it
// leads to and the preference cookie then held.
export async function sendSettings(page) {
  await submit(page, 'main form button[type="submit"]');
  return { title: await page.title(), ws: await wsCookie(page.context()) };
}

// The two boxes of the settings page as it shows them for the cookie held.
export async function shownPreferences(page) {
  await page.goto(new URL('/settings', base).href);
  return { worksafe: await page.isChecked('#worksafe'), filterHTTPS: await page.isChecked('#filterHTTPS') };
}

// How many CSS pixels the page is wider than the window; 0 when it fits.
export function horizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}
