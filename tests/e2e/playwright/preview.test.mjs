// The plain Vite build in Debian's Chromium, with no desktop shell: the sign-in cannot
// succeed, the sign-in screen offers the browser preview, and the preview's inventory
// screen works on the synthetic store in the browser's local storage; there is no
// marketplace search, and product photos say they need the installed program.
//   node --test tests/e2e/playwright/   (frontend/dist must be built)
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, resolve, sep } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const repo = resolve(import.meta.dirname, '../../..');
const { chromium } = createRequire(join(repo, 'frontend/package.json'))('playwright-core');
const dist = resolve(process.env.NIVRA_FRONTEND_DIST ?? join(repo, 'frontend/dist'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

let server;
let baseUrl;
let browser;

// Serves the built files as they are; "/" is the index, anything outside dist is refused.
function serveDist() {
  server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = resolve(dist, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(dist + sep) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  return new Promise((resolveUrl) => {
    server.listen(0, '127.0.0.1', () => resolveUrl(`http://127.0.0.1:${server.address().port}/`));
  });
}

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), `no front-end build in ${dist}; build it first`);
  baseUrl = await serveDist();
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done()));
});

test('outside the desktop shell the preview shows the 24 demo items and searches them', async () => {
  // Tall enough for the virtual list to draw every demo row at once.
  const context = await browser.newContext({ viewport: { width: 1440, height: 2600 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  try {
    await page.goto(baseUrl);
    assert.equal(await page.evaluate(() => window.__NIVRA__), undefined);

    // The sign-in says it needs the installed program, and the preview is the way on.
    await page.getByText('NIVRA 앱에서 로그인해 주세요.').waitFor();
    assert.equal(await page.getByLabel('NIVRA 아이디').isDisabled(), true);
    await page.getByRole('button', { name: '브라우저 미리보기 열기' }).click();

    await page.getByRole('heading', { name: '재고 관리', level: 1 }).waitFor();
    await page.getByText('현재 재고 48개 (직접 등록만)').waitFor();
    await page.getByText('매입가 미확인 3개').waitFor();
    const rows = page.getByRole('list', { name: '재고 목록' }).getByRole('listitem');
    await page.waitForFunction(
      () => document.querySelectorAll('[role="list"][aria-label="재고 목록"] [role="listitem"]').length === 24,
    );
    const texts = await rows.allTextContents();
    assert.equal(texts.length, 24);
    for (let code = 1001; code <= 1008; code += 1) {
      assert.equal(texts.filter((text) => text.includes(`VS-${code}`)).length, 3, `VS-${code}`);
    }

    // A lower-case search finds the upper-case model codes, and the chips count only the found rows.
    await page.getByRole('searchbox', { name: '재고 검색' }).fill('vs-1003');
    await page.getByRole('button', { name: '직접 등록 6' }).waitFor();
    const found = await rows.allTextContents();
    assert.equal(found.length, 3);
    for (const text of found) assert.match(text, /VS-1003/);

    // Without the installed program there is no marketplace search: a new item is typed
    // in by hand, and its photo says where it can be seen.
    await page.getByRole('searchbox', { name: '재고 검색' }).fill('');
    await page.getByRole('button', { name: '새 재고', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '새 재고' });
    await dialog.getByLabel('상품명', { exact: true }).waitFor();
    assert.equal(await dialog.getByRole('radiogroup', { name: '입력 방법' }).count(), 0);
    await dialog.getByLabel('상품명', { exact: true }).fill('미리보기 운동화');
    await dialog.getByLabel('사이즈', { exact: true }).fill('270');
    await dialog.getByLabel('KREAM 상품번호').fill('101');
    await dialog.getByRole('button', { name: '재고 저장' }).click();
    await dialog.waitFor({ state: 'detached' });
    await rows.filter({ hasText: '미리보기 운동화' }).getByRole('img', { name: 'Windows 앱에서 조회' }).waitFor();

    // Features that need the installed program refuse with their own message.
    await page.getByRole('navigation', { name: '미리보기 화면' }).getByRole('button', { name: '자료 · 복구' }).click();
    await page.getByRole('heading', { name: '자료 · 복구', level: 1 }).waitFor();
    await page.getByText('설치한 NIVRA 앱에서 복사본을 선택해 주세요.').first().waitFor();

    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
