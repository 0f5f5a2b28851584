import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { createSaleSyncAdapter, readSyncReply, SALE_SYNC_UNAVAILABLE } from './saleDeduction';
import { SaleQuestions, useSaleDeduction } from './SaleQuestions';

function question(n: number, soldDay = '2026-03-02', extra: Record<string, unknown> = {}) {
  return {
    tradeKey: `selling:${n}`,
    modelCode: 'DD1391',
    size: '270',
    soldDay,
    itemBuyDate: '2026-01-01',
    itemId: `item-${n}`,
    itemRevision: 1,
    itemName: `운동화 ${n}`,
    itemSku: 'DD1391',
    itemSize: '270',
    itemStore: '',
    itemQuantity: 2,
    ...extra,
  };
}

function reply(pending: unknown[], extra: Record<string, unknown> = {}) {
  return { workspace: 'lab-main', authorityGeneration: 3, deducted: 0, restored: 0, pending, ...extra };
}

describe('sync reply check', () => {
  it('sorts questions by sold day, then trade key', () => {
    const result = readSyncReply(reply([question(2, '2026-03-02'), question(1, '2026-03-03'), question(0, '2026-03-02')]), 'lab-main', 3);
    expect(result.pending.map((q) => q.tradeKey)).toEqual(['selling:0', 'selling:2', 'selling:1']);
  });

  it.each([
    ['another generation', reply([], { authorityGeneration: 4 })],
    ['another workspace', reply([], { workspace: 'lab-alt' })],
    ['a trade key without prefix', reply([question(1, '2026-03-02', { tradeKey: 'buying:1' })])],
    ['a repeated trade key', reply([question(1), question(1)])],
    ['a control character', reply([question(1, '2026-03-02', { itemName: 'a\nb' })])],
    ['an impossible sold day', reply([question(1, '2026-02-30')])],
    ['quantity 10,000', reply([question(1, '2026-03-02', { itemQuantity: 10_000 })])],
    ['an extra member', reply([], { note: 1 })],
  ])('refuses %s', (_label, value) => {
    expect(() => readSyncReply(value, 'lab-main', 3)).toThrow(expect.objectContaining({ code: 'SALE_SYNC_INVALID_RESPONSE' }));
  });

  it('refuses outside the shell with its own code', async () => {
    await expect(createSaleSyncAdapter('lab-main', 3).sync('auto', [])).rejects.toEqual({ code: SALE_SYNC_UNAVAILABLE });
  });
});

function Harness({ adapter }: { adapter: ReturnType<typeof createSaleSyncAdapter> }) {
  const state = useSaleDeduction(adapter, true, 'confirm', () => {});
  return <SaleQuestions state={state} />;
}

describe('sale questions', () => {
  afterEach(cleanup);

  it('shows five of seven questions and the notice of the sync', async () => {
    const shell = installFakeShell();
    try {
      const adapter = createSaleSyncAdapter('lab-main', 3);
      render(<Harness adapter={adapter} />);
      await waitFor(() => expect(shell.callsOf('inventory_sale_sync')).toHaveLength(1));
      const call = shell.callsOf('inventory_sale_sync')[0];
      expect(call.args).toEqual({ payload: { workspace: 'lab-main', mode: 'confirm', answers: [] } });
      await act(async () => call.resolve(reply([1, 2, 3, 4, 5, 6, 7].map((n) => question(n)), { deducted: 2 })));
      expect(screen.getByText('팔린 재고 2개를 뺐습니다.')).toBeTruthy();
      expect(screen.getAllByRole('button', { name: '예, 1개 빼기' })).toHaveLength(5);
      expect(screen.getByText('나머지 2건은 위 질문에 답하면 이어서 보입니다.')).toBeTruthy();
      expect(screen.getByText('이 판매가 등록 재고 운동화 1 (270)인가요?')).toBeTruthy();
      expect(screen.getAllByText('판매 DD1391 · 270 · 2026-03-02 체결 / 재고 구매일 2026-01-01 · 남은 수량 2개')).toHaveLength(5);
    } finally {
      shell.remove();
    }
  });

  it('says nothing when there is nothing to ask', async () => {
    const shell = installFakeShell();
    try {
      const { container } = render(<Harness adapter={createSaleSyncAdapter('lab-main', 3)} />);
      await waitFor(() => expect(shell.callsOf('inventory_sale_sync')).toHaveLength(1));
      await act(async () => shell.callsOf('inventory_sale_sync')[0].resolve(reply([])));
      expect(container.textContent).toBe('');
    } finally {
      shell.remove();
    }
  });
});
