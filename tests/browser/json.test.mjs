// The JSON page: a text posted from the page's form, and what the decoder
// made of it shown in the status line, the greeting and the member table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertQuiet, openPage, useSite } from './session.mjs';

const site = useSite();

// text: what goes into the text area (undefined: the page's own text).
// The rows are [key, Lua type, as Lua shows it].
const cases = [
  {
    about: 'the page\'s own text',
    status: 'Decoded a table with 5 entries.',
    greeting: 'Hello, Ada!',
    rows: [
      ['admin', 'boolean', 'true'],
      ['age', 'number', '36.0'],
      ['languages', 'table', 'a table of 2 entries'],
      ['motto', 'string', 'line one\\nline two'],
      ['name', 'string', 'Ada'],
    ],
  },
  {
    about: 'an array, keyed from 0',
    text: '[10, "x", false, {"a": 1}]',
    status: 'Decoded a table with 4 entries.',
    greeting: '',
    rows: [
      ['0', 'number', '10.0'],
      ['1', 'string', 'x'],
      ['2', 'boolean', 'false'],
      ['3', 'table', 'a table of 1 entries'],
    ],
  },
  {
    about: 'a name with markup and non-ASCII letters',
    text: '{"name": "<i>Grüße</i> & 世界"}',
    status: 'Decoded a table with 1 entries.',
    greeting: 'Hello, <i>Grüße</i> & 世界!',
    rows: [['name', 'string', '<i>Grüße</i> & 世界']],
  },
  { about: 'a lone string', text: '"just text"', status: 'Decoded a string, which Lua shows as just text' },
  { about: 'a lone number', text: '2.5', status: 'Decoded a number, which Lua shows as 2.5' },
  {
    about: 'a text that is not JSON',
    text: 'not json',
    status: 'no value: the text is empty, null, or not JSON the decoder accepts',
    error: true,
  },
];

for (const c of cases) {
  test(`the JSON page decodes ${c.about}`, async (t) => {
    const page = await openPage(t, site, '/json.html');
    const status = page.locator('#status');
    if (c.text !== undefined) await page.getByLabel('JSON text').fill(c.text);
    const posted = page.waitForResponse(site.tarn.url('/lua/json'));
    await page.getByRole('button', { name: 'Post' }).click();
    assert.equal((await posted).status(), 200);
    // the page shows "posting" until the answer is in
    await page.locator('#status:not(:text-is("posting"))').waitFor();
    assert.equal(await status.textContent(), c.status);
    assert.equal(await status.getAttribute('class'), c.error ? 'error' : '');
    assert.equal(await page.locator('#greeting').textContent(), c.greeting ?? '');
    const rows = await page.$$eval('#members tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, c.rows ?? []);
    assert.equal(await page.locator('#members').isVisible(), c.rows !== undefined);
    // the raw answer is the JSON the script sent
    JSON.parse(await page.locator('#answer').textContent());
    assertQuiet(page);
  });
}
