// The front end in Debian's Chromium through the loopback test host: the page loads
// from the host's asset function, the bridge is the shell's own script, and every call
// goes through the real command road.
//   node --test tests/e2e/playwright/   (NIVRA_E2E_HOST: the host program)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';

const repo = resolve(import.meta.dirname, '../../..');
const { chromium } = createRequire(join(repo, 'frontend/package.json'))('playwright-core');
const hostProgram = process.env.NIVRA_E2E_HOST ?? join(repo, 'build/tests/e2e/host/nivra-e2e-host');

let folder;
let host;
let baseUrl;
let browser;

function startHost() {
  folder = mkdtempSync(join(tmpdir(), 'nivra-e2e-'));
  host = spawn(hostProgram, [join(folder, 'host')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolveUrl, reject) => {
    host.once('exit', (code) => reject(new Error(`host exited with ${code}`)));
    createInterface({ input: host.stdout }).on('line', (line) => {
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) resolveUrl(match[1]);
    });
  });
}

before(async () => {
  baseUrl = await startHost();
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// A page with the shell's bridge in place before any page script, and a watch on the
// failures the front end reports: a reply-check or unexpected-code report means the
// native replies drifted from the front end's checks.
async function openPage() {
  const context = await browser.newContext();
  const bridge = await (await fetch(new URL('__nivra/bridge.js', baseUrl))).text();
  await context.addInitScript({ content: bridge });
  const page = await context.newPage();
  const drift = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__nivra/invoke')) return;
    const message = JSON.parse(request.postData() ?? '{}');
    if (message.cmd !== 'support_record') return;
    const codes = JSON.stringify(JSON.parse(message.body));
    if (/_INVALID_RESPONSE"|"UNEXPECTED_/.test(codes)) drift.push(codes);
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(baseUrl);
  return { context, page, drift, pageErrors };
}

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
