// The marketplace collection through the whole program, in Debian's Chromium through the
// loopback test host, signed in for real against the fake vendor and marketplace
// services with a seller account of a few hundred rows: the runner starts the first
// read by itself, the sync pill and the "판매 자료 읽기" panel follow it, a host killed
// in the middle of the read starts it again on the same data without writing any ledger
// row twice, the inventory screen's first-read card goes away once the read is done, and
// the dashboard shows what the account sold.
//   node --test tests/e2e/playwright/   (NIVRA_E2E_HOST, NIVRA_FAKE_PEERS: the programs)
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SIGN_IN_WAIT, invoke, ledgerRecords, openHostPage, signIn, startHostForFake, suiteWithFakes,
} from './hostHarness.mjs';

const WORKSPACE = 'lab-main';
// Rows of each of the nine categories the fake seller holds: 360 in all.
const ROWS_PER_CATEGORY = 40;
const CATEGORIES = 9;
// What the ledger keeps of each row of the account, one record of each kind.
const RECORD_KINDS = ['marketStates', 'observations', 'reviews', 'tradeEvidence'];
// The marketplace is read a few seconds apart, so a whole read takes minutes.
const READ_WAIT = 600_000;

const suite = suiteWithFakes('nivra-e2e-collect-', async ({ fake }) => {
  const chosen = await fetch(`http://127.0.0.1:${fake.settings.controlPort}/scenario/seller-size`, {
    method: 'PUT',
    body: String(ROWS_PER_CATEGORY),
  });
  assert.equal(chosen.ok, true);
});

// Polls the workspace's collection status until `ready` holds; the status then.
async function statusUntil(page, ready, what, timeout = READ_WAIT) {
  let status;
  for (const deadline = Date.now() + timeout; Date.now() < deadline; await delay(500)) {
    status = await invoke(page, 'collection_status', { workspace: WORKSPACE });
    assert.equal(status.error, undefined, JSON.stringify(status.error));
    if (ready(status)) return status;
  }
  assert.fail(`${what}: the status stayed ${JSON.stringify(status)}`);
}

// A page of the host, signed in; `checkClean` fails the test on any reported reply drift
// or page error so far.
async function openSignedIn(host) {
  const opened = await openHostPage(suite.browser, host.url, { viewport: { width: 1440, height: 900 } });
  await signIn(opened.page, suite.fake.settings.accounts);
  const checkClean = () => {
    assert.deepEqual(opened.drift, [], 'the front end reported replies it could not accept');
    assert.deepEqual(opened.pageErrors, []);
  };
  return { ...opened, checkClean };
}

// What the fake seller account sold, worked out from the marketplace fixtures the fake
// builds it from: row i of a category is the fixture's listing row i modulo their number.
// A sale is a row of the three sold categories that was not cancelled; one whose list
// gives no sale date waits on a detail the fake never gives and stays out of the totals.
const SOLD = { selling_finished: 'selling', inventory_sold_pending: 'inventory', inventory_payout_completed: 'inventory' };
function fixtureSales() {
  const sales = { count: 0, selling: 0, inventory: 0, amount: 0, unresolved: 0, months: new Map() };
  for (const [category, kind] of Object.entries(SOLD)) {
    const reply = JSON.parse(readFileSync(new URL(`../../vectors/market/${category}.json`, import.meta.url), 'utf8'));
    const listed = (reply.items ?? reply.data ?? reply.results).filter((row) => !('display_type' in row) && !('type' in row));
    for (let i = 0; i < ROWS_PER_CATEGORY; i += 1) {
      const row = listed[i % listed.length];
      if (/cancel/i.test(String(row.status))) continue;
      const date = row.sold_at ?? row.transaction?.sold_at ?? row.transaction?.date_created;
      if (!date) {
        sales.unresolved += 1;
        continue;
      }
      const price = Number(String(row.price).replaceAll(',', ''));
      const month = date.slice(0, 7);
      const bucket = sales.months.get(month) ?? { count: 0, amount: 0 };
      sales.months.set(month, { count: bucket.count + 1, amount: bucket.amount + price });
      sales.count += 1;
      sales[kind] += 1;
      sales.amount += price;
    }
  }
  return sales;
}
const won = (n) => `${n.toLocaleString('en-US')}원`;

const firstReadCard = (page) => page.locator('.first-read-card');
const syncPill = (page) => page.locator('.sync-pill');

test('the first read starts by itself, survives a killed host, completes without a ledger row twice and fills the dashboard', async () => {
  const hostDir = join(suite.folder, 'host');
  let host = await startHostForFake(hostDir, suite.fake);
  let opened = await openSignedIn(host);
  let { page } = opened;

  // The runner starts the first read by itself; the card and the pill show it.
  const started = await statusUntil(page, (s) => s.id !== null, 'the first read never started', SIGN_IN_WAIT);
  await firstReadCard(page).waitFor();
  await syncPill(page).filter({ hasText: /KREAM 동기화 중|잠시 멈춤/ }).waitFor();

  // The account dialog's panel counts the saved pages as they come.
  await page.locator('.account-button').click();
  await page.getByRole('button', { name: '저장 계정', exact: true }).click();
  const panel = page.getByRole('dialog', { name: '계정 · KREAM 연결' }).getByRole('region', { name: '판매 자료 읽기' });
  await panel.waitFor();
  const halfway = await statusUntil(page, (s) => s.pagesStored >= 2, 'no pages were saved');
  assert.notEqual(halfway.phase, 'complete');
  await panel.getByText(/^[1-9][0-9]*페이지$/).waitFor();
  assert.notEqual(await panel.getByText('읽는 중', { exact: false }).count() + await panel.getByText('잠시 멈춤').count(), 0);
  opened.checkClean();

  // Killed in the middle of the read, with no chance to tidy up.
  await host.kill();
  await opened.context.close();

  host = await startHostForFake(hostDir, suite.fake, { reopen: true });
  let done;
  opened = await openSignedIn(host);
  ({ page } = opened);
  try {
    // The runner reads again by itself; after the open categories the history follows,
    // and the card goes once the first read is done.
    await statusUntil(page, (s) => s.id !== null && s.id !== started.id, 'the read did not start again', SIGN_IN_WAIT);
    await firstReadCard(page).waitFor({ state: 'detached', timeout: READ_WAIT });
    done = await statusUntil(page, (s) => s.phase === 'complete' && !s.historyHold, 'the read never completed');
    assert.equal(done.errorCode, null);
    // Every row of the account is read once: placed, or kept as list-only.
    assert.equal(done.normalizedRows + done.unresolvedRows, ROWS_PER_CATEGORY * CATEGORIES);
    assert.equal(done.published, true);
    await syncPill(page).getByRole('status').filter({ hasText: 'KREAM 자료 읽기 완료' }).waitFor();
    opened.checkClean();

    // The dashboard shows what the account sold: the cards, the sales list's note on the
    // trades left out, and a bar of the chart for every month with a sale.
    const sales = fixtureSales();
    assert.equal(done.unresolvedRows, sales.unresolved);
    await page.getByRole('navigation', { name: '작업 탐색' }).getByRole('button', { name: '대시보드' }).click();
    const card = (label) => page.getByRole('article', { name: label, exact: true });
    await card('총 판매건수').getByText(`${sales.count}건`, { exact: true }).waitFor();
    await card('총 판매건수').getByText(`일반 ${sales.selling}건 · 보관 ${sales.inventory}건`).waitFor();
    await card('총 판매금액').getByText(won(sales.amount), { exact: true }).waitFor();
    await page.getByText(`미확인 ${sales.unresolved}건 제외`).waitFor();
    const chart = page.getByRole('img', { name: '월별 판매금액 막대그래프' });
    for (const [month, bucket] of sales.months) {
      const label = `${month.slice(2, 4)}.${month.slice(5, 7)} · 판매금액 ${won(bucket.amount)} · 판매 ${bucket.count}건`;
      await chart.getByRole('button', { name: label }).waitFor();
    }
    assert.equal(await chart.getByRole('button').count(), sales.months.size);
    opened.checkClean();
  } finally {
    await opened.context.close();
    await host.stop();
  }

  // Each placed row of the account is in the ledger once: as many records of each kind
  // as the read placed rows, none of them twice.
  const records = ledgerRecords(join(hostDir, 'data', 'legacy.sqlite3'));
  const keys = new Set(records.map(([kind, key]) => `${kind} ${key}`));
  assert.equal(keys.size, records.length, 'a ledger record was written twice');
  const byKind = {};
  for (const [kind] of records) byKind[kind] = (byKind[kind] ?? 0) + 1;
  assert.deepEqual(byKind, Object.fromEntries(RECORD_KINDS.map((kind) => [kind, done.normalizedRows])));
});
