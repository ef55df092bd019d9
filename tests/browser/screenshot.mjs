// The README's picture of the example site's index page, taken the way the
// browser tests see the site:
//   node tests/browser/screenshot.mjs docs/index.png
// (after a build; TARN and TARN_PLUGIN name other builds than build/).
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { Tarn, launchOptions } from './tarn.mjs';

// A fixed window, so that the same page always gives the same picture.
export const VIEWPORT = { width: 960, height: 720 };

// The whole index page as PNG bytes.
export async function indexPicture(browser, tarn) {
  const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
  try {
    const page = await context.newPage();
    await page.goto(tarn.url('/'), { waitUntil: 'load' });
    return await page.screenshot({ fullPage: true, type: 'png', animations: 'disabled' });
  } finally {
    await context.close();
  }
}

// The pixels of two PNG pictures compared in the browser: the number of
// pixels that differ, or -1 when their sizes differ.
export async function differingPixels(browser, a, b) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async ([x, y]) => {
      const pixels = async (base64) => {
        const image = new Image();
        image.src = 'data:image/png;base64,' + base64;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const g = canvas.getContext('2d');
        g.drawImage(image, 0, 0);
        return g.getImageData(0, 0, canvas.width, canvas.height);
      };
      const [p, q] = [await pixels(x), await pixels(y)];
      if (p.width !== q.width || p.height !== q.height) return -1;
      let differ = 0;
      for (let i = 0; i < p.data.length; i += 4) {
        if (p.data[i] !== q.data[i] || p.data[i + 1] !== q.data[i + 1] ||
            p.data[i + 2] !== q.data[i + 2] || p.data[i + 3] !== q.data[i + 3]) differ += 1;
      }
      return differ;
    }, [a.toString('base64'), b.toString('base64')]);
  } finally {
    await page.close();
  }
}

async function main(out) {
  if (!out) {
    console.error('usage: node tests/browser/screenshot.mjs OUT.png');
    process.exit(2);
  }
  const tarn = new Tarn();
  let browser;
  try {
    await tarn.start();
    browser = await chromium.launch(launchOptions());
    writeFileSync(out, await indexPicture(browser, tarn));
  } finally {
    await browser?.close();
    await tarn.stop();
  }
  console.log(`wrote ${out}`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  await main(process.argv[2]);
}
