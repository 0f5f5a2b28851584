// The real sign-in in Debian's Chromium through the loopback test host, against the
// fake vendor and marketplace services: the member form refusing a wrong password, the
// member and KREAM e-mail logins reaching the inventory screen, the narrow layouts of
// the main frame, and the display preferences kept across a reload. The host runs the
// controlled browser headless; it must leave none behind when it stops.
//   node --test tests/e2e/playwright/   (NIVRA_E2E_HOST, NIVRA_FAKE_PEERS: the programs)
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SIGN_IN_WAIT, openHostPage, startHostForFake, suiteWithFakes,
} from './hostHarness.mjs';

const PREFERENCES_KEY = 'nivra-stoneleaf-preferences-v1';

let host;
let hostDir;
const suite = suiteWithFakes('nivra-e2e-signin-', async ({ folder, fake }) => {
  hostDir = join(folder, 'host');
  host = await startHostForFake(hostDir, fake);
});

// A page of the host; `checkClean` fails the test on any reported reply drift or page
// error so far.
async function openPage(viewport = { width: 1440, height: 900 }) {
  const opened = await openHostPage(suite.browser, host.url, { viewport });
  const checkClean = () => {
    assert.deepEqual(opened.drift, [], 'the front end reported replies it could not accept');
    assert.deepEqual(opened.pageErrors, []);
  };
  return { ...opened, checkClean };
}

const inventoryHeading = (page) => page.getByRole('heading', { name: '재고 관리', level: 1 });

// A page that the signed-in connection takes straight to the inventory screen.
async function openSignedIn(viewport) {
  const opened = await openPage(viewport);
  await inventoryHeading(opened.page).waitFor({ timeout: SIGN_IN_WAIT });
  return opened;
}

function invoke(page, cmd, payload) {
  return page.evaluate(
    ([c, p]) => window.__NIVRA__.invoke(c, { payload: p }).then((value) => value, (error) => ({ error })),
    [cmd, payload],
  );
}

// Live processes whose browser profile lies under `root`.
function browsersUnder(root) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!args.some((arg) => arg.startsWith(`--user-data-dir=${root}`))) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z') found.push(Number(pid));
    } catch {
      // The process ended while it was being read.
    }
  }
  return found;
}

test('a wrong member password is refused; the member and KREAM logins land on the inventory screen', async () => {
  const { vendor, kream } = suite.fake.settings.accounts;
  const { context, page, checkClean } = await openPage();
  await page.getByRole('heading', { name: 'NIVRA 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });

  await page.getByLabel('NIVRA 아이디', { exact: true }).fill(vendor.username);
  await page.getByLabel('비밀번호', { exact: true }).fill(`${vendor.password}-not`);
  await page.getByRole('button', { name: '로그인', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'NIVRA 로그인 정보를 확인해 주세요.' }).waitFor();
  assert.equal(await inventoryHeading(page).count(), 0);
  const refused = await invoke(page, 'connection_status', { workspace: 'lab-main' });
  assert.equal(refused.errorCode, 'MEMBER_AUTH_REJECTED');
  assert.equal(refused.memberVerified, false);

  await page.getByLabel('비밀번호', { exact: true }).fill(vendor.password);
  await page.getByRole('button', { name: '로그인', exact: true }).click();
  await page.getByRole('heading', { name: 'KREAM 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });
  await page.getByLabel('KREAM 이메일', { exact: true }).fill(kream.email);
  await page.getByLabel('KREAM 비밀번호', { exact: true }).fill(kream.password);
  await page.getByRole('button', { name: 'KREAM 로그인', exact: true }).click();

  await inventoryHeading(page).waitFor({ timeout: SIGN_IN_WAIT });
  await page.getByRole('navigation', { name: '작업 탐색' }).waitFor();
  const status = await invoke(page, 'connection_status', { workspace: 'lab-main' });
  assert.equal(status.phase, 'identityVerified');
  assert.equal(status.accountVerified, true);
  assert.equal(status.errorCode, null);
  assert.deepEqual(browsersUnder(hostDir).length > 0, true, 'the signed-in connection runs its browser');
  checkClean();
  await context.close();
});

test('at 1,000 px the section menu folds behind the menu toggle; at 700 px the rail sits at the bottom', async () => {
  // Wide: the menu is always shown and there is no toggle.
  {
    const { context, page, checkClean } = await openSignedIn({ width: 1440, height: 900 });
    assert.equal(await page.getByRole('button', { name: '작업 메뉴' }).count(), 0);
    assert.equal(await page.getByRole('group', { name: '중메뉴' }).isVisible(), true);
    checkClean();
    await context.close();
  }

  // At most 1,100 px: a panel that the toggle, Escape, the current section and a wider
  // window open and close; the rail keeps its place at the side and its tooltips.
  {
    const { context, page, checkClean } = await openSignedIn({ width: 1000, height: 800 });
    const shell = page.locator('.app-shell');
    const menu = page.getByRole('group', { name: '중메뉴' });
    const toggle = page.getByRole('button', { name: '작업 메뉴' });
    await menu.waitFor({ state: 'hidden' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    await menu.waitFor();
    assert.match(await shell.getAttribute('class'), /\bnav-open\b/);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    assert.equal(await toggle.evaluate((el) => el === document.activeElement), true);

    const rail = page.getByRole('group', { name: '대메뉴' });
    await rail.getByRole('button', { name: 'INVENTORY' }).click();
    await menu.waitFor();
    await rail.getByRole('button', { name: 'INVENTORY' }).click();
    await menu.waitFor({ state: 'hidden' });
    await rail.getByRole('button', { name: '도구' }).hover();
    await page.getByRole('tooltip').filter({ hasText: '도구' }).waitFor();
    const side = await rail.boundingBox();
    assert.ok(side.x < 40 && side.height > side.width, 'the rail stays a column at the left');

    await toggle.click();
    await menu.waitFor();
    await page.setViewportSize({ width: 1200, height: 800 });
    await toggle.waitFor({ state: 'detached' });
    assert.doesNotMatch(await shell.getAttribute('class'), /\bnav-open\b/);
    assert.equal(await menu.isVisible(), true);
    checkClean();
    await context.close();
  }

  // At most 760 px: the rail is a bar fixed at the bottom centre, the menu a sheet above
  // it, and hovering a section shows no tooltip.
  {
    const viewport = { width: 700, height: 900 };
    const { context, page, checkClean } = await openSignedIn(viewport);
    const rail = page.getByRole('group', { name: '대메뉴' });
    assert.equal(await page.locator('.app-nav').evaluate((el) => getComputedStyle(el).position), 'fixed');
    const bar = await rail.boundingBox();
    assert.ok(viewport.height - (bar.y + bar.height) <= 16, `rail bottom at ${bar.y + bar.height}`);
    assert.ok(Math.abs(bar.x + bar.width / 2 - viewport.width / 2) <= 2, `rail centre at ${bar.x + bar.width / 2}`);
    assert.ok(bar.width < viewport.width / 2, 'the rail is a row of buttons, not a column');

    await page.getByRole('button', { name: '작업 메뉴' }).click();
    const menu = page.getByRole('group', { name: '중메뉴' });
    await menu.waitFor();
    const sheet = await menu.boundingBox();
    assert.ok(sheet.y + sheet.height <= bar.y, 'the menu sheet sits above the rail');
    assert.ok(sheet.width > viewport.width - 40, 'the menu sheet spans the window');

    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    await rail.getByRole('button', { name: '도구' }).hover();
    assert.equal(await page.getByRole('tooltip').count(), 0);
    const target = await rail.getByRole('button', { name: '도구' }).boundingBox();
    assert.ok(target.height >= 44 && target.width >= 44, 'touch targets of at least 44 px');
    checkClean();
    await context.close();
  }
});

test('display preferences are stored as exact JSON and survive a reload', async () => {
  const { context, page, checkClean } = await openSignedIn();
  const stored = () => page.evaluate((key) => window.localStorage.getItem(key), PREFERENCES_KEY);
  const shell = page.locator('.app-shell');
  assert.doesNotMatch(await shell.getAttribute('class'), /\breduce-motion\b/);

  await page.getByRole('button', { name: '화면 설정' }).click();
  const dialog = page.getByRole('dialog', { name: '화면 설정' });
  await dialog.getByLabel('촘촘하게').check();
  await dialog.getByLabel('확인 후 빼기').check();
  await dialog.getByLabel('화면 움직임 줄이기').check();
  await dialog.getByRole('button', { name: '설정 저장' }).click();
  await dialog.waitFor({ state: 'detached' });

  const expected = '{"version":1,"density":"compact","reduceMotion":true,"saleDeduct":"confirm"}';
  assert.equal(await stored(), expected);
  assert.match(await shell.getAttribute('class'), /\breduce-motion\b/);
  assert.equal(await shell.getAttribute('data-density'), 'compact');

  await page.reload();
  await inventoryHeading(page).waitFor({ timeout: SIGN_IN_WAIT });
  assert.equal(await stored(), expected);
  assert.match(await shell.getAttribute('class'), /\breduce-motion\b/);
  assert.equal(await shell.getAttribute('data-density'), 'compact');
  await page.getByRole('button', { name: '화면 설정' }).click();
  assert.equal(await dialog.getByLabel('촘촘하게').isChecked(), true);
  assert.equal(await dialog.getByLabel('확인 후 빼기').isChecked(), true);
  assert.equal(await dialog.getByLabel('화면 움직임 줄이기').isChecked(), true);
  checkClean();
  await context.close();
});

test('the stopped host leaves no controlled browser behind', async () => {
  await host.stop();
  // The host closes the browser before it exits; the processes may take a moment to be
  // reaped, so the check waits for them, bounded.
  const deadline = Date.now() + 15_000;
  while (browsersUnder(hostDir).length > 0 && Date.now() < deadline) await delay(100);
  assert.deepEqual(browsersUnder(hostDir), []);
});

test('accounts saved at sign-in fill both steps after a restart', async () => {
  const { vendor, kream } = suite.fake.settings.accounts;
  const dir = join(suite.folder, 'saving', 'host');
  mkdirSync(join(suite.folder, 'saving'));
  let saving = await startHostForFake(dir, suite.fake);
  try {
    let { context, page, checkClean } = await openHostPage(suite.browser, saving.url, { viewport: { width: 1440, height: 900 } })
      .then((opened) => ({ ...opened, checkClean: () => assert.deepEqual([opened.drift, opened.pageErrors], [[], []]) }));
    await page.getByRole('heading', { name: 'NIVRA 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });
    await page.getByLabel('NIVRA 아이디', { exact: true }).fill(vendor.username);
    await page.getByLabel('비밀번호', { exact: true }).fill(vendor.password);
    await page.getByLabel('이 기기에서 계정 저장').check();
    await page.getByRole('button', { name: '로그인', exact: true }).click();
    await page.getByRole('heading', { name: 'KREAM 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });
    await page.getByLabel('KREAM 이메일', { exact: true }).fill(kream.email);
    await page.getByLabel('KREAM 비밀번호', { exact: true }).fill(kream.password);
    await page.getByLabel('이 기기에서 계정 저장').check();
    await page.getByRole('button', { name: 'KREAM 로그인', exact: true }).click();
    await inventoryHeading(page).waitFor({ timeout: SIGN_IN_WAIT });

    // The account dialog names the saved marketplace account.
    await page.getByRole('button', { name: /KREAM 연결됨/ }).click();
    await page.getByRole('menuitem', { name: '저장 계정' }).or(page.getByRole('button', { name: '저장 계정' })).first().click();
    const accounts = page.getByRole('dialog', { name: '계정 · KREAM 연결' });
    await accounts.getByText(kream.email, { exact: true }).waitFor();
    checkClean();
    await context.close();
    await saving.stop();

    // After a restart both steps offer the saved accounts.
    saving = await startHostForFake(dir, suite.fake, { reopen: true });
    ({ context, page } = await openHostPage(suite.browser, saving.url, { viewport: { width: 1440, height: 900 } }));
    await page.getByRole('heading', { name: 'NIVRA 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });
    await page.waitForFunction((name) => document.querySelector('input[autocomplete="username"]')?.value === name, vendor.username);
    assert.equal(await page.getByLabel('비밀번호', { exact: true }).getAttribute('placeholder'), '저장된 비밀번호');
    await page.getByRole('button', { name: '로그인', exact: true }).click();
    await page.getByRole('heading', { name: 'KREAM 로그인', level: 1 }).waitFor({ timeout: SIGN_IN_WAIT });
    await page.waitForFunction((email) => document.querySelector('input[type="email"]')?.value === email, kream.email);
    assert.equal(await page.getByLabel('KREAM 비밀번호', { exact: true }).getAttribute('placeholder'), '저장된 비밀번호');
    assert.equal(await page.getByLabel('이 기기에서 계정 저장').isChecked(), true);
    await context.close();
  } finally {
    await saving.stop();
  }
});
