// Pages whose scripts fail: the browser gets the host's short 500 answer,
// which tells nothing of the error, while the log has the details; the
// pages themselves raise no uncaught error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loads, openPage, useSite } from './session.mjs';

const site = useSite({
  // fails while running, before it sends anything
  'config/lua/notes.lua': 'local broken = nil\nerror("notes broke on purpose: " .. tostring(broken))\n',
  // does not even load
  'config/lua/json.lua': 'local answer = = "json broke on purpose"\n',
});

const HOST_500 = '500 Internal Server Error';

// The browser logs the failed load of a 500 answer as a console error;
// that is the only console error these pages may show.
function only500s(page) {
  return page.consoleErrors.filter((e) => !e.includes('the server responded with a status of 500'));
}

test('a page whose script fails shows the host\'s 500 text', async (t) => {
  const page = await openPage(t, site, '/');
  let answer;
  page.on('response', (r) => { if (r.request().isNavigationRequest()) answer = r; });
  await loads(page, 1, () => page.getByRole('link', { name: 'Notes' }).click());
  assert.equal(page.url(), site.tarn.url('/lua/notes'));
  assert.equal(answer.status(), 500);
  assert.equal((await page.locator('body').innerText()).trim(), HOST_500);
  await site.tarn.waitForLog('notes broke on purpose: nil');
  assert.deepEqual(page.uncaught, []);
  assert.deepEqual(only500s(page), []);
});

test('the JSON page says so when its script fails', async (t) => {
  const page = await openPage(t, site, '/json.html');
  const posted = page.waitForResponse(site.tarn.url('/lua/json'));
  await page.getByRole('button', { name: 'Post' }).click();
  assert.equal((await posted).status(), 500);
  const status = page.locator('#status');
  await page.locator('#status:not(:text-is("posting"))').waitFor();
  assert.equal(await status.textContent(), 'The answer is not JSON.');
  assert.equal(await status.getAttribute('class'), 'error');
  assert.equal((await page.locator('#answer').textContent()).trim(), HOST_500);
  await site.tarn.waitForLog("json.lua:1: unexpected symbol near '='");
  assert.deepEqual(page.uncaught, []);
  assert.deepEqual(only500s(page), []);
});
