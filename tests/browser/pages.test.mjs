// Tarn's pages in a real browser: the search form and paging, the settings and their
// cookie, the surprise page and the bangs. The index is tests/fixtures/ranking.sql plus
// fixture.sql beside this file; tests/browser/run loads both and starts the server.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  base, startBrowser, shot, wsCookie, submit, sendSettings, shownPreferences, horizontalOverflow,
} from './lib.mjs';

let browser;
let page;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  await browser.context.clearCookies();
  browser.outside.length = 0;
  browser.answered.length = 0;
  for (const p of browser.context.pages()) await p.close();
  page = await browser.context.newPage();
});

// Whatever a test did, nothing outside this machine answered the browser.
afterEach(() => {
  assert.deepEqual(browser.answered, []);
});

const url = (path) => new URL(path, base).href;

async function searchFromForm(text) {
  await page.fill('#q', text);
  return submit(page, 'button[type="submit"]');
}

const resultTitles = () => page.$$eval('main ol > li h2 a', (as) => as.map((a) => a.textContent));
const nextLink = () => page.$('nav[aria-label="More results"] a[rel="next"]');
const boats = (from, to) => {
  const out = [];
  for (let i = from; i >= to; --i) out.push(`Boat ${i}`);
  return out;
};
// The work-safe "harbour" rows in ranking order (tags, then title by id, then body).
const harbourWorksafe = ['Tags row', "Captain's harbour log", 'Harbour history', 'Harbour plain http',
  'Harbour map', 'Harbour guide', 'Morning walk'];
const harbourAll = ['Tags row', "Captain's harbour log", 'Harbour history', 'Harbour plain http',
  'Harbour nights', 'Harbour map', 'Harbour guide', 'Morning walk'];

async function harbourTitles() {
  await page.goto(url('/'));
  await searchFromForm('harbour');
  return resultTitles();
}

test('a search from the form shows the first twelve results and a link to page 2', async () => {
  const landing = await page.goto(url('/'));
  assert.equal(landing.status(), 200);
  assert.equal(await page.title(), 'Tarn search');
  await shot(page, 'form');

  const response = await searchFromForm('boat');
  assert.equal(response.status(), 200);
  const at = new URL(page.url());
  assert.equal(at.pathname, '/');
  assert.equal(at.searchParams.get('q'), 'boat');
  assert.equal(await page.title(), 'boat - Tarn search');
  assert.equal(await page.inputValue('#q'), 'boat');

  assert.deepEqual(await resultTitles(), boats(19, 8));
  // Each result links its own address and shows it as text.
  const rows = await page.$$eval('main ol > li', (lis) => lis.map((li) => ({
    href: li.querySelector('h2 a').getAttribute('href'),
    shown: li.querySelector('p.url').textContent,
    description: li.querySelector('p:not(.url):not(.muted)').textContent,
  })));
  rows.forEach((row, i) => {
    assert.equal(row.href, `https://boat${19 - i}.example/`);
    assert.equal(row.shown, row.href);
    assert.equal(row.description, 'A boat');
  });

  const next = await nextLink();
  assert.ok(next, 'a next-page link');
  assert.equal(await next.getAttribute('href'), '/?q=boat&p=2');
  assert.equal((await next.textContent()).trim(), 'Next page');
  await shot(page, 'results-page1');
  assert.deepEqual(browser.outside, []);
});

test('the next-page link leads to page 2 with the other eight rows, then to an empty page 3', async () => {
  await page.goto(url('/?q=boat'));
  await submit(page, 'nav[aria-label="More results"] a[rel="next"]');
  assert.equal(new URL(page.url()).searchParams.get('p'), '2');
  assert.equal(await page.inputValue('#q'), 'boat');
  assert.deepEqual(await resultTitles(), boats(7, 0));
  // Eight rows are more than two, so another page is offered.
  const next = await nextLink();
  assert.ok(next, 'a link to page 3');
  assert.equal(await next.getAttribute('href'), '/?q=boat&p=3');
  await shot(page, 'results-page2');

  await submit(page, 'nav[aria-label="More results"] a[rel="next"]');
  assert.equal(new URL(page.url()).searchParams.get('p'), '3');
  assert.deepEqual(await resultTitles(), []);
  assert.match(await page.textContent('main'), /No results\./);
  assert.equal(await nextLink(), null);
  await shot(page, 'results-page3-empty');
});

test('the next-page link keeps a query with a blank and a plus sign intact', async () => {
  await page.goto(url('/'));
  await searchFromForm('+boat floats');
  assert.equal(await page.title(), '+boat floats - Tarn search');
  assert.deepEqual(await resultTitles(), boats(19, 8));
  const href = await (await nextLink()).getAttribute('href');
  const target = new URL(href, base);
  assert.equal(target.pathname, '/');
  assert.equal(target.searchParams.get('q'), '+boat floats');
  assert.equal(target.searchParams.get('p'), '2');
  await submit(page, 'nav[aria-label="More results"] a[rel="next"]');
  assert.equal(await page.inputValue('#q'), '+boat floats');
  assert.deepEqual(await resultTitles(), boats(7, 0));
});

const saved = 'Preferences saved - Tarn search';

test('settings: leaving work-safe asks for agreement, agreeing writes "0", ticking it again writes "1"', async () => {
  assert.deepEqual(await harbourTitles(), harbourWorksafe);

  assert.deepEqual(await shownPreferences(page), { worksafe: true, filterHTTPS: false });
  assert.equal(await page.title(), 'Settings - Tarn search');
  assert.equal(await wsCookie(browser.context), undefined);
  await shot(page, 'settings');

  await page.uncheck('#worksafe');
  // Until the visitor agrees, work-safe filtering stays on.
  assert.deepEqual(await sendSettings(page), { title: 'Confirm - Tarn search', ws: '1' });
  assert.equal(await page.isChecked('#agree'), false);
  await shot(page, 'settings-agree');

  await page.check('#agree');
  assert.deepEqual(await sendSettings(page), { title: saved, ws: '0' });
  const [cookie] = (await browser.context.cookies(base)).filter((c) => c.name === 'ws');
  assert.equal(cookie.path, '/');
  await shot(page, 'settings-saved');

  assert.deepEqual(await shownPreferences(page), { worksafe: false, filterHTTPS: false });
  assert.deepEqual(await harbourTitles(), harbourAll);

  await page.goto(url('/settings'));
  await page.check('#worksafe');
  assert.deepEqual(await sendSettings(page), { title: saved, ws: '1' });
  assert.deepEqual(await shownPreferences(page), { worksafe: true, filterHTTPS: false });
  assert.deepEqual(await harbourTitles(), harbourWorksafe);
});

test('settings: confirming without ticking the box keeps work-safe filtering', async () => {
  await page.goto(url('/settings'));
  await page.uncheck('#worksafe');
  assert.deepEqual(await sendSettings(page), { title: 'Confirm - Tarn search', ws: '1' });
  assert.deepEqual(await sendSettings(page), { title: saved, ws: '1' });
  assert.deepEqual(await shownPreferences(page), { worksafe: true, filterHTTPS: false });
  assert.deepEqual(await harbourTitles(), harbourWorksafe);
});

test('settings: plain HTTP only narrows the results and the surprise page', async () => {
  await page.goto(url('/settings'));
  await page.check('#filterHTTPS');
  assert.deepEqual(await sendSettings(page), { title: saved, ws: '3' });
  assert.deepEqual(await shownPreferences(page), { worksafe: true, filterHTTPS: true });
  assert.deepEqual(await harbourTitles(), ['Harbour plain http']);
  for (let i = 0; i < 6; ++i) {
    await page.goto(url('/surprise'));
    assert.equal(await page.getAttribute('text=Take me there', 'href'), 'http://inlet.example/');
  }
});

test('the surprise page offers a work-safe page by its link, which is not followed', async () => {
  await page.goto(url('/'));
  await submit(page, 'footer a[href="/surprise"]');
  assert.equal(new URL(page.url()).pathname, '/surprise');
  assert.equal(await page.title(), 'Surprise - Tarn search');
  await shot(page, 'surprise');

  const offered = new Set(['https://cove.example/', 'http://inlet.example/']);
  const seen = new Set();
  for (let i = 0; i < 24; ++i) {
    if (i > 0) await submit(page, 'a[href="/surprise"]');  // "Another one"
    const href = await page.getAttribute('text=Take me there', 'href');
    assert.ok(offered.has(href), `offered ${href}`);
    assert.equal((await page.textContent('main p.url')).trim(), href);
    seen.add(href);
  }
  assert.deepEqual([...seen].sort(), [...offered].sort());
  assert.deepEqual(browser.outside, []);
});

test('bangs from the form answer with a redirect to the outside service, which the browser never reaches', async () => {
  const cases = [
    ['boat !g', 'https://www.google.com/search?q=boat'],
    ['!bm harbour map', 'https://www.bing.com/maps?q=harbour+map'],
    ['harbour map !GM', 'https://www.google.com/maps/search/harbour%20map'],
  ];
  for (const [query, location] of cases) {
    // A fresh tab each time: the stopped navigation of the last one still lands its error page.
    await page.close();
    page = await browser.context.newPage();
    await page.goto(url('/'));
    browser.outside.length = 0;
    await page.fill('#q', query);
    const [redirect, stopped] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/' && r.request().isNavigationRequest()),
      page.waitForEvent('requestfailed', (r) => r.url() === location),
      page.click('button[type="submit"]'),
    ]);
    assert.equal(redirect.status(), 303, query);
    assert.equal(redirect.headers().location, location, query);
    assert.equal(new URL(redirect.url()).searchParams.get('q'), query);
    // The browser went on to the target and was stopped at the fence.
    assert.match(stopped.failure().errorText, /ERR_PROXY_CONNECTION_FAILED/, query);
    assert.deepEqual(browser.outside, [location], query);
  }
});

test('the JSON help page links an example that answers JSON', async () => {
  await page.goto(url('/json'));
  assert.equal(await page.title(), 'JSON API - Tarn search');
  assert.equal(await page.getAttribute('main a[href^="/json?"]', 'href'), '/json?q=lake');
  await shot(page, 'json-help');
  const response = await page.goto(url('/json?q=harbour'));
  assert.equal(response.headers()['content-type'], 'application/json');
  const doc = JSON.parse(await response.text());
  assert.equal(doc.query, 'harbour');
  assert.deepEqual(doc.results.map((r) => r.id), ['1', '11', '8', '7', '3', '2', '4']);
});

test('an unreadable settings form shows the error page and writes no cookie', async () => {
  await page.goto(url('/settings'));
  // A browser always encodes its form well, so the body is swapped on the way out.
  await page.route(url('/settings'), (route) =>
    route.request().method() === 'POST' ? route.continue({ postData: 'agree=%zz' }) : route.continue());
  const response = await submit(page, 'main form button[type="submit"]');
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'Error - Tarn search');
  assert.equal(await wsCookie(browser.context), undefined);
  await shot(page, 'error');
});

test('the results page on a narrow screen and in dark mode', async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(url('/?q=harbour'));
  assert.deepEqual(await resultTitles(), harbourWorksafe);
  // Nothing is wider than the screen.
  assert.equal(await horizontalOverflow(page), 0);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(18, 18, 18)');
  await shot(page, 'results-narrow-dark');
});

// Nothing on the page is wider than a phone's screen.
async function overflowAt(path, width) {
  await page.setViewportSize({ width, height: 740 });
  await page.goto(url(path));
  return horizontalOverflow(page);
}

test('the form, results, settings and surprise pages fit a narrow screen', async () => {
  for (const path of ['/', '/?q=boat', '/?q=boat&p=3', '/settings', '/surprise']) {
    assert.equal(await overflowAt(path, 360), 0, path);
  }
});

test('the JSON help page fits a narrow screen', async () => {
  assert.equal(await overflowAt('/json', 360), 0);
});
