// The ledger import page ("기존 자료 이전") in Debian's Chromium through the loopback test
// host, signed in against the fake services: the synthetic copy of the older edition's
// ledger, chosen through the scripted file dialog, is previewed and imported, its units
// and sales are shown, and a reload while the import runs still ends with one import.
//   node --test tests/e2e/playwright/ledger.test.mjs   (NIVRA_E2E_HOST, NIVRA_FAKE_PEERS)
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  invoke, openHostPage, signIn, startHostForFake, suiteWithFakes, SIGN_IN_WAIT,
} from './hostHarness.mjs';

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
// The copy's main scope, imported into the signed-in workspace.
const SCOPE = { workspace: 'lab-main', ownerHash: sha256('owner-fixture'), accountHash: sha256('account-fixture') };

const suite = suiteWithFakes('nivra-e2e-ledger-');
const newFolder = () => suite.newFolder();

async function openLedgerPage(page) {
  await page.getByRole('group', { name: '대메뉴' }).getByRole('button', { name: '도구' }).click();
  await page.getByRole('group', { name: '중메뉴' }).getByRole('button', { name: '기존 자료 이전' }).click();
  await page.getByRole('heading', { name: '기존 자료 이전', level: 1 }).waitFor();
}

const isCall = (name) => (request) =>
  request.url().endsWith('/__nivra/invoke') && JSON.parse(request.postData() ?? '{}').cmd === name;

test('the import page imports the older-edition copy once, across a reload during the job', async () => {
  const folder = newFolder();
  const host = await startHostForFake(join(folder, 'host'), suite.fake, {
    env: { NIVRA_E2E_LEGACY_COPY: join(folder, 'synthetic-legacy.sqlite3') },
  });
  const { context, page, drift, pageErrors } = await openHostPage(suite.browser, host.url, { viewport: { width: 1440, height: 900 } });
  await signIn(page, suite.fake.settings.accounts);
  await openLedgerPage(page);

  await page.getByRole('button', { name: '복사본 선택' }).click();
  await page.getByText('복사본에서 이전할 수 있는 자료를 찾았습니다. 아래에서 범위를 골라 주세요.').waitFor();
  // The copy holds two owners: "other-owner" (one unit) sorts before "owner-fixture".
  await page.getByLabel('이전할 소유자·계정 범위').selectOption({ label: '복사본 자료 2번 · 실물 4개' });
  await page.getByRole('button', { name: '읽기 미리보기' }).click();
  await page.getByText('읽기 검증을 마쳤습니다. 아직 새 원장에 저장하지 않았습니다.').waitFor();
  await page.getByRole('checkbox', { name: '선택한 범위의 자료를 이 앱의 원장에 적용합니다. 기존 복사본은 유지됩니다.' }).check();

  // Reload as soon as the job was started.
  const started = page.waitForResponse((response) => isCall('legacy_start')(response.request()));
  await page.getByRole('button', { name: '새 원장에 적용' }).click();
  await started;
  await page.reload();
  // Calls of the page the reload cut off are reported as unexpected by that page; only
  // what the reloaded page reports counts.
  const cutOff = drift.length;
  await signIn(page, suite.fake.settings.accounts);
  await openLedgerPage(page);

  // When the reload cut the page off before it confirmed the import, the page offers the
  // request kept in the ledger's outbox; its stored result is confirmed without the copy
  // (asked again while the job has not finished).
  const recover = page.getByRole('button', { name: '이전 요청 1 저장 결과 확인' });
  const stored = page.getByText('합성 운동화', { exact: true }).first();
  await recover.or(stored).first().waitFor({ timeout: SIGN_IN_WAIT });
  const confirmed = page.getByText('원본 파일 없이 저장 기록과 실제 원장을 대조했습니다. 자료는 중복 저장하지 않았습니다.');
  for (let attempt = 0; (await recover.count()) > 0 && !(await confirmed.isVisible()); attempt += 1) {
    assert.ok(attempt < 50, 'the stored result was never confirmed');
    await recover.click();
    await confirmed.or(page.getByText('아직 확정된 저장 기록이 없습니다.', { exact: false })).first().waitFor({ timeout: SIGN_IN_WAIT });
  }

  // The stored scope's units and sales.
  for (const name of ['합성 운동화', '매입가 미확인', '확인된 0원', '삭제 기록']) await page.getByText(name, { exact: true }).first().waitFor();
  await page.getByText('실물 u-known · 판매 완료 · 체결일 2026-09-30T16:00:00Z', { exact: false }).waitFor();
  await page.getByText('실물 u-zero · 판매 진행 · 체결일 미확인', { exact: false }).waitFor();

  // Exactly one import: revision 1, the copy's scope stored once, nothing left pending.
  assert.equal(await invoke(page, 'legacy_revision', { scope: SCOPE }), 1);
  // Beside the imported scope the workspace may hold the signed-in account's own, which the
  // collection that starts by itself after sign-in fills page by page.
  const scopes = await invoke(page, 'legacy_scopes', { workspace: SCOPE.workspace });
  assert.deepEqual(scopes.filter((s) => s.ownerHash === SCOPE.ownerHash), [SCOPE]);
  assert.ok(scopes.length <= 2, JSON.stringify(scopes));
  assert.deepEqual(await invoke(page, 'legacy_pending', { workspace: SCOPE.workspace }), []);
  assert.equal(await page.getByRole('button', { name: '이전 요청 1 저장 결과 확인' }).count(), 0);

  assert.deepEqual(drift.slice(cutOff), [], 'the front end reported replies it could not accept');
  assert.deepEqual(pageErrors, []);
  await context.close();
  await host.stop();
});
