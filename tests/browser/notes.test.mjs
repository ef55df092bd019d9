// The notes page: notes added, listed, deleted through its forms, kept in
// SQLite across reloads and across browsers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertQuiet, loads, openPage, useSite } from './session.mjs';

const site = useSite();

// The notes as the list shows them, newest first.
function listed(page) {
  return page.locator('ul.notes li span').allTextContents();
}

// Every form of the page is answered with a redirect page that sends the
// browser back to the list: two documents.
async function add(page, text) {
  await page.getByLabel('New note').fill(text);
  await loads(page, 2, () => page.getByRole('button', { name: 'Add' }).click());
  assert.equal(page.url(), site.tarn.url('/lua/notes'));
}

async function remove(page, text) {
  const note = page.locator('ul.notes li').filter({ has: page.locator('span', { hasText: text }) });
  await loads(page, 2, () => note.getByRole('button', { name: 'Delete' }).click());
  assert.equal(page.url(), site.tarn.url('/lua/notes'));
}

const markup = '<script>document.title = "taken"</script> & <b>bold</b>';

test('notes are added, listed newest first, and deleted', async (t) => {
  const page = await openPage(t, site, '/lua/notes');
  assert.equal(await page.locator('h1').textContent(), 'Notes');
  assert.ok((await page.locator('body').innerText()).includes('No notes yet.'));

  await add(page, 'Buy milk');
  assert.deepEqual(await listed(page), ['Buy milk']);
  await add(page, "  it's a note with \"quotes\"  ");
  await add(page, markup);
  assert.deepEqual(await listed(page), [markup, 'it\'s a note with "quotes"', 'Buy milk']);
  // a note is shown as text, never run or taken as markup
  assert.equal(await page.title(), 'Notes');
  assert.equal(await page.locator('ul.notes b').count(), 0);
  assert.match(await page.locator('ul.notes li small').first().textContent(),
    /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);

  await remove(page, 'it\'s a note');
  assert.deepEqual(await listed(page), [markup, 'Buy milk']);
  assertQuiet(page);
});

test('notes survive a reload and show in another browser', async (t) => {
  const page = await openPage(t, site, '/lua/notes');
  const before = await listed(page);
  await add(page, 'kept across reloads');
  await loads(page, 1, () => page.reload());
  assert.deepEqual(await listed(page), ['kept across reloads', ...before]);

  const other = await openPage(t, site, '/lua/notes');
  assert.deepEqual(await listed(other), ['kept across reloads', ...before]);
  await remove(other, 'kept across reloads');
  await loads(page, 1, () => page.reload());
  assert.deepEqual(await listed(page), before);
  assertQuiet(page);
  assertQuiet(other);
});

test('deleting the last note leaves the empty list', async (t) => {
  const page = await openPage(t, site, '/lua/notes');
  for (const text of await listed(page)) await remove(page, text);
  assert.deepEqual(await listed(page), []);
  assert.ok((await page.locator('body').innerText()).includes('No notes yet.'));
  assertQuiet(page);
});
