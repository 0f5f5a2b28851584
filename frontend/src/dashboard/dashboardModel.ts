// The dashboard's figures as pure functions: the summary card values, the settlement
// date of a sold row, the bar chart's buckets and axis, and the period texts. Amounts
// stay big integers until they are written out.
import { formatWon } from '../lib/format';
import type { InventoryItem } from '../inventory/model';
import type { HoldingsSnapshot } from './holdingsReply';
import type { OverviewAmount, PeriodTotals, SalesOverview } from './salesReply';
import { IN_PROGRESS_SALE_STATUSES, ZERO_PERIOD } from './salesReply';

const grouped = (n: number | bigint) => n.toLocaleString('ko-KR');

// Korean public holidays (month-day) by year; a business day is none of these and no weekend.
const HOLIDAYS: Readonly<Record<number, string>> = {
  2024: '01-01 02-09 02-10 02-11 02-12 03-01 04-10 05-05 05-06 05-15 06-06 08-15 09-16 09-17 09-18 10-01 10-03 10-09 12-25',
  2025: '01-01 01-27 01-28 01-29 01-30 03-01 03-03 05-05 05-06 06-03 06-06 08-15 10-03 10-05 10-06 10-07 10-08 10-09 12-25',
  2026: '01-01 02-16 02-17 02-18 03-01 03-02 05-05 05-24 05-25 06-03 06-06 07-17 08-15 08-17 09-24 09-25 09-26 10-03 10-05 10-09 12-25',
  2027: '01-01 02-06 02-07 02-08 02-09 03-01 05-05 05-13 06-06 07-17 08-15 08-16 09-14 09-15 09-16 10-03 10-04 10-09 10-11 12-25 12-27',
  2028: '01-01 01-26 01-27 01-28 03-01 04-12 05-02 05-05 06-06 07-17 08-15 10-02 10-03 10-04 10-05 10-09 12-25',
  2029: '01-01 02-12 02-13 02-14 03-01 05-05 05-07 05-20 05-21 06-06 07-17 08-15 09-21 09-22 09-23 09-24 10-03 10-09 12-25',
  2030: '01-01 02-02 02-03 02-04 02-05 03-01 04-03 05-05 05-06 05-09 06-06 06-12 07-17 08-15 09-11 09-12 09-13 10-03 10-09 12-25',
};

const isoDate = (d: Date) => d.toISOString().slice(0, 10);

/** The first business day after `soldDate` (YYYY-MM-DD), or null outside 2024..2030. */
export function settlementDate(soldDate: string | null): string | null {
  if (soldDate === null) return null;
  const day = new Date(`${soldDate}T00:00:00Z`);
  if (Number.isNaN(day.getTime()) || HOLIDAYS[day.getUTCFullYear()] === undefined) return null;
  for (;;) {
    day.setUTCDate(day.getUTCDate() + 1);
    const holidays = HOLIDAYS[day.getUTCFullYear()];
    if (holidays === undefined) return null;
    const weekday = day.getUTCDay();
    if (weekday !== 0 && weekday !== 6 && !holidays.includes(isoDate(day).slice(5))) return isoDate(day);
  }
}

/** A shipping deadline (UTC, ending in Z) as MM-DD HH:mm in Korean time. */
export function deadlineText(deadline: string | null): string {
  if (deadline === null) return '-';
  const at = Date.parse(deadline);
  if (Number.isNaN(at)) return '-';
  const kst = new Date(at + 9 * 3_600_000).toISOString();
  return `${kst.slice(5, 10)} ${kst.slice(11, 16)}`;
}

export interface Axis {
  top: number;
  step: number;
  ticks: number[];
}

/** The chart's value axis for a largest value `max`: a 1-2-5 step of about a quarter of it. */
export function chartAxis(max: number): Axis {
  if (max <= 0) return { top: 1, step: 1, ticks: [0, 1] };
  const r = max / 4;
  const i = 10 ** Math.floor(Math.log10(r));
  const q = r / i;
  const step = (q <= 1 ? 1 : q <= 2 ? 2 : q <= 5 ? 5 : 10) * i;
  const top = Math.ceil(max / step) * step;
  const ticks: number[] = [];
  for (let k = 0; k * step <= top; k += 1) ticks.push(k * step);
  return { top, step, ticks };
}

function oneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1).replace(/\.0$/, '');
}

/** An axis label: 억 from 10^8, 만 from 10^4 (one decimal, ".0" dropped), else grouped digits. */
export function axisLabel(value: number): string {
  if (value >= 100_000_000) return `${oneDecimal(value / 100_000_000)}억`;
  if (value >= 10_000) return `${oneDecimal(value / 10_000)}만`;
  return grouped(value);
}

export interface ChartBar {
  key: string;
  label: string;
  value: bigint;
  sales: number;
  unknownAmounts: number;
  profit: bigint | null;
  unknownProfits: number;
}

/** The last 12 months (or 8 years) with data, in ascending key order. */
export function chartBars(periods: Map<string, PeriodTotals>, mode: 'month' | 'year'): ChartBar[] {
  const keys = [...periods.keys()].sort().slice(mode === 'month' ? -12 : -8);
  return keys.map((key) => {
    const p = periods.get(key)!;
    return {
      key,
      label: mode === 'month' ? `${key.slice(2, 4)}.${key.slice(5, 7)}` : key,
      value: p.salePrice.known,
      sales: p.sales,
      unknownAmounts: p.salePrice.unknown,
      profit: p.confirmedProfit.knownCount > 0 ? p.confirmedProfit.known : null,
      unknownProfits: p.confirmedProfit.unknown,
    };
  });
}

/** The read-out line of a chosen bar. */
export function barReadout(bar: ChartBar): string {
  let text = `${bar.label} · 판매금액 ${formatWon(bar.value)}`;
  if (bar.unknownAmounts > 0) text += ` (미확인 ${grouped(bar.unknownAmounts)}건 제외)`;
  text += ` · 판매 ${grouped(bar.sales)}건 · 순익 ${bar.profit === null ? '-' : formatWon(bar.profit)}`;
  if (bar.unknownProfits > 0) text += ` (원가 미확인 ${grouped(bar.unknownProfits)}건)`;
  return text;
}

/** Bar height in percent of the axis top: at least 1.5 % for a positive value. */
export function barHeight(value: bigint, top: number): number {
  const share = (Number(value) / top) * 100;
  return Math.max(value > 0n ? 1.5 : 0, share);
}

export interface CardValue {
  value: string;
  detail: string;
  unknown?: boolean;
}

/** The value and detail of an amount: "-" when nothing is known. */
export function aggregateCard(amount: OverviewAmount): CardValue {
  if (amount.knownCount === 0) {
    return { value: '-', detail: amount.unknown === 0 ? '확인된 자료 없음' : `확인된 금액 없음 · 미확인 ${grouped(amount.unknown)}건`, unknown: true };
  }
  let detail = `확인 ${grouped(amount.knownCount)}건`;
  if (amount.unknown > 0) detail += ` · 미확인 ${grouped(amount.unknown)}건`;
  return { value: formatWon(amount.known), detail };
}

/** A profit card for a period named like "2025년" or "10월". */
export function profitCard(amount: OverviewAmount, periodName: string): CardValue {
  const base = aggregateCard(amount);
  if (amount.knownCount === 0) {
    return { ...base, detail: `${periodName} · 원가 또는 정산 확인 필요${amount.unknown > 0 ? ` ${grouped(amount.unknown)}건` : ''}` };
  }
  return { ...base, detail: `${periodName} · 원가·정산 확인분 부분합 · 미확인 ${grouped(amount.unknown)}건` };
}

/** The month's purchase card from the own items (all of them read) for month YYYY-MM. */
export function monthPurchaseCard(items: readonly InventoryItem[], month: string, allRead: boolean): CardValue {
  if (!allRead) return { value: '-', detail: '직접 등록 재고를 끝까지 읽은 뒤 계산합니다', unknown: true };
  let sum = 0n;
  let counted = 0;
  let missing = 0;
  for (const item of items) {
    if (item.status === 'archived' || !item.buyDate.startsWith(month)) continue;
    counted += 1;
    if (item.buyPrice === null) missing += item.quantity;
    else sum += BigInt(item.buyPrice) * BigInt(item.quantity);
  }
  if (counted === 0) return { value: '0원', detail: '이번 달 구매일로 등록한 재고 없음' };
  return { value: formatWon(sum), detail: missing > 0 ? `매입가 미입력 ${grouped(missing)}개 · 부분합` : '직접 등록 재고의 구매일 기준' };
}

const SELLING_PENDING: ReadonlySet<string> = new Set(IN_PROGRESS_SALE_STATUSES);

/** Bids of the snapshot by lane: normal asks ("selling:") and storage asks ("inventory:"). */
export function bidScopes(holdings: HoldingsSnapshot): { normal: number; storage: number } {
  let normal = 0;
  let storage = 0;
  for (const row of holdings.rows) {
    if (row.group !== 'bidding') continue;
    if (row.key.startsWith('inventory:')) storage += 1;
    else normal += 1;
  }
  return { normal, storage };
}

/** Normal-sale rows sold but not yet settled (inspection failures and returns left out). */
export function sellingPendingCount(holdings: HoldingsSnapshot): number {
  return holdings.rows.filter((row) => row.key.startsWith('selling:') && SELLING_PENDING.has(row.status)).length;
}

export interface SalesCards {
  totalSales: CardValue;
  totalRevenue: CardValue;
  yearSales: CardValue;
  yearProfit: CardValue;
  monthRevenue: CardValue;
  monthProfit: CardValue;
  monthSalePrice: CardValue;
  monthConfirmedProfit: CardValue;
  yearConfirmedProfit: CardValue;
}

/** The sales cards from the overview for the Korean month (YYYY-MM) and year. */
export function salesCards(overview: SalesOverview, month: string, year: string): SalesCards {
  const t = overview.totals.total;
  const y = overview.totals.years.get(year) ?? ZERO_PERIOD;
  const m = overview.totals.months.get(month) ?? ZERO_PERIOD;
  const monthNumber = `${Number(month.slice(5, 7))}월`;
  return {
    totalSales: { value: `${grouped(t.sales)}건`, detail: `일반 ${grouped(t.sellingCount)}건 · 보관 ${grouped(t.inventoryCount)}건` },
    totalRevenue: aggregateCard(t.salePrice),
    yearSales: { value: `${grouped(y.sales)}건`, detail: `${year}년 체결 · 일반 ${grouped(y.sellingCount)} · 보관 ${grouped(y.inventoryCount)}` },
    yearProfit: profitCard(y.confirmedProfit, `${year}년`),
    monthRevenue: aggregateCard(m.salePrice),
    monthProfit: profitCard(m.confirmedProfit, monthNumber),
    monthSalePrice: aggregateCard(m.salePrice),
    monthConfirmedProfit: aggregateCard(m.confirmedProfit),
    yearConfirmedProfit: aggregateCard(y.confirmedProfit),
  };
}

/** A period value of the tables: "- · 미확인 n건", or the amount with its known and unknown counts. */
export function periodAmountText(amount: OverviewAmount): string {
  if (amount.knownCount === 0) return `- · 미확인 ${grouped(amount.unknown)}건`;
  let text = `${formatWon(amount.known)} · 확인 ${grouped(amount.knownCount)}건`;
  if (amount.unknown > 0) text += ` · 미확인 ${grouped(amount.unknown)}건`;
  return text;
}
