// Tarn's pages in a real browser: the search form and paging, the settings and their
// cookie, the surprise page and the bangs. The index is tests/fixtures/ranking.sql plus
// fixture.sql beside this file; tests/browser/run loads both and starts the server.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import {
  base, startBrowser, shot, wsCookie, submit, sendSettings, shownPreferences, horizontalOverflow,
} from './lib.mjs';

// axe-core's browser build, injected into each page checked.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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

test('the next-page link leads to page 2 with the last eight rows and no further link; page 3 leads back', async () => {
  await page.goto(url('/?q=boat'));
  await submit(page, 'nav[aria-label="More results"] a[rel="next"]');
  assert.equal(new URL(page.url()).searchParams.get('p'), '2');
  assert.equal(await page.inputValue('#q'), 'boat');
  assert.deepEqual(await resultTitles(), boats(7, 0));
  // The last page with results offers no next page, only the previous one.
  assert.equal(await nextLink(), null);
  assert.ok(await page.$('nav[aria-label="More results"] a[rel="prev"]'), 'a link to page 1');
  await shot(page, 'results-page2');

  await page.goto(url('/?q=boat&p=3'));
  assert.deepEqual(await resultTitles(), []);
  // Past the end: no advice for a query that found nothing, a way back to the last
  // page with results instead, and no link to the empty page before.
  assert.doesNotMatch(await page.textContent('main'), /No results\./);
  assert.match(await page.textContent('main'), /No more results/);
  assert.equal(await page.getAttribute('main a:text("Back to page 2")', 'href'), '/?q=boat&p=2');
  assert.equal(await nextLink(), null);
  assert.equal(await page.$('nav[aria-label="More results"] a[rel="prev"]'), null);
  await shot(page, 'results-page3-empty');
  await page.goto(url('/?q=boat&p=999'));
  assert.equal(await page.getAttribute('main a:text("Back to page 2")', 'href'), '/?q=boat&p=2');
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
  assert.equal(await page.getAttribute('main a[href^="/json?"]', 'href'), '/json?q=sqlite');
  // The example answer scrolls by keyboard: it takes focus and has a name.
  assert.equal(await page.getAttribute('main pre', 'tabindex'), '0');
  assert.ok(await page.getAttribute('main pre', 'aria-label'));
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
  assert.equal(response.status(), 400);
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

// A long query: many words, one of them longer than the screen is wide.
const longQuery = `${'harbour '.repeat(30)}${'x'.repeat(120)}`;

test('no page view scrolls sideways on a 390 px phone, in light and dark', async () => {
  const paths = ['/', '/?q=boat', '/?q=boat&p=2', '/?q=boat&p=3', '/?q=nothingmatchesthis', '/?q=longwordprobe',
    `/?q=${encodeURIComponent(longQuery)}`, '/?q=%21ddg%20harbour', '/?q=harbour&p=-1', '/help', '/json',
    '/settings', '/surprise'];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const path of paths) assert.equal(await overflowAt(path, 390), 0, `${path} (${scheme})`);
    // The pages after a form: confirmation and the error page of an unreadable form.
    await page.goto(url('/settings'));
    await page.uncheck('#worksafe');
    await submit(page, 'main form button[type="submit"]');
    assert.equal(await horizontalOverflow(page), 0, `agree (${scheme})`);
    await page.route(url('/settings'), (route) =>
      route.request().method() === 'POST' ? route.continue({ postData: 'agree=%zz' }) : route.continue());
    await page.goto(url('/settings'));
    await submit(page, 'main form button[type="submit"]');
    assert.match(await page.textContent('main'), /Something went wrong/);
    assert.equal(await horizontalOverflow(page), 0, `error page (${scheme})`);
    await page.unroute(url('/settings'));
  }
  await page.goto(url('/?q=longwordprobe'));
  await shot(page, 'results-long-words-390');
});

test('a long query\'s heading takes at most a few lines', async () => {
  await page.setViewportSize({ width: 390, height: 740 });
  await page.goto(url(`/?q=${encodeURIComponent(longQuery)}`));
  const { height, lineHeight } = await page.$eval('main h1', (h) => ({
    height: h.getBoundingClientRect().height,
    lineHeight: parseFloat(getComputedStyle(h).lineHeight),
  }));
  assert.ok(height <= 3.5 * lineHeight, `heading of ${height}px at lines of ${lineHeight}px`);
  // The whole query is still in the search box.
  assert.equal(await page.inputValue('#q'), longQuery.slice(0, 1024).trimEnd());
});

test('page 2 shows its range, numbers its results on from 13 and links back to page 1', async () => {
  await page.goto(url('/?q=boat'));
  assert.equal((await page.textContent('#range')).trim(), 'Results 1–12');
  assert.equal(await page.$('nav[aria-label="More results"] a[rel="prev"]'), null);
  await submit(page, 'nav[aria-label="More results"] a[rel="next"]');
  assert.equal((await page.textContent('#range')).trim(), 'Results 13–20');
  // The browser's own numbering of the list runs on from the first page.
  assert.equal(await page.$eval('main ol', (ol) => ol.start), 13);
  assert.deepEqual(await resultTitles(), boats(7, 0));
  const prev = await page.$('nav[aria-label="More results"] a[rel="prev"]');
  assert.ok(prev, 'a previous-page link');
  assert.equal(await prev.getAttribute('href'), '/?q=boat&p=1');
  await submit(page, 'nav[aria-label="More results"] a[rel="prev"]');
  assert.deepEqual(await resultTitles(), boats(19, 8));
});

test('the query words are marked, and a hostile query adds no markup but the marks', async () => {
  await page.goto(url('/?q=' + encodeURIComponent('Floats boat')));
  const first = await page.$eval('main ol > li', (li) => ({
    title: li.querySelector('h2 a').innerHTML,
    marks: [...li.querySelectorAll('mark')].map((m) => m.textContent),
  }));
  assert.equal(first.title, '<mark>Boat</mark> 19');
  assert.ok(first.marks.includes('floats'), JSON.stringify(first.marks));
  await shot(page, 'results-marked');

  // A query with markup, over a row whose own texts hold markup characters and quotes.
  const hostile = '<b>quay</b> tides';
  await page.goto(url('/?q=' + encodeURIComponent(hostile)));
  assert.equal(await page.title(), `${hostile} - Tarn search`);
  assert.equal((await resultTitles())[0], 'Quay <b>tides</b> & "times"');
  const marks = await page.$$eval('main ol > li:first-child mark', (ms) => ms.map((m) => m.textContent));
  // Only the words are marked, never the operators or markup characters of the query.
  assert.deepEqual([...new Set(marks)].sort(), ['Quay', 'quay', 'tides'], JSON.stringify(marks));
  await shot(page, 'results-hostile-marked');
  const tags = await page.$$eval('main *', (els) => [...new Set(els.map((e) => e.localName))].sort());
  for (const tag of tags) assert.ok(['h1', 'p', 'a', 'ol', 'li', 'h2', 'mark', 'nav'].includes(tag), `element ${tag}`);
  assert.equal(await page.$('main b'), null);
  assert.match(await page.textContent('main h1'), /<b>quay<\/b> tides/);
  // A hostile query that finds nothing adds no markup either.
  await page.goto(url('/?q=' + encodeURIComponent('<b>x</b> & "y"')));
  assert.equal(await page.$('main b'), null);
  assert.equal(await page.$('main mark'), null);
  assert.match(await page.textContent('main h1'), /<b>x<\/b> & "y"/);
});

test('the landing page has the focus in its search box', async () => {
  await page.goto(url('/'));
  // The browser moves the focus to an autofocus field at a rendering step after the load,
  // so the test waits for it (failing after its time-out) rather than reading it at once.
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'q', null,
                             { timeout: 5000 }).catch(() => {});
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'q');
  await page.keyboard.type('boat');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal(new URL(page.url()).searchParams.get('q'), 'boat');
});

test('every page links the OpenSearch description, which parses with the search address of its host', async () => {
  for (const path of ['/', '/?q=boat', '/json', '/settings', '/surprise']) {
    await page.goto(url(path));
    const link = await page.$eval('link[rel="search"]', (l) => ({ href: l.href, type: l.type }));
    assert.equal(link.type, 'application/opensearchdescription+xml', path);
    assert.equal(link.href, url('/opensearch.xml'), path);
    // An inline icon, so the browser asks for no /favicon.ico.
    assert.match(await page.getAttribute('link[rel="icon"]', 'href'), /^data:image\/svg\+xml,/, path);
  }
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  // Not a page to show: a browser downloads it when navigated to, so it is fetched.
  const response = await page.request.get(url('/opensearch.xml'));
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'application/opensearchdescription+xml');
  // The namespace of the public OpenSearch 1.1 description format, by which browsers
  // recognise the file.
  const openSearchNs = 'http://a9.com/-/spec/opensearch/1.1/';
  const parsed = await page.evaluate(async ([href, ns]) => {
    const doc = new DOMParser().parseFromString(await (await fetch(href)).text(), 'application/xml');
    return {
      error: doc.getElementsByTagName('parsererror').length,
      root: doc.documentElement.namespaceURI + ' ' + doc.documentElement.localName,
      name: doc.getElementsByTagNameNS(ns, 'ShortName')[0]?.textContent,
      template: [...doc.getElementsByTagNameNS(ns, 'Url')].find((u) => u.getAttribute('type') === 'text/html')
        ?.getAttribute('template'),
    };
  }, [url('/opensearch.xml'), openSearchNs]);
  assert.equal(parsed.error, 0);
  assert.equal(parsed.root, `${openSearchNs} OpenSearchDescription`);
  assert.equal(parsed.name, 'Tarn');
  assert.equal(parsed.template, `${base}/?q={searchTerms}`);
  // The template, filled in as a browser does, is a search.
  await page.goto(parsed.template.replace('{searchTerms}', encodeURIComponent('boat')));
  assert.deepEqual(await resultTitles(), boats(19, 8));
  await page.goto(url('/'));
  assert.ok(!asked.includes('/favicon.ico'), asked.join(' '));
});

test('robots.txt keeps crawlers off the results', async () => {
  const response = await page.goto(url('/robots.txt'));
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/plain/);
  const text = await response.text();
  assert.match(text, /^User-agent: \*$/m);
  assert.match(text, /^Disallow: \/\*\?$/m);
  assert.match(text, /^Disallow: \/json$/m);
});

test('axe-core finds no violations on any kind of page', async () => {
  const pages = [
    ['/', 'landing'], ['/?q=boat', 'results'], ['/?q=boat&p=2', 'results page 2'], ['/?q=boat&p=3', 'past the end'],
    ['/?q=nothingmatchesthis', 'no results'], ['/json', 'JSON help'], ['/settings', 'settings'],
    ['/surprise', 'surprise'], ['/?q=harbour&p=-1', 'failed statement'], ['/help', 'help'],
    ['/?q=%21ddg%20harbour', 'unknown shortcut'], ['/?q=longwordprobe', 'long words'],
  ];
  const check = async (what) => {
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => window.axe.run(document));
    const found = result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target).join(', ')}`);
    assert.deepEqual(found, [], what);
  };
  for (const [path, what] of pages) {
    await page.goto(url(path));
    await check(what);
  }
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(url('/?q=boat%20floats'));
    await check(`marked results, ${scheme}`);
  }
  // The pages after a form: confirmation, saved, and the error page of an unreadable form.
  await page.goto(url('/settings'));
  await page.uncheck('#worksafe');
  await submit(page, 'main form button[type="submit"]');
  await check('confirmation');
  await page.check('#agree');
  await submit(page, 'main form button[type="submit"]');
  assert.match(await page.textContent('main'), /not work-safe are shown too/);
  await check('preferences saved');
  await page.route(url('/settings'), (route) =>
    route.request().method() === 'POST' ? route.continue({ postData: 'agree=%zz' }) : route.continue());
  await page.goto(url('/settings'));
  await submit(page, 'main form button[type="submit"]');
  await check('error');
});
