import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetInventoryControllers } from '../inventory/inventoryController';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';
import { holdingsReply, saleRow, salesReply } from '../test/salesFixtures';
import { DashboardScreen } from './DashboardScreen';
import { resetHoldingsStore } from './holdings';

let native: FakeNativeInventory;
const NOW = Date.parse('2025-10-15T03:00:00Z');

beforeEach(() => {
  localStorage.clear();
  resetInventoryControllers();
  resetHoldingsStore();
  native = installFakeNativeInventory();
  native.override('sales_overview', () => salesReply());
  native.override('kream_holdings', () => holdingsReply());
  native.override('support_record', () => null);
});

afterEach(() => {
  cleanup();
  resetInventoryControllers();
  resetHoldingsStore();
  native.remove();
});

function renderDashboard(go = vi.fn()) {
  render(<DashboardScreen workspace="lab-main" generation={3} authorised go={go} openAccount={() => {}} now={() => NOW} />);
  return go;
}

const card = (label: string) => screen.getByRole('article', { name: label });
const salesCalls = () => native.calls.filter((c) => c.name === 'sales_overview').map((c) => c.payload);

// A page of 25 selling rows of a 60-sale overview, cut at `offset` from revision 7.
function page(offset: number, total = 60) {
  const count = Math.min(25, Math.max(0, total - offset));
  const rows = Array.from({ length: count }, (_, i) => saleRow({ key: `selling:${1000 + offset + i}` }));
  const reply = salesReply({ rows, page: { offset, limit: 25, total } });
  return reply;
}

describe('dashboard', () => {
  it('shows the cards, the sales rows with their settlement dates and the chart from the reads', async () => {
    const go = renderDashboard();
    await screen.findByRole('table');
    expect(within(card('이번 달 매출')).getByText('9,007,199,254,740,993', { exact: false })).toBeTruthy();
    expect(within(card('총 판매건수')).getByText('일반 2건 · 보관 1건')).toBeTruthy();
    expect(within(card('이번 달 순이익 (확인분)')).getByText('확인된 금액 없음 · 미확인 1건')).toBeTruthy();
    await within(card('입찰 중')).findByText('일반판매 입찰 1 · 보관판매 입찰 1');
    expect(within(card('판매중 재고')).getByText('1', { exact: false })).toBeTruthy();
    expect(screen.getAllByText('2025-10-10')).toHaveLength(2);
    expect(screen.getByText('일반판매 · 진행 자료')).toBeTruthy();
    expect(screen.getByText('1~2 / 저장 진행 2건')).toBeTruthy();
    expect(screen.getByText('저장된 판매 자료 기준 · 수집 상태 확인됨')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /^25\.10 · 판매금액/ }));
    expect(screen.getByText('25.10 · 판매금액 9,007,199,254,740,993원 · 판매 1건 · 순익 - (원가 미확인 1건)')).toBeTruthy();
    fireEvent.click(within(card('현재 재고')).getByRole('button', { name: '현재 재고' }));
    expect(go).toHaveBeenCalledWith('inventory');
    expect(salesCalls()).toEqual([{ workspace: 'lab-main', offset: 0, limit: 25, expectedRevision: null }]);
  });

  it('pages by 25 with the first page’s revision, and starts over when the revision moved', async () => {
    native.override('sales_overview', (_name, payload) => {
      if (payload.offset === 25 && salesCalls().length === 2) return page(25);
      if (payload.offset === 50) throw { code: 'REVISION_CONFLICT', message: '저장 자료가 바뀌었습니다. 다시 확인해 주세요.' };
      return page(payload.offset as number);
    });
    renderDashboard();
    await screen.findByText('1~25 / 저장 진행 60건');
    fireEvent.click(screen.getByRole('button', { name: '다음' }));
    await screen.findByText('26~50 / 저장 진행 60건');
    fireEvent.click(screen.getByRole('button', { name: '다음' }));
    await screen.findByText('1~25 / 저장 진행 60건');
    expect(salesCalls().map((p) => [p.offset, p.expectedRevision])).toEqual([
      [0, null],
      [25, 7],
      [50, 7],
      [0, null],
    ]);
    expect((screen.getByRole('button', { name: '이전' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('re-reads from the first page when the total fell below the offset', async () => {
    let total = 60;
    native.override('sales_overview', (_name, payload) => page(payload.offset as number, total));
    renderDashboard();
    await screen.findByText('1~25 / 저장 진행 60건');
    total = 20;
    fireEvent.click(screen.getByRole('button', { name: '다음' }));
    await screen.findByText('1~20 / 저장 진행 20건');
    expect(salesCalls().map((p) => p.offset)).toEqual([0, 25, 0]);
  });

  it('keeps earlier data and says why when a reply fails its check', async () => {
    renderDashboard();
    await screen.findByRole('table');
    native.override('sales_overview', () => salesReply({ ledgerComplete: true }));
    fireEvent.click(screen.getByRole('button', { name: '다시 확인' }));
    await screen.findByText('판매 자료를 안전하게 확인하지 못했습니다. 다시 확인해 주세요. 이전 확인 자료가 있으면 그대로 보존합니다.');
    expect(screen.getByRole('table')).toBeTruthy();
  });

  it('under history hold keeps the rows but hides the totals, the chart and the tables', async () => {
    native.override('sales_overview', () => salesReply({ collection: { workspace: 'lab-main', phase: 'readingList', historyHold: true } }));
    renderDashboard();
    await screen.findByRole('table');
    expect(screen.getAllByText('판매내역 읽는 중 · 합계는 끝나면 표시', { exact: false }).length).toBeGreaterThan(0);
    expect(screen.queryByRole('radiogroup', { name: '그래프 기간' })).toBeNull();
    expect(screen.queryByText('월별 판매 내역 표로 보기')).toBeNull();
    expect(within(card('총 판매건수')).getByText('-')).toBeTruthy();
    expect(screen.getByText('부분 수집 자료 · 목록 읽는 중')).toBeTruthy();
  });

  it('shows the empty state of a seller with nothing observed', async () => {
    native.override('sales_overview', () => salesReply({
      rows: [],
      lastObservedAt: null,
      page: { offset: 0, limit: 25, total: 0 },
      totals: { ...salesReply().totals, total: { sales: 0, sellingCount: 0, inventoryCount: 0, salePrice: { known: '0', knownCount: 0, unknown: 0 }, payout: { known: '0', knownCount: 0, unknown: 0 }, confirmedProfit: { known: '0', knownCount: 0, unknown: 0 } }, months: {}, years: {}, unknownTradeDates: 0 },
    }));
    renderDashboard();
    await screen.findByText('저장된 판매 자료가 없습니다');
    expect(screen.getByText('저장 진행 0건')).toBeTruthy();
    expect(screen.getByText('그래프로 보여 줄 판매 자료가 아직 없습니다.')).toBeTruthy();
  });

  it('reads the sales and the holdings again when the collection signals new data', async () => {
    const props = { workspace: 'lab-main', generation: 3, authorised: true, go: () => {}, openAccount: () => {}, now: () => NOW };
    const { rerender } = render(<DashboardScreen {...props} refreshSignal={0} />);
    await screen.findByRole('table');
    await within(card('입찰 중')).findByText('일반판매 입찰 1 · 보관판매 입찰 1');
    native.override('kream_holdings', () => holdingsReply({ rows: [], goneRows: [], counts: { bidding: 0, inStock: 0, pending: 0 } }));
    rerender(<DashboardScreen {...props} refreshSignal={1} />);
    await within(card('판매중 재고')).findByText('저장된 KREAM 자료에 거래 줄이 없습니다');
    expect(native.calls.filter((c) => c.name === 'kream_holdings')).toHaveLength(2);
    expect(salesCalls()).toHaveLength(2);
  });

  it('outside the shell reads nothing and says where the sales can be seen', async () => {
    native.remove();
    renderDashboard();
    expect(screen.getAllByText('판매 자료는 설치된 NIVRA 앱에서 확인할 수 있습니다.').length).toBeGreaterThan(0);
    expect(within(card('입찰 중')).getByText('아직 읽지 않음')).toBeTruthy();
  });
});
