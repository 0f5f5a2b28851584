// The inventory screens in Debian's Chromium through the loopback test host, signed in
// for real against the fake vendor and marketplace services: saving, the activity log,
// archive and restore, export and re-import, a save whose reply was lost and confirmed
// after a restart and a new sign-in, and a list of 10,000 items that scrolls and searches.
//   node --test tests/e2e/playwright/   (NIVRA_E2E_HOST, NIVRA_FAKE_PEERS: the programs)
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openHostPage, signIn, startHostForFake, suiteWithFakes,
} from './hostHarness.mjs';

const WORKSPACE = 'lab-main';

const suite = suiteWithFakes('nivra-e2e-inv-');

// A host that signs in against the fake services, on `dir` (a new folder, or with
// `reopen` the folder of an earlier run).
const startSignedIn = (dir, { reopen = false } = {}) => startHostForFake(dir, suite.fake, { reopen });

const newFolder = () => join(suite.newFolder(), 'host');

// A page of the host, signed in and on the inventory screen; `checkClean` fails the
// test on any reported reply drift or page error so far.
async function openInventory(url, { viewport = { width: 1440, height: 900 }, route } = {}) {
  const { context, page, drift, pageErrors } = await openHostPage(suite.browser, url, { viewport, route });
  await signIn(page, suite.fake.settings.accounts);
  const checkClean = () => {
    assert.deepEqual(drift, [], 'the front end reported replies it could not accept');
    assert.deepEqual(pageErrors, []);
  };
  return { context, page, checkClean };
}

// A command through the page's bridge, as the front end sends it; the reply value, or
// {error} for a refusal.
function invoke(page, cmd, payload) {
  return page.evaluate(
    ([c, p]) => window.__NIVRA__.invoke(c, { payload: p }).then((value) => value, (error) => ({ error })),
    [cmd, payload],
  );
}

const rowsOf = (page) => page.getByRole('list', { name: '재고 목록' }).getByRole('listitem');

async function saveItem(page, { name, sku, size = '270', quantity = '1', price = '', store = '' }) {
  await page.getByRole('button', { name: '새 재고', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: '새 재고' });
  // Inside the shell a new item starts in search mode; these items are typed in by hand.
  await dialog.getByRole('radio', { name: '직접 입력' }).click();
  await dialog.getByLabel('상품명', { exact: true }).fill(name);
  await dialog.getByLabel('모델 번호', { exact: true }).fill(sku);
  await dialog.getByLabel('사이즈', { exact: true }).fill(size);
  await dialog.getByLabel('수량', { exact: true }).fill(quantity);
  await dialog.getByLabel('개당 매입가', { exact: true }).fill(price);
  await dialog.getByLabel('구매일', { exact: true }).fill('2026-03-01');
  await dialog.getByLabel('구매처', { exact: true }).fill(store);
  await dialog.getByRole('button', { name: '재고 저장' }).click();
  return dialog;
}

// Goes to the screen `label` of the menu section `section` and waits for its heading.
async function openScreen(page, section, label) {
  await page.getByRole('group', { name: '대메뉴' }).getByRole('button', { name: section }).click();
  await page.getByRole('group', { name: '중메뉴' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor();
}

test('saving, archive and restore, export and re-import through the real command road', async () => {
  const host = await startSignedIn(newFolder());
  const { context, page, checkClean } = await openInventory(host.url);
  try {
    // A new item: its row, the notice, and an entry in the activity log.
    const dialog = await saveItem(page, { name: '나이키 덩크 로우', sku: 'DD1391-100', price: '129000', store: '무신사' });
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: '재고를 등록했습니다.' }).waitFor();
    await rowsOf(page).filter({ hasText: 'DD1391-100' }).waitFor();
    await saveItem(page, { name: '아디다스 삼바', sku: 'B75806', size: '260', quantity: '2' });
    await rowsOf(page).filter({ hasText: 'B75806' }).waitFor();
    assert.equal(await rowsOf(page).count(), 2);

    await openScreen(page, '도구', '작업 기록');
    const log = page.getByRole('list', { name: '작업 기록 목록' }).getByRole('listitem');
    assert.deepEqual((await log.allTextContents()).map((text) => text.replace(/^\d\d:\d\d/, '')), [
      '재고를 등록했습니다.',
      '재고를 등록했습니다.',
    ]);
    await openScreen(page, 'INVENTORY', '재고 관리');

    // Archive moves the item under 정리함; restore brings it back.
    await rowsOf(page).filter({ hasText: 'DD1391-100' }).click();
    await page.getByRole('dialog', { name: '재고 상세' }).getByRole('button', { name: '정리함으로 옮기기' }).click();
    await page.getByRole('dialog', { name: '재고를 정리함으로 옮길까요?' }).getByRole('button', { name: '정리함으로 이동' }).click();
    await page.getByRole('button', { name: '정리함 1', exact: true }).waitFor();
    await page.getByRole('button', { name: '정리함 1', exact: true }).click();
    await rowsOf(page).filter({ hasText: 'DD1391-100' }).filter({ hasText: '정리됨' }).waitFor();
    assert.equal(await rowsOf(page).count(), 1);
    await rowsOf(page).first().click();
    await page.getByRole('dialog', { name: '재고 상세' }).getByRole('button', { name: '정리함에서 되돌리기' }).click();
    await page.getByRole('button', { name: '정리함 0', exact: true }).waitFor();
    await page.getByRole('button', { name: '전체', exact: true }).click();
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('[aria-label="재고 목록"] [role="listitem"]')];
      return rows.length === 2 && rows.every((row) => !row.textContent.includes('정리됨'));
    });

    // Export downloads the workspace file.
    await page.getByRole('button', { name: '재고 더 보기' }).click();
    await page.getByRole('menuitem', { name: '자료 관리' }).click();
    const transfer = page.getByRole('dialog', { name: '자료 내보내기 · 가져오기' });
    await transfer.getByRole('button', { name: '내보내기 준비' }).click();
    const downloading = page.waitForEvent('download');
    await transfer.getByRole('button', { name: '파일 내려받기' }).click();
    const download = await downloading;
    assert.match(download.suggestedFilename(), /^NIVRA-lab-main-\d{4}-\d{2}-\d{2}\.json$/);
    const file = await download.path();
    const exported = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(exported.workspace, WORKSPACE);
    assert.deepEqual(exported.items.map((item) => item.sku).sort(), ['B75806', 'DD1391-100']);

    // Importing it again: every row is already there, so there is nothing to apply.
    await transfer.getByRole('tab', { name: '가져오기' }).click();
    // The file is chosen through the page's own button; the browser's English file
    // control stays out of sight.
    const choice = transfer.locator('label.file-choice');
    assert.deepEqual(await choice.evaluate((label) => [label.textContent.trim(), getComputedStyle(label).borderRadius]), ['JSON 파일 선택', '10px']);
    assert.equal(await transfer.locator('input[type="file"]').evaluate((input) => getComputedStyle(input).opacity), '0');
    await transfer.locator('input[type="file"]').setInputFiles(file);
    await transfer.getByText('2건 확인').waitFor();
    await transfer.getByText('새 자료 0건 · 동일 자료 2건').waitFor();
    await transfer.getByText('새로 적용할 자료가 없습니다.').waitFor();
    assert.equal(await transfer.getByRole('button', { name: '확인한 자료 가져오기' }).isDisabled(), true);

    checkClean();
  } finally {
    await context.close();
    await host.stop();
  }
});

test('a product found on the marketplace is registered size by size in one batch', async () => {
  const host = await startSignedIn(newFolder());
  const { context, page, checkClean } = await openInventory(host.url);
  try {
    await page.getByRole('button', { name: '새 재고', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '새 재고' });
    assert.equal(await dialog.getByRole('radio', { name: 'KREAM에서 찾기' }).isChecked(), true);

    // The search runs in the signed-in browser's tab against the fake marketplace.
    const panel = dialog.getByRole('form', { name: 'KREAM 상품 찾기' });
    await panel.getByRole('searchbox', { name: '상품 검색' }).fill('dd1391');
    await panel.getByRole('button', { name: '검색', exact: true }).click();
    await dialog.getByText('상품 1개를 찾았습니다. 재고에 넣을 상품을 눌러 주세요.').waitFor({ timeout: 60_000 });
    await dialog.getByRole('list', { name: '찾은 상품' })
      .getByRole('button', { name: /^나이키 덩크 로우 레트로 화이트 블랙, 모델 번호 DD1391-100/ }).click();

    // Its sizes come from the product page, the missing option ids from the inventory page.
    const table = dialog.getByRole('table', { name: '사이즈별 수량 · 개당 매입가' });
    await table.getByLabel('270 수량', { exact: true }).waitFor({ timeout: 60_000 });
    for (const size of ['250', '260', '270']) await table.getByLabel(`${size} 수량`, { exact: true }).waitFor();
    await table.getByLabel('250 수량', { exact: true }).fill('1');
    await table.getByLabel('250 개당 매입가', { exact: true }).fill('120000');
    await table.getByLabel('270 수량', { exact: true }).fill('2');
    await dialog.getByLabel('구매처', { exact: true }).fill('무신사');
    await dialog.getByRole('button', { name: '재고 저장' }).click();

    await page.getByRole('status').filter({ hasText: '재고 2건을 한 번에 등록했습니다.' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('[aria-label="재고 목록"] [role="listitem"]').length === 2);
    const list = await invoke(page, 'inventory_list', { workspace: WORKSPACE });
    assert.deepEqual(
      list.items.map((item) => [item.sku, item.size, item.quantity, item.buyPrice, item.productId, item.store]).sort(),
      [
        ['DD1391-100', '250', 1, 120000, '101', '무신사'],
        ['DD1391-100', '270', 2, null, '101', '무신사'],
      ],
    );
    assert.equal(list.items[0].name, '나이키 덩크 로우 레트로 화이트 블랙');

    // The search recorded the product's image address, so the rows show its photo: the
    // marketplace image (900 x 600) scaled into the small box.
    const photos = page.getByRole('list', { name: '재고 목록' }).getByRole('img', { name: '나이키 덩크 로우 레트로 화이트 블랙 상품 사진' });
    await photos.first().waitFor();
    assert.equal(await photos.count(), 2);
    const drawn = await photos.first().evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight, src: img.src.slice(0, 22) }));
    assert.deepEqual(drawn, { w: 192, h: 128, src: 'data:image/png;base64,' });
    checkClean();
  } finally {
    await context.close();
    await host.stop();
  }
});

test('a save whose reply was lost is pending, and confirmed with one item after a restart', async () => {
  const dir = newFolder();
  let host = await startSignedIn(dir);
  let dropped = 0;
  // The native side runs the save, and its answer never reaches the page: as when the
  // window closes or the program ends before the reply arrives.
  const dropExecute = async (route) => {
    const message = JSON.parse(route.request().postData() ?? '{}');
    if (message.cmd === 'outbox_execute' && dropped === 0) {
      await route.fetch();
      dropped += 1;
      return;
    }
    await route.continue();
  };
  let opened = await openInventory(host.url, { route: dropExecute });
  try {
    const dialog = await saveItem(opened.page, { name: '뉴발란스 993', sku: 'MR993GL', size: '275' });
    // The banner already shows between prepare and execute: wait for the execute to
    // have run (and its answer dropped) first, bounded.
    for (const deadline = Date.now() + 30_000; dropped === 0 && Date.now() < deadline; ) {
      await new Promise((done) => setTimeout(done, 20));
    }
    assert.equal(dropped, 1);
    await opened.page.getByRole('status').filter({ hasText: '저장 결과를 확인할 요청 1건이 있습니다.' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '저장 중…' }).isDisabled(), true);
    opened.checkClean();
    await opened.context.close();
    await host.stop();

    host = await startSignedIn(dir, { reopen: true });
    opened = await openInventory(host.url);
    const { page } = opened;
    await page.getByRole('status').filter({ hasText: '이전 저장 요청 1건의 완료를 확인했습니다.' }).waitFor();
    await rowsOf(page).filter({ hasText: 'MR993GL' }).waitFor();
    assert.equal(await page.getByText('저장 결과를 확인할 요청').count(), 0);
    const list = await invoke(page, 'inventory_list', { workspace: WORKSPACE });
    assert.equal(list.total, 1);
    assert.equal(list.items[0].sku, 'MR993GL');
    assert.deepEqual(await invoke(page, 'outbox_list', { workspace: WORKSPACE }), []);
    opened.checkClean();
  } finally {
    await opened.context.close();
    await host.stop();
  }
});

// An export file of `count` items, as the native export writes version 2 (items only).
function bulkEnvelope(count) {
  const items = [];
  for (let n = 1; n <= count; n += 1) {
    const k = String(n).padStart(5, '0');
    items.push({
      id: `bulk-${k}`,
      workspace: WORKSPACE,
      name: `Bulk sneaker ${k}`,
      sku: `BK-${k}`,
      size: String(220 + (n % 20) * 5),
      quantity: 1,
      buyPrice: n % 7 === 0 ? null : 100000 + n,
      buyDate: '2026-03-01',
      store: 'E2E',
      memo: '',
      status: 'in_stock',
      revision: 1,
      createdAt: '2026-03-01T00:00:00Z',
      updatedAt: '2026-03-01T00:00:00Z',
    });
  }
  const checksum = createHash('sha256').update(JSON.stringify(items)).digest('hex');
  return JSON.stringify({ schemaVersion: 2, workspace: WORKSPACE, exportedAt: '2026-03-01T00:00:00Z', items, checksum });
}

test('10,000 items scroll smoothly and a lower-case search finds upper-case model codes', async () => {
  const host = await startSignedIn(newFolder());
  const { context, page, checkClean } = await openInventory(host.url);
  try {
    // Fill the store through the import commands, then read everything afresh.
    const text = bulkEnvelope(10_000);
    const preview = await invoke(page, 'inventory_import_preview', { workspace: WORKSPACE, text });
    assert.equal(preview.newCount, 10_000, JSON.stringify(preview));
    const applied = await invoke(page, 'inventory_import_apply', {
      workspace: WORKSPACE, text, expectedFingerprint: preview.fingerprint, commandId: randomUUID(),
    });
    assert.equal(applied.inserted, 10_000, JSON.stringify(applied));
    await page.getByRole('button', { name: '새로 고침' }).click();
    await page.getByRole('button', { name: '직접 등록 10,000', exact: true }).waitFor();
    // The holdings read answers empty holdings for an account never collected.
    await page.getByText('현재 재고 10,000개 (직접 10,000 + 보관 0)').waitFor();
    await page.waitForFunction(() => !document.querySelector('.loading-line'));

    // The list draws only the rows in view, and no scroll step leaves it blank. (Frame
    // times are not asserted: a busy test machine would make them flaky; speed is for
    // benchmarks.)
    const list = page.getByRole('list', { name: '재고 목록' });
    const drawn = await rowsOf(page).count();
    assert.ok(drawn > 0 && drawn < 60, `rows drawn: ${drawn}`);
    // Each step waits two frames: the scroll handler's render, then its paint. A step
    // whose top edge has no row drawn under it showed a blank list.
    const blank = await list.evaluate(async (element) => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
      const blankSteps = [];
      const steps = 120;
      for (let step = 1; step <= steps; step += 1) {
        element.scrollTop = (element.scrollHeight - element.clientHeight) * (step / steps);
        await frame();
        await frame();
        const top = element.scrollTop;
        const covered = [...element.querySelectorAll('[role="listitem"]')].some((row) => {
          const start = parseFloat(row.style.top);
          return start <= top && start + parseFloat(row.style.height) > top;
        });
        if (!covered) blankSteps.push(step);
      }
      return blankSteps;
    });
    assert.deepEqual(blank, []);
    await rowsOf(page).filter({ hasText: 'BK-10000' }).waitFor();
    assert.ok((await rowsOf(page).count()) < 60);

    // A lower-case search finds the upper-case model code.
    await page.getByRole('searchbox', { name: '재고 검색' }).fill('bk-09999');
    await page.getByRole('button', { name: '직접 등록 1', exact: true }).waitFor();
    const found = await rowsOf(page).allTextContents();
    assert.equal(found.length, 1);
    assert.match(found[0], /BK-09999/);
    checkClean();
  } finally {
    await context.close();
    await host.stop();
  }
});

// The list box and its rows as drawn: the list's height, the row height, how many rows
// are wholly inside the list box, the texts that leave their row, the column heads that
// wrap, and the room left between the table's foot and the bottom of the main area.
function listLayout(page) {
  return page.getByRole('list', { name: '재고 목록' }).evaluate((list) => {
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll('[role="listitem"]')];
    const inside = (inner, outer) => inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
    const spilled = [];
    for (const row of rows) {
      const rowBox = row.getBoundingClientRect();
      for (const text of row.querySelectorAll('span, time')) {
        if (text.children.length > 0 || text.textContent.trim() === '') continue;
        if (!inside(text.getBoundingClientRect(), rowBox)) spilled.push(text.textContent);
      }
    }
    const table = list.closest('.inventory-table');
    const heads = [...table.querySelectorAll('.inventory-columns > span')];
    const lineHeight = parseFloat(getComputedStyle(heads[0]).lineHeight);
    const main = document.querySelector('.main-area').getBoundingClientRect();
    return {
      listHeight: Math.round(box.height),
      rowHeight: rows.length > 0 ? rows[0].getBoundingClientRect().height : 0,
      visible: rows.filter((row) => inside(row.getBoundingClientRect(), box)).length,
      spilled,
      wrappedHeads: heads.filter((head) => head.getBoundingClientRect().height > lineHeight * 1.5).map((head) => head.textContent),
      roomBelow: Math.round(main.bottom - table.getBoundingClientRect().bottom),
    };
  });
}

test('the list fills the window and no row text leaves its row, wide, compact and narrow', async () => {
  const host = await startSignedIn(newFolder());
  const { context, page, checkClean } = await openInventory(host.url, { viewport: { width: 1440, height: 940 } });
  try {
    const text = bulkEnvelope(50);
    const preview = await invoke(page, 'inventory_import_preview', { workspace: WORKSPACE, text });
    await invoke(page, 'inventory_import_apply', {
      workspace: WORKSPACE, text, expectedFingerprint: preview.fingerprint, commandId: randomUUID(),
    });
    await page.getByRole('button', { name: '새로 고침' }).click();
    await page.getByRole('button', { name: '직접 등록 50', exact: true }).waitFor();

    const check = async (label, rowHeight, atLeast) => {
      // One frame for the list to measure itself after a resize.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const layout = await listLayout(page);
      console.log(`inventory layout ${label}: ${JSON.stringify(layout)}`);
      assert.equal(layout.rowHeight, rowHeight, label);
      assert.ok(layout.visible >= Math.floor(layout.listHeight / rowHeight), `${label}: ${layout.visible} rows shown`);
      // The first-read card of the marketplace collection stands above the list until a
      // first read completes, which never happens against this host.
      const cardHeight = await page.evaluate(() => document.querySelector('.first-read-card')?.getBoundingClientRect().height ?? 0);
      const fit = atLeast - Math.ceil(cardHeight / rowHeight);
      assert.ok(layout.visible >= fit, `${label}: ${layout.visible} rows shown, ${fit} fit`);
      // The table reaches down to the screen's own bottom padding.
      assert.ok(layout.roomBelow <= 28, `${label}: ${layout.roomBelow} px left empty below the list`);
      assert.deepEqual(layout.spilled, [], `${label}: texts outside their row`);
      assert.deepEqual(layout.wrappedHeads, [], `${label}: column heads broken over lines`);
    };
    await check('1440x940', 64, 8);

    await page.getByRole('button', { name: '화면 설정' }).click();
    const settings = page.getByRole('dialog', { name: '화면 설정' });
    await settings.getByLabel('촘촘하게').check();
    await settings.getByRole('button', { name: '설정 저장' }).click();
    await settings.waitFor({ state: 'detached' });
    await check('1440x940 compact', 48, 11);

    await page.setViewportSize({ width: 700, height: 940 });
    await check('700x940', 152, 3);
    checkClean();
  } finally {
    await context.close();
    await host.stop();
  }
});

test('a half-filled new item is modal: focus inside, Tab kept in, nothing above it, the page behind inert', async () => {
  const host = await startSignedIn(newFolder());
  const { context, page, checkClean } = await openInventory(host.url, { viewport: { width: 700, height: 940 } });
  try {
    const opener = page.getByRole('button', { name: '새 재고', exact: true });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '새 재고' });
    assert.equal(await dialog.evaluate((element) => element.contains(document.activeElement)), true);
    await dialog.getByRole('radio', { name: '직접 입력' }).click();
    await dialog.getByLabel('상품명', { exact: true }).fill('반쯤 쓴 재고');
    // Its fields wear the page's own controls, not the browser's defaults.
    const looks = await dialog.locator('input:not([type="radio"]), textarea').evaluateAll((fields) =>
      fields.map((field) => `${getComputedStyle(field).borderRadius} ${getComputedStyle(field).backgroundColor}`));
    assert.ok(looks.length >= 8, `fields: ${looks.length}`);
    assert.deepEqual([...new Set(looks)], ['10px rgba(0, 0, 0, 0.25)']);
    for (let step = 0; step < 20; step += 1) {
      await page.keyboard.press(step % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await dialog.evaluate((element) => element.contains(document.activeElement)), true, `Tab ${step}`);
    }

    // The dialog and its backdrop cover the bottom rail, which is inert behind them: a
    // click there reaches the backdrop or the dialog, never the rail.
    const railButton = page.locator('.rail .rail-button').last();
    const rail = await railButton.boundingBox();
    const spot = [rail.x + rail.width / 2, rail.y + rail.height / 2];
    const above = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.dialog-host') !== null, spot);
    assert.equal(above, true, 'the dialog is drawn above the rail');
    assert.equal(await railButton.evaluate((button) => button.closest('[inert]') !== null), true);
    assert.equal(await dialog.getByLabel('상품명', { exact: true }).inputValue(), '반쯤 쓴 재고');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((element) => element === document.activeElement), true);
    assert.equal(await page.locator('#root').evaluate((element) => element.inert), false);
    checkClean();
  } finally {
    await context.close();
    await host.stop();
  }
});
