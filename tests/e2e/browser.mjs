// Launches Debian's Chromium headless for a test, with the flags this
// sandboxed machine needs (no background network, no sandbox as root).
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const baseURL = process.env.POSTVALE_URL;
if (!baseURL) throw new Error('POSTVALE_URL is not set; run the tests through tests/e2e/run');

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'pv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Collects console errors, failed requests and error statuses of a page (CSP
// violations show up as console errors). The browser's own favicon probe is
// not ours: the client ships no favicon.
export function watchProblems(page) {
  const problems = [];
  const ours = (url) => !url.endsWith('/favicon.ico');
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Failed loads are reported with their address by the response hook.
    if (m.text().startsWith('Failed to load resource')) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && ours(r.url())) problems.push(`${r.status()}: ${r.url()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => { if (ours(r.url())) problems.push(`request failed: ${r.url()}`); });
  return problems;
}
