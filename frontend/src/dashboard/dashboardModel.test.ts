import { describe, expect, it } from 'vitest';
import type { InventoryItem } from '../inventory/model';
import { basicCollectionCheck, checkSalesOverview, type PeriodTotals } from './salesReply';
import { salesReply } from '../test/salesFixtures';
import {
  aggregateCard,
  axisLabel,
  barHeight,
  barReadout,
  chartAxis,
  chartBars,
  deadlineText,
  monthPurchaseCard,
  profitCard,
  salesCards,
  settlementDate,
} from './dashboardModel';

const overview = () =>
  checkSalesOverview(salesReply(), { workspace: 'lab-main', authorityGeneration: 3, offset: 0, limit: 25, expectedRevision: null }, basicCollectionCheck, () => {
    throw new Error('refused');
  });

describe('settlement date', () => {
  it.each<[string | null, string | null]>([
    ['2025-10-02', '2025-10-10'],
    ['2025-10-10', '2025-10-13'],
    ['2024-12-31', '2025-01-02'],
    ['2030-12-31', null],
    ['2031-03-02', null],
    ['2023-12-29', null],
    [null, null],
  ])('after %s is %s', (sold, expected) => {
    expect(settlementDate(sold)).toBe(expected);
  });

  it('shows the shipping deadline in Korean time', () => {
    expect(deadlineText('2025-10-05T14:59:59Z')).toBe('10-05 23:59');
    expect(deadlineText('2025-12-31T15:00:00Z')).toBe('01-01 00:00');
  });
});

describe('chart', () => {
  it.each<[number, number, number, number[]]>([
    [1_234_567, 500_000, 1_500_000, [0, 500_000, 1_000_000, 1_500_000]],
    [0, 1, 1, [0, 1]],
    [-5, 1, 1, [0, 1]],
    [4, 1, 4, [0, 1, 2, 3, 4]],
    [700, 200, 800, [0, 200, 400, 600, 800]],
  ])('axis for a maximum of %d', (max, step, top, ticks) => {
    expect(chartAxis(max)).toEqual({ step, top, ticks });
  });

  it.each<[number, string]>([
    [500_000, '50만'],
    [1_500_000, '150만'],
    [12_345, '1.2만'],
    [100_000_000, '1억'],
    [250_000_000, '2.5억'],
    [9_999, '9,999'],
  ])('axis label of %d', (value, label) => {
    expect(axisLabel(value)).toBe(label);
  });

  it('takes the last 12 months in key order with their read-out', () => {
    const months = new Map<string, PeriodTotals>();
    const base = overview().totals.months.get('2025-09')!;
    for (let m = 1; m <= 14; m += 1) months.set(`${2024 + Math.floor((m - 1) / 12)}-${String(((m - 1) % 12) + 1).padStart(2, '0')}`, base);
    const bars = chartBars(months, 'month');
    expect(bars.map((b) => b.label)).toEqual(['24.03', '24.04', '24.05', '24.06', '24.07', '24.08', '24.09', '24.10', '24.11', '24.12', '25.01', '25.02']);
    expect(barReadout(bars[0])).toBe('24.03 · 판매금액 100,000원 · 판매 1건 · 순익 -5,000원');
    const october = chartBars(overview().totals.months, 'month')[1];
    expect(barReadout(october)).toBe('25.10 · 판매금액 9,007,199,254,740,993원 · 판매 1건 · 순익 - (원가 미확인 1건)');
    expect([barHeight(1n, 1_000_000), barHeight(0n, 10), barHeight(500n, 1000)]).toEqual([1.5, 0, 50]);
  });
});

describe('cards', () => {
  it('words known, partly known and unknown amounts', () => {
    expect(aggregateCard({ known: 0n, knownCount: 0, unknown: 0 })).toEqual({ value: '-', detail: '확인된 자료 없음', unknown: true });
    expect(aggregateCard({ known: 0n, knownCount: 0, unknown: 2 })).toEqual({ value: '-', detail: '확인된 금액 없음 · 미확인 2건', unknown: true });
    expect(aggregateCard({ known: 12_000n, knownCount: 3, unknown: 1 })).toEqual({ value: '12,000원', detail: '확인 3건 · 미확인 1건' });
    expect(profitCard({ known: 0n, knownCount: 0, unknown: 2 }, '10월').detail).toBe('10월 · 원가 또는 정산 확인 필요 2건');
    expect(profitCard({ known: -1n, knownCount: 1, unknown: 2 }, '2025년').detail).toBe('2025년 · 원가·정산 확인분 부분합 · 미확인 2건');
  });

  it('builds the sales cards of the Korean month and year, a missing bucket as zero', () => {
    const cards = salesCards(overview(), '2025-10', '2025');
    expect(cards.totalSales).toEqual({ value: '3건', detail: '일반 2건 · 보관 1건' });
    expect(cards.yearSales).toEqual({ value: '2건', detail: '2025년 체결 · 일반 1 · 보관 1' });
    expect(cards.monthRevenue.value).toBe('9,007,199,254,740,993원');
    expect(cards.monthProfit).toMatchObject({ value: '-', detail: '10월 · 원가 또는 정산 확인 필요 1건' });
    expect(salesCards(overview(), '2026-01', '2026').monthRevenue).toEqual({ value: '-', detail: '확인된 자료 없음', unknown: true });
  });

  it('sums this month’s purchases from the own items', () => {
    const item = (buyDate: string, buyPrice: number | null, quantity: number, status = 'in_stock') =>
      ({ id: buyDate, name: 'x', sku: 'x', size: '1', quantity, buyPrice, buyDate, store: '', memo: '', workspace: 'lab-main', status, revision: 1, createdAt: '', updatedAt: '' }) as InventoryItem;
    const items = [item('2025-10-01', 100_000, 2), item('2025-10-03', null, 3), item('2025-09-30', 1, 1), item('2025-10-04', 7, 1, 'archived')];
    expect(monthPurchaseCard(items, '2025-10', true)).toEqual({ value: '200,000원', detail: '매입가 미입력 3개 · 부분합' });
    expect(monthPurchaseCard(items.slice(0, 1), '2025-10', true).detail).toBe('직접 등록 재고의 구매일 기준');
    expect(monthPurchaseCard([], '2025-10', true)).toEqual({ value: '0원', detail: '이번 달 구매일로 등록한 재고 없음' });
    expect(monthPurchaseCard(items, '2025-10', false).value).toBe('-');
  });
});
