// The front end in Debian's Chromium through the loopback test host: the page loads
// from the host's asset function, the bridge is the shell's own script, and every call
// goes through the real command road.
//   node --test tests/e2e/playwright/   (NIVRA_E2E_HOST: the host program)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openHostPage, startHost } from './hostHarness.mjs';

let folder;
let host;
let baseUrl;
let browser;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'nivra-e2e-'));
  host = await startHost(join(folder, 'host'));
  baseUrl = host.url;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const openPage = () => openHostPage(browser, baseUrl);

test('the front end loads through the host and calls the command road', async () => {
  const { context, page, drift, pageErrors } = await openPage();
  try {
    await page.getByRole('heading', { name: 'NIVRA 로그인' }).waitFor();
    assert.equal(await page.evaluate(() => window.__NIVRA__.native), true);

    const settle = (name, args) =>
      page.evaluate(
        ([n, a]) => window.__NIVRA__.invoke(n, a).then(
          (value) => ({ value }),
          (error) => ({ error, plain: Object.getPrototypeOf(error) === Object.prototype })),
        [name, args]);

    // An always-admitted command runs its body: no such job in this workspace.
    const cancel = await settle('task_cancel', {
      payload: { workspace: 'lab-main', jobId: '00000000-0000-4000-8000-000000000001' },
    });
    assert.deepEqual(cancel, {
      error: { code: 'NOT_FOUND', message: '이 작업공간에서 항목을 찾을 수 없습니다.' },
      plain: true,
    });

    // A signed-in command is refused by the gate whatever the caller claims.
    const bootstrap = await settle('bootstrap', { payload: { workspace: 'lab-main', memberVerified: true } });
    assert.equal(bootstrap.error.code, 'AUTH_REQUIRED');

    // Outside a self-check run the self-check commands are refused.
    const report = await settle('selfcheck_report', { payload: { ok: true, details: {} } });
    assert.equal(report.error.code, 'AUTH_REQUIRED');

    assert.deepEqual(drift, []);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

test('the sign-in shows the logo and the page names its icon; both come from the program', async () => {
  const { context, page } = await openPage();
  try {
    await page.getByRole('heading', { name: 'NIVRA 로그인' }).waitFor();
    const logo = page.locator('.signin-card .brand img');
    await logo.waitFor();
    // A logo that failed to load is hidden and has no natural size.
    await page.waitForFunction(() => document.querySelector('.signin-card .brand img')?.complete);
    const drawn = await logo.evaluate((img) => ({ width: img.naturalWidth, height: img.naturalHeight, shown: img.style.visibility !== 'hidden' }));
    assert.deepEqual(drawn, { width: 512, height: 512, shown: true });
    const box = await logo.boundingBox();
    assert.deepEqual([box.width, box.height], [32, 32]);

    const icon = await page.locator('link[rel="icon"]').getAttribute('href');
    assert.equal(icon, '/favicon.svg');
    const served = await page.evaluate(async (path) => {
      const reply = await fetch(path);
      return { type: reply.headers.get('content-type'), text: await reply.text() };
    }, icon);
    assert.match(served.type, /^image\/svg\+xml/);
    assert.match(served.text, /^<svg [^>]*viewBox="0 0 64 64"/);
    const small = await page.evaluate(async () => (await fetch('/brand/nivra-192.png')).headers.get('content-type'));
    assert.match(small, /^image\/png/);
  } finally {
    await context.close();
  }
});

test('the sign-in opens on the dark page with the NIVRA id field taking the keyboard', async () => {
  const { context, page } = await openPage();
  try {
    await page.getByRole('heading', { name: 'NIVRA 로그인' }).waitFor();
    const id = page.getByLabel('NIVRA 아이디', { exact: true });
    await page.waitForFunction(() => document.activeElement?.getAttribute('autocomplete') === 'username');
    await page.keyboard.type('seller');
    assert.equal(await id.inputValue(), 'seller');
    const colours = await page.evaluate(() => [document.documentElement, document.body].map((element) => getComputedStyle(element).backgroundColor));
    assert.deepEqual(colours, ['rgb(17, 21, 26)', 'rgb(17, 21, 26)']);
  } finally {
    await context.close();
  }
});
