// The example site as a person meets it: headless Chromium against a real
// tarn serving a temporary copy of the site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Tarn, launchOptions } from './tarn.mjs';

let tarn;
let browser;
const consoleErrors = [];

before(async () => {
  tarn = await new Tarn().start();
  browser = await chromium.launch(launchOptions());
});

after(async () => {
  await browser?.close();
  await tarn?.stop();
});

// A page that records uncaught errors and console errors.
async function open(path) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => consoleErrors.push(`${path}: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(`${path}: ${m.text()}`); });
  const response = await page.goto(tarn.url(path));
  return { page, response };
}

test('index page lists the examples', async () => {
  const { page, response } = await open('/');
  assert.equal(response.status(), 200);
  assert.ok((await page.title()).length > 0);
  const links = await page.$$eval('a[href]', (as) => as.map((a) => a.getAttribute('href')));
  assert.ok(links.length >= 5, `links: ${links}`);
  await page.close();
});

test('every link of the index page answers', async () => {
  const { page } = await open('/');
  const links = await page.$$eval('a[href]', (as) => as.map((a) => a.href));
  await page.close();
  for (const href of links) {
    if (!href.startsWith(tarn.base)) continue;
    const p = await browser.newPage();
    p.on('pageerror', (e) => consoleErrors.push(`${href}: ${e.message}`));
    const r = await p.goto(href);
    assert.ok(r.ok(), `${href}: ${r.status()}`);
    const text = await p.evaluate(() => document.body ? document.body.innerText : document.documentElement.textContent);
    assert.ok(text.trim().length > 0, `${href} shows nothing`);
    await p.close();
  }
});

test('no page raised an uncaught error', () => {
  assert.deepEqual(consoleErrors, []);
});
