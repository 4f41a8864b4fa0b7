// The embedded web client's assets, as a real browser sees them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, watchProblems, baseURL } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('sign-in page loads with its style sheet and no errors', async () => {
  const page = await browser.context.newPage();
  const problems = watchProblems(page);
  const response = await page.goto(baseURL + '/', { waitUntil: 'networkidle' });
  assert.equal(response.status(), 200);
  const headers = response.headers();
  assert.equal(headers['x-frame-options'], 'DENY');
  assert.match(headers['content-security-policy'], /default-src 'self'/);
  const sheets = await page.evaluate(() =>
    [...document.styleSheets].map((s) => ({ href: s.href, rules: s.cssRules.length })));
  assert.ok(sheets.some((s) => s.href.endsWith('/style.css') && s.rules > 0), JSON.stringify(sheets));
  assert.deepEqual(problems, []);
  await page.close();
});

test('fonts decode as WOFF2 and the logo is a transparent wide PNG', async () => {
  const page = await browser.context.newPage();
  const problems = watchProblems(page);
  await page.goto(baseURL + '/', { waitUntil: 'networkidle' });
  const fonts = await page.evaluate(async () => {
    const out = {};
    for (const f of ['Inter-Variable.woff2', 'JetBrainsMono-Variable.woff2']) {
      const face = new FontFace('probe-' + f.length, `url(/fonts/${f})`);
      try { await face.load(); out[f] = face.status; } catch (e) { out[f] = String(e); }
    }
    return out;
  });
  assert.deepEqual(fonts, {
    'Inter-Variable.woff2': 'loaded',
    'JetBrainsMono-Variable.woff2': 'loaded',
  });
  const logo = await page.evaluate(async () => {
    const img = new Image();
    img.src = '/quorvane-postvale.png';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const corner = ctx.getImageData(0, 0, 1, 1).data[3];
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let opaque = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) opaque++;
    return { w: img.naturalWidth, h: img.naturalHeight, corner, opaque };
  });
  assert.ok(Math.abs(logo.w - 1318) <= 50 && Math.abs(logo.h - 463) <= 50, JSON.stringify(logo));
  assert.equal(logo.corner, 0, 'transparent background');
  assert.ok(logo.opaque > 1000, 'the logo draws something');
  assert.deepEqual(problems, []);
  await page.close();
});
