// Debian's chromium, headless, for the console's tests: never a browser of the driver's own.
// CHROMIUM names another binary; --no-sandbox only when running as root, where chromium's
// sandbox cannot start.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) {
      // not here
    }
  }
  throw new Error('no chromium on PATH (Debian package chromium; or set CHROMIUM)');
}

// A browser context on a fresh profile, removed by close().
export async function launch({ width = 1280, height = 800 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fm-console-chromium.'));
  // Also when the test ends abruptly (playwright ends the browser then).
  process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !asRoot,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--no-default-browser-check'],
    viewport: { width, height },
    timeout: 60000,
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
