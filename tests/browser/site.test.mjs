// The index page of the example site as a person meets it: every link
// clicked in headless Chromium against a real tarn, and each answer shows
// what its link promises.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SITE } from './tarn.mjs';
import { assertQuiet, loads, openPage, useSite } from './session.mjs';

const site = useSite();
const helloTxt = readFileSync(join(SITE, 'htdocs', 'hello.txt'));

// Every link of the index page, by its href, and what its answer shows.
// A link added to the index without a line here fails the first test.
const links = {
  '/lua/hello?name=tarn': { heading: 'Hello', shows: ['Hello, tarn! This page comes from api.lua.'] },
  '/lua/text': {
    shows: ['A plain text answer.', 'method: GET', 'path: /lua/text',
      /^time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/m],
  },
  '/lua/cookie': { heading: 'Cookies', shows: ['This answer sets the cookie visits=1. Reload to count.'] },
  '/lua/file': { body: helloTxt },
  '/hello.txt': { body: helloTxt },
  '/ws.html': { heading: 'WebSocket echo', status: 'open' },
  '/json.html': { heading: 'JSON echo', shows: ['The text below is posted as the request body to /lua/json.'] },
  '/lua/notes': { heading: 'Notes', shows: ['No notes yet.'] },
  '/tasks.html': { heading: 'Tasks', shows: ['the tasks come from the JSON API at /lua/tasks'] },
};

test('the index page lists every example', async (t) => {
  const page = await openPage(t, site, '/');
  assert.equal(await page.title(), 'tarn example site');
  assert.equal(await page.locator('h1').textContent(), 'tarn example site');
  const hrefs = await page.$$eval('a[href]', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual([...hrefs].sort(), Object.keys(links).sort());
  assertQuiet(page);
});

for (const [href, promise] of Object.entries(links)) {
  test(`the index link ${href} shows its answer`, async (t) => {
    const page = await openPage(t, site, '/');
    let answer;
    page.on('response', (r) => { if (r.request().isNavigationRequest()) answer ??= r; });
    await loads(page, 1, () => page.click(`a[href="${href}"]`));
    assert.equal(page.url(), site.tarn.url(href));
    assert.equal(answer.status(), 200);
    if (promise.heading) assert.equal(await page.locator('h1').textContent(), promise.heading);
    const text = await page.locator('body').innerText();
    for (const shown of promise.shows ?? []) {
      if (shown instanceof RegExp) assert.match(text, shown);
      else assert.ok(text.includes(shown), `${href} does not show "${shown}":\n${text}`);
    }
    if (promise.body) {
      assert.deepEqual(await answer.body(), promise.body);
      assert.equal(text.trim(), promise.body.toString().trim());
    }
    if (promise.status) await page.locator('#status', { hasText: promise.status }).waitFor();
    assertQuiet(page);
  });
}

// The redirect answer is a page that sends the browser on once it has
// loaded: two documents, and the second is the greeting page.
test('the redirect button lands on the greeting page', async (t) => {
  const page = await openPage(t, site, '/');
  const visited = [];
  page.on('load', () => visited.push(new URL(page.url()).pathname));
  await loads(page, 2, () => page.getByRole('button', { name: 'A redirect' }).click());
  assert.deepEqual(visited, ['/lua/go', '/lua/hello']);
  assert.equal(page.url(), site.tarn.url('/lua/hello?name=redirected'));
  assert.equal(await page.locator('h1').textContent(), 'Hello');
  assert.equal(await page.locator('p').first().textContent(),
    'Hello, redirected! This page comes from api.lua.');
  assertQuiet(page);
});

test('the greeting form greets the name typed in', async (t) => {
  const page = await openPage(t, site, '/lua/hello?name=tarn');
  await page.getByLabel('Name').fill('Grace & <Hopper>');
  await loads(page, 1, () => page.getByRole('button', { name: 'Greet' }).click());
  assert.equal(new URL(page.url()).searchParams.get('name'), 'Grace & <Hopper>');
  assert.equal(await page.locator('p').first().textContent(),
    'Hello, Grace & <Hopper>! This page comes from api.lua.');
  assert.equal(await page.getByLabel('Name').inputValue(), 'Grace & <Hopper>');
  assertQuiet(page);
});

test('an answer page leads back to the index', async (t) => {
  const page = await openPage(t, site, '/lua/hello?name=tarn');
  await loads(page, 1, () => page.getByRole('link', { name: 'Back to the index' }).click());
  assert.equal(page.url(), site.tarn.url('/'));
  assert.equal(await page.title(), 'tarn example site');
  assertQuiet(page);
});
