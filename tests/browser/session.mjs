// What every browser test file shares: one tarn and one Chromium per file,
// started before its tests and ended after them (also when a test fails),
// and pages that note what a person would see go wrong.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Tarn, launchOptions } from './tarn.mjs';

// Generous: the suite also runs against an AddressSanitizer build of tarn.
// Waits end on what the page shows; this bound only stops a hung run.
const WAIT_MS = 120000;

// Registers the hooks of a test file. The returned object gets `tarn` and
// `browser` once the file's tests start.
export function useSite(files = {}) {
  const site = {};
  before(async () => {
    site.tarn = await new Tarn(files).start();
    site.browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await site.browser?.close();
    const stopped = await site.tarn?.stop();
    if (stopped) {
      assert.deepEqual(stopped, { code: 0, signal: null },
        `tarn did not stop cleanly:\n${site.tarn.stderr}`);
    }
  });
  return site;
}

// A page in a context of its own (its own cookies), closed when the test
// ends. page.uncaught collects uncaught script errors, page.consoleErrors
// the console's errors.
export async function openPage(t, site, path) {
  const context = await site.browser.newContext();
  t.after(() => context.close());
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  const page = await context.newPage();
  page.uncaught = [];
  page.consoleErrors = [];
  page.on('pageerror', (e) => page.uncaught.push(`${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.consoleErrors.push(`${page.url()}: ${m.text()}`);
  });
  if (path !== undefined) await page.goto(site.tarn.url(path));
  return page;
}

// The page raised no uncaught error and the console shows none.
export function assertQuiet(page) {
  assert.deepEqual(page.uncaught, [], 'uncaught errors');
  assert.deepEqual(page.consoleErrors, [], 'console errors');
}

// Runs `action` and resolves once the page has loaded `count` documents.
// A form answered with a redirect page loads two: the answer, which sends
// the browser on once it has loaded, and the page it sends it to.
export async function loads(page, count, action) {
  let seen = 0;
  const done = new Promise((res) => {
    const onLoad = () => {
      seen += 1;
      if (seen === count) {
        page.off('load', onLoad);
        res();
      }
    };
    page.on('load', onLoad);
  });
  await action();
  await done;
}

// The rows of the first table on the page as {name: value}, from its
// th/td pairs as the browser shows them.
export async function tableRows(page) {
  return page.$$eval('table tr', (rows) => Object.fromEntries(rows.map((tr) =>
    [tr.querySelector('th').textContent, tr.querySelector('td').textContent])));
}
