// The forms of the index page and the cookie page, used as a person uses
// them: fields typed in, files chosen, answers read off the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { assertQuiet, loads, openPage, tableRows, useSite } from './session.mjs';

const site = useSite();

const echoCases = [
  { name: 'Ada', message: 'Hello & welcome' }, // the form as it comes
  { name: 'Ada <b>Lovelace</b>', message: '50% + 50% = "all"; it\'s Grüße, 世界 & more' },
];

for (const fields of echoCases) {
  test(`the echo form shows back ${JSON.stringify(fields)}`, async (t) => {
    const page = await openPage(t, site, '/');
    const form = page.locator('form[action="/lua/echo"]');
    await form.getByLabel('Name').fill(fields.name);
    await form.getByLabel('Message').fill(fields.message);
    await loads(page, 1, () => form.getByRole('button', { name: 'Send' }).click());
    assert.equal(page.url(), site.tarn.url('/lua/echo'));
    assert.equal(await page.locator('h1').textContent(), 'Form echo');
    assert.ok((await page.locator('body').innerText()).includes('The fields of your POST:'));
    assert.deepEqual(await tableRows(page), fields);
    // what was typed is shown as text, never taken as markup
    assert.equal(await page.locator('table b').count(), 0);
    assertQuiet(page);
  });
}

test('the cookie page shows the cookies the browser sent', async (t) => {
  const page = await openPage(t, site, '/');
  const intro = page.locator('p', { hasText: 'This answer sets the cookie' });
  await loads(page, 1, () => page.getByRole('link', { name: 'A cookie' }).click());
  assert.equal(await intro.textContent(), 'This answer sets the cookie visits=1. Reload to count.');
  assert.deepEqual(await tableRows(page), {});

  await loads(page, 1, () => page.reload());
  assert.equal(await intro.textContent(), 'This answer sets the cookie visits=2. Reload to count.');
  assert.deepEqual(await tableRows(page), { visits: '1' });
  const kept = await page.context().cookies();
  assert.deepEqual(kept.map((c) => [c.name, c.value, c.path]), [['visits', '2', '/lua']]);

  // a cookie of the browser's own shows beside it
  await page.context().addCookies([{ name: 'flavour', value: 'oatmeal', url: site.tarn.url('/lua/') }]);
  await loads(page, 1, () => page.reload());
  assert.equal(await intro.textContent(), 'This answer sets the cookie visits=3. Reload to count.');
  assert.deepEqual(await tableRows(page), { flavour: 'oatmeal', visits: '2' });
  assertQuiet(page);
});

// 300 KiB that a careless multipart reader would mangle: every byte
// value, zero bytes, CR LF pairs, and lines that look like boundaries.
function awkwardBytes() {
  const parts = [];
  let x = 12345;
  for (let i = 0; i < 300; i += 1) {
    const block = Buffer.alloc(1024);
    for (let j = 0; j < block.length; j += 1) {
      x = (x * 1103515245 + 12345) >>> 0;
      block[j] = x >>> 24;
    }
    block.write('\r\n------WebKitFormBoundary\r\n--\r\n\0', (i * 7) % 900, 'latin1');
    parts.push(block);
  }
  return Buffer.concat(parts);
}

test('an uploaded file is kept and downloads back unchanged', async (t) => {
  const bytes = awkwardBytes();
  const page = await openPage(t, site, '/');
  const form = page.locator('form[action="/lua/upload"]');
  await form.getByLabel('File').setInputFiles({ name: 'data file.bin', mimeType: 'application/octet-stream', buffer: bytes });
  await form.getByLabel('Note').fill('from the browser');
  await loads(page, 1, () => form.getByRole('button', { name: 'Upload' }).click());
  assert.equal(page.url(), site.tarn.url('/lua/upload'));
  assert.equal(await page.locator('h1').textContent(), 'Upload');
  // the kept name has the blank replaced
  assert.deepEqual(await tableRows(page), {
    name: 'data_file.bin', size: String(bytes.length), type: 'application/octet-stream', note: 'from the browser',
  });

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download it again' }).click(),
  ]);
  assert.equal(download.url(), site.tarn.url('/lua/uploads/data_file.bin'));
  assert.equal(download.suggestedFilename(), 'data_file.bin');
  assert.ok(readFileSync(await download.path()).equals(bytes), 'the download differs from the upload');
  assertQuiet(page);
});
