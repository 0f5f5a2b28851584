import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNativeLedger, type FakeNativeLedger } from '../test/fakeNativeLedger';
import { holdingsReply, salesReply } from '../test/salesFixtures';
import { createHoldingsAdapter, HoldingsStore, inventoryHoldingsView } from './holdings';
import { createSalesAdapter, salesMessage } from './salesAdapter';

let fake: FakeNativeLedger;
beforeEach(() => (fake = installFakeNativeLedger()));
afterEach(() => fake.remove());

const codeOf = (promise: Promise<unknown>) => promise.then(() => 'resolved', (error: { code?: unknown }) => error.code);

describe('sales adapter', () => {
  it.each<[string, number, number, number | null]>([
    ['an offset past 100,000', 100_001, 25, 1],
    ['a limit of 0', 0, 0, null],
    ['a limit of 101', 0, 101, null],
    ['a later page without a revision', 25, 25, null],
    ['a negative revision', 0, 25, -1],
    ['a fractional offset', 1.5, 25, 1],
  ])('refuses %s without a call', async (_label, offset, limit, revision) => {
    expect(await codeOf(createSalesAdapter('lab-main', 3).read(offset, limit, revision))).toBe('SALES_INVALID_INPUT');
    expect(fake.callsOf('sales_overview')).toEqual([]);
  });

  it('sends the page request and answers the checked overview', async () => {
    const overview = await createSalesAdapter('lab-main', 3).read(0, 25, null);
    expect(fake.callsOf('sales_overview')).toEqual([{ workspace: 'lab-main', offset: 0, limit: 25, expectedRevision: null }]);
    expect(overview.revision).toBe(7);
  });

  it.each<[string, () => unknown, string, string]>([
    ['a revision conflict', () => { throw { code: 'REVISION_CONFLICT', message: '저장 자료가 바뀌었습니다. 다시 확인해 주세요.' }; }, 'REVISION_CONFLICT', '저장 자료가 바뀌었습니다. 처음부터 다시 확인합니다.'],
    ['a ledger code outside the table', () => { throw { code: 'LIMIT_EXCEEDED', message: 'x' }; }, 'SALES_INTERNAL', '저장된 판매 자료를 읽지 못했습니다. 다시 확인해 주세요.'],
    ['a reply of another generation', () => salesReply({ authorityGeneration: 2 }), 'SALES_INVALID_RESPONSE', '판매 자료를 안전하게 확인하지 못했습니다. 다시 확인해 주세요.'],
  ])('turns %s into its code and text, unreported', async (_label, answer, code, text) => {
    fake.override('sales_overview', answer);
    const error = await createSalesAdapter('lab-main', 3).read(0, 25, null).catch((e: unknown) => e);
    expect(error).toEqual({ code });
    expect(salesMessage(error)).toBe(text);
    expect(fake.callsOf('support_record')).toEqual([]);
  });

  it('shares an equal read in flight and runs a different one after it', async () => {
    const adapter = createSalesAdapter('lab-main', 3);
    const [a, b, c] = [adapter.read(0, 25, null), adapter.read(0, 25, null), adapter.read(0, 25, 7)];
    expect(await a).toBe(await b);
    await c;
    expect(fake.callsOf('sales_overview').map((p) => p.expectedRevision)).toEqual([null, 7]);
  });

  it('fails a waiting read AUTH_REQUIRED when authorisation was lost meanwhile', async () => {
    const adapter = createSalesAdapter('lab-main', 3);
    const first = adapter.read(0, 25, null);
    const second = adapter.read(0, 25, 7);
    adapter.setAuthorised(false);
    await first;
    expect(await codeOf(second)).toBe('AUTH_REQUIRED');
    expect(fake.callsOf('sales_overview')).toHaveLength(1);
  });

  it('outside the shell fails SALES_UNAVAILABLE', async () => {
    expect(await codeOf(createSalesAdapter('lab-main', 3, { native: false }).read(0, 25, null))).toBe('SALES_UNAVAILABLE');
  });
});

describe('holdings store', () => {
  it('keeps the checked snapshot and shows it to the inventory screen', async () => {
    const store = new HoldingsStore(createHoldingsAdapter('lab-main', 3), true);
    expect(store.getState().checked).toBe(false);
    await store.refresh();
    const view = inventoryHoldingsView(store.getState(), () => {});
    expect(view).toMatchObject({ counts: { bidding: 2, inStock: 1, pending: 1 }, goneRows: 1, unconfirmedRows: 0, loading: false, error: '' });
  });

  it.each<[string, () => unknown, string]>([
    ['AUTH_REQUIRED', () => { throw { code: 'AUTH_REQUIRED', message: 'NIVRA 회원 로그인과 KREAM 계정 확인을 먼저 완료해 주세요.' }; }, '회원과 KREAM 계정 연결을 다시 확인해 주세요.'],
    ['a storage failure', () => { throw { code: 'HOLDINGS_STORAGE', message: 'x' }; }, '저장된 KREAM 자료를 확인하지 못했습니다.'],
    ['a command the program does not answer', () => { throw { code: 'COMMAND_UNAVAILABLE', message: '이 기능은 아직 준비되지 않았습니다.' }; }, '저장된 KREAM 자료를 확인하지 못했습니다.'],
    ['a reply whose counts differ from its rows', () => holdingsReply({ counts: { bidding: 0, inStock: 0, pending: 0 } }), '저장된 KREAM 자료를 확인하지 못했습니다.'],
  ])('shows %s with its text and keeps the earlier snapshot', async (_label, answer, text) => {
    const store = new HoldingsStore(createHoldingsAdapter('lab-main', 3), true);
    await store.refresh();
    fake.override('kream_holdings', answer);
    await store.refresh();
    expect(store.getState()).toMatchObject({ phase: 'failed', error: text });
    expect(store.getState().snapshot?.rows).toHaveLength(4);
  });

  it('drops the result of an older read and of a closed store', async () => {
    const store = new HoldingsStore(createHoldingsAdapter('lab-main', 3), true);
    fake.override('kream_holdings', () => holdingsReply({ rows: [], counts: { bidding: 0, inStock: 0, pending: 0 } }));
    const older = store.refresh();
    fake.override('kream_holdings', undefined);
    const newer = store.refresh();
    await Promise.all([older, newer]);
    expect(store.getState().snapshot?.rows).toHaveLength(4);

    const closed = new HoldingsStore(createHoldingsAdapter('lab-main', 3), true);
    const late = closed.refresh();
    closed.close();
    await late;
    expect(closed.getState().snapshot).toBeNull();
  });

  it('reads nothing while unauthorised or outside the shell, and counts as checked', async () => {
    for (const store of [new HoldingsStore(createHoldingsAdapter('lab-main', 3), false), new HoldingsStore(createHoldingsAdapter('lab-main', 3, { native: false }), true)]) {
      await store.refresh();
      expect(store.getState()).toMatchObject({ phase: 'unread', checked: true });
      expect(inventoryHoldingsView(store.getState(), () => {})).toBeNull();
    }
    expect(fake.callsOf('kream_holdings')).toEqual([]);
  });
});
