// The WebSocket page: messages typed in and sent, and their echoes shown
// in the page's log, in order, whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertQuiet, openPage, useSite } from './session.mjs';

const site = useSite();

async function send(page, text) {
  await page.getByLabel('message').fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
}

// The texts of the log's lines of one kind ("sent" or "echo").
function logLines(page, kind) {
  return page.$$eval(`#log .${kind}`, (divs) => divs.map((d) => d.textContent));
}

test('the WebSocket page echoes a short and a 100 KiB message', async (t) => {
  const page = await openPage(t, site, '/ws.html');
  await page.locator('#status', { hasText: 'open' }).waitFor();
  assert.ok(await page.getByRole('button', { name: 'Send' }).isEnabled());

  const messages = ['Hello, tarn', 'Grüße, 世界 <b>&amp;</b>'];
  // 100 KiB of text with a counter in every line, so a lost or repeated
  // piece cannot go unnoticed
  let big = '';
  for (let i = 0; big.length < 100 * 1024; i += 1) big += `piece ${String(i).padStart(6, '0')} of the big message; `;
  messages.push(big.slice(0, 100 * 1024));

  for (const [i, text] of messages.entries()) {
    await send(page, text);
    await page.locator('#log .echo').nth(i).waitFor();
  }
  assert.deepEqual(await logLines(page, 'sent'), messages.map((m) => `sent: ${m}`));
  assert.deepEqual(await logLines(page, 'echo'), messages.map((m) => `echo: ${m}`));
  assert.equal(await page.locator('#status').textContent(), 'open');
  assertQuiet(page);
});
