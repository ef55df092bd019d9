// The README's picture of the index page is what the site serves now:
// a fresh picture taken the same way has the same pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './tarn.mjs';
import { differingPixels, indexPicture } from './screenshot.mjs';
import { useSite } from './session.mjs';

const site = useSite();
const committed = join(ROOT, 'docs', 'index.png');

test('docs/index.png shows the index page as it is served', async () => {
  const fresh = await indexPicture(site.browser, site.tarn);
  const differ = await differingPixels(site.browser, readFileSync(committed), fresh);
  assert.equal(differ, 0, differ < 0
    ? 'docs/index.png has another size than the page: retake it with node tests/browser/screenshot.mjs docs/index.png'
    : `${differ} pixels of docs/index.png differ from the page: retake it with node tests/browser/screenshot.mjs docs/index.png`);
});
