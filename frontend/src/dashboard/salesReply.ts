// The strict check of the sales-overview reply: exact member sets, every row and total
// within its rules, and the cross-checks between the overall, month and year totals.
// A reply that fails anything is refused whole; amounts come back as big integers.
import { isCleanTextBytes, isCount, isPlainObject, readArray, readExactRecord, readRecord, type Fail } from '../bridge/replyCheck';
import { isDateText, isRfc3339 } from '../lib/dateText';
import { I64_MAX, I64_MIN, readDecimal } from '../lib/decimal';
import { PHASES } from '../collection/collectionMessages';

/** The marketplace statuses of a sale between the deal and the settlement. */
export const IN_PROGRESS_SALE_STATUSES = [
  'sale',
  'shipping_requested',
  'shipping_completed',
  'receiving',
  'received',
  'inspecting',
  'inspection_passed',
  'warehouse_moving',
] as const;
export const SALE_STATUSES = [...IN_PROGRESS_SALE_STATUSES, 'unknown'] as const;
export type SaleStatus = (typeof SALE_STATUSES)[number];

/** A sum of known amounts with how many were known and how many were not. */
export interface OverviewAmount {
  known: bigint;
  knownCount: number;
  unknown: number;
}

export interface PeriodTotals {
  sales: number;
  sellingCount: number;
  inventoryCount: number;
  salePrice: OverviewAmount;
  payout: OverviewAmount;
  confirmedProfit: OverviewAmount;
}

export interface SaleRow {
  key: string;
  kind: 'selling' | 'inventory';
  productName: string | null;
  modelCode: string | null;
  option: string | null;
  status: SaleStatus;
  reviewRequired: boolean;
  detailUnconfirmed: boolean;
  salePrice: bigint | null;
  fee: bigint | null;
  payout: bigint | null;
  shippingDeadline: string | null;
  orderNumber: string | null;
  storageNumber: string | null;
  observedAt: string;
  soldDate: string | null;
}

/** What the sales screens need of the collection state carried in the reply. */
export interface SalesCollection {
  phase: string;
  historyHold: boolean;
}

/** Checks the reply's collection state for the workspace; undefined refuses it. */
export type CollectionCheck = (value: unknown, workspace: string) => SalesCollection | undefined;

export interface SalesOverview {
  workspace: string;
  authorityGeneration: number;
  revision: number;
  lastObservedAt: string | null;
  rows: SaleRow[];
  page: { offset: number; limit: number; total: number };
  totals: {
    total: PeriodTotals;
    months: Map<string, PeriodTotals>;
    years: Map<string, PeriodTotals>;
    unknownTradeDates: number;
    excludedNeedsCheck: number;
    excludedUnresolved: number;
  };
  collection: SalesCollection | null;
  collectionStateConsistent: boolean;
}

export interface SalesRequest {
  workspace: string;
  authorityGeneration: number;
  offset: number;
  limit: number;
  expectedRevision: number | null;
}

const MAX_ROWS_TOTAL = 100_000;
const MAX_PERIOD_KEYS = 10_000;
const MONTH_KEY = /^[0-9]{4}-(?:0[1-9]|1[0-2])$/;
const YEAR_KEY = /^[0-9]{4}$/;
const DEADLINE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/;
const COLLECTION_PHASES: ReadonlySet<string> = new Set(PHASES);

/**
 * The lenient stand-in for the collection runner's full status check: an object of this
 * workspace with a known phase and a boolean `historyHold`. The runner's own check is
 * passed in where it is available.
 */
export const basicCollectionCheck: CollectionCheck = (value, workspace) => {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (record.workspace !== workspace || typeof record.phase !== 'string' || !COLLECTION_PHASES.has(record.phase)) return undefined;
  const hold = record.historyHold ?? false;
  if (typeof hold !== 'boolean') return undefined;
  return { phase: record.phase, historyHold: hold };
};

const AMOUNT_MEMBERS = ['known', 'knownCount', 'unknown'] as const;
const PERIOD_MEMBERS = ['sales', 'sellingCount', 'inventoryCount', 'salePrice', 'payout', 'confirmedProfit'] as const;
const AGGREGATES = ['salePrice', 'payout', 'confirmedProfit'] as const;
const ROW_MEMBERS = [
  'key',
  'kind',
  'productName',
  'modelCode',
  'option',
  'status',
  'reviewRequired',
  'detailUnconfirmed',
  'salePrice',
  'fee',
  'payout',
  'shippingDeadline',
  'expectedSettlementDate',
  'orderNumber',
  'storageNumber',
  'observedAt',
  'soldDate',
] as const;
const REPLY_MEMBERS = [
  'workspace',
  'authorityGeneration',
  'revision',
  'source',
  'lastObservedAt',
  'rows',
  'page',
  'totals',
  'ledgerComplete',
  'ledgerReady',
  'collection',
  'collectionStateConsistent',
] as const;

function readAmount(value: unknown, signed: boolean, fail: Fail): OverviewAmount {
  const r = readExactRecord(value, AMOUNT_MEMBERS, fail);
  const known = readDecimal(r.known, signed ? I64_MIN : 0n, I64_MAX);
  if (known === undefined || !isCount(r.knownCount, MAX_ROWS_TOTAL) || !isCount(r.unknown, MAX_ROWS_TOTAL)) return fail();
  if (r.knownCount === 0 && known !== 0n) return fail();
  return { known, knownCount: r.knownCount, unknown: r.unknown };
}

function readPeriod(value: unknown, fail: Fail): PeriodTotals {
  const r = readExactRecord(value, PERIOD_MEMBERS, fail);
  for (const name of ['sales', 'sellingCount', 'inventoryCount'] as const) if (!isCount(r[name], MAX_ROWS_TOTAL)) return fail();
  const period: PeriodTotals = {
    sales: r.sales as number,
    sellingCount: r.sellingCount as number,
    inventoryCount: r.inventoryCount as number,
    salePrice: readAmount(r.salePrice, false, fail),
    payout: readAmount(r.payout, false, fail),
    confirmedProfit: readAmount(r.confirmedProfit, true, fail),
  };
  if (period.sellingCount + period.inventoryCount !== period.sales) return fail();
  for (const name of AGGREGATES) if (period[name].knownCount + period[name].unknown !== period.sales) return fail();
  return period;
}

function readPeriodMap(value: unknown, keyPattern: RegExp, maxSales: number, fail: Fail): Map<string, PeriodTotals> {
  if (!isPlainObject(value)) return fail();
  const r = readRecord(value, undefined, [], fail);
  const keys = Object.keys(r);
  if (keys.length > MAX_PERIOD_KEYS) return fail();
  const map = new Map<string, PeriodTotals>();
  for (const key of keys.sort()) {
    if (!keyPattern.test(key)) return fail();
    const period = readPeriod(r[key], fail);
    if (period.sales > maxSales) return fail();
    map.set(key, period);
  }
  return map;
}

function nullableText(value: unknown, fail: Fail): string | null {
  if (value === null) return null;
  return isCleanTextBytes(value, 4096) ? value : fail();
}

function nullableMoney(value: unknown, fail: Fail): bigint | null {
  if (value === null) return null;
  return readDecimal(value, 0n, I64_MAX) ?? fail();
}

function readRow(value: unknown, fail: Fail): SaleRow {
  const r = readExactRecord(value, ROW_MEMBERS, fail);
  const kind = r.kind;
  if (kind !== 'selling' && kind !== 'inventory') return fail();
  const key = r.key;
  if (!isCleanTextBytes(key, 512) || !key.startsWith(`${kind}:`) || key.length <= kind.length + 1) return fail();
  const status = r.status;
  if (typeof status !== 'string' || !(SALE_STATUSES as readonly string[]).includes(status)) return fail();
  if (kind === 'selling' && status === 'warehouse_moving') return fail();
  if (typeof r.reviewRequired !== 'boolean' || typeof r.detailUnconfirmed !== 'boolean') return fail();
  const row: SaleRow = {
    key,
    kind,
    productName: nullableText(r.productName, fail),
    modelCode: nullableText(r.modelCode, fail),
    option: nullableText(r.option, fail),
    status: status as SaleStatus,
    reviewRequired: r.reviewRequired,
    detailUnconfirmed: r.detailUnconfirmed,
    salePrice: nullableMoney(r.salePrice, fail),
    fee: nullableMoney(r.fee, fail),
    payout: nullableMoney(r.payout, fail),
    shippingDeadline: null,
    orderNumber: nullableText(r.orderNumber, fail),
    storageNumber: nullableText(r.storageNumber, fail),
    observedAt: isRfc3339(r.observedAt) ? r.observedAt : fail(),
    soldDate: null,
  };
  if (row.detailUnconfirmed && (status !== 'unknown' || !row.reviewRequired || row.salePrice !== null || row.fee !== null || row.payout !== null)) {
    return fail();
  }
  if (r.expectedSettlementDate !== null) return fail();
  const flagged = row.reviewRequired || row.detailUnconfirmed;
  if (r.shippingDeadline !== null) {
    if (status !== 'shipping_requested' || flagged || typeof r.shippingDeadline !== 'string' || !DEADLINE.test(r.shippingDeadline) || !isRfc3339(r.shippingDeadline)) {
      return fail();
    }
    row.shippingDeadline = r.shippingDeadline;
  }
  if (r.soldDate !== null) {
    const sold = (kind === 'inventory' && status === 'sale') || (kind === 'selling' && status === 'inspection_passed');
    if (!sold || flagged || !isDateText(r.soldDate)) return fail();
    row.soldDate = r.soldDate;
  }
  return row;
}

function addAmount(a: OverviewAmount, b: OverviewAmount): OverviewAmount {
  return { known: a.known + b.known, knownCount: a.knownCount + b.knownCount, unknown: a.unknown + b.unknown };
}

export const ZERO_AMOUNT: OverviewAmount = { known: 0n, knownCount: 0, unknown: 0 };
export const ZERO_PERIOD: PeriodTotals = {
  sales: 0,
  sellingCount: 0,
  inventoryCount: 0,
  salePrice: ZERO_AMOUNT,
  payout: ZERO_AMOUNT,
  confirmedProfit: ZERO_AMOUNT,
};

/** The field-wise sum of period totals (counts as numbers, amounts as big integers). */
export function sumPeriods(periods: Iterable<PeriodTotals>): PeriodTotals {
  let sum = ZERO_PERIOD;
  for (const p of periods) {
    sum = {
      sales: sum.sales + p.sales,
      sellingCount: sum.sellingCount + p.sellingCount,
      inventoryCount: sum.inventoryCount + p.inventoryCount,
      salePrice: addAmount(sum.salePrice, p.salePrice),
      payout: addAmount(sum.payout, p.payout),
      confirmedProfit: addAmount(sum.confirmedProfit, p.confirmedProfit),
    };
  }
  return sum;
}

function samePeriod(a: PeriodTotals, b: PeriodTotals): boolean {
  return (
    a.sales === b.sales &&
    a.sellingCount === b.sellingCount &&
    a.inventoryCount === b.inventoryCount &&
    AGGREGATES.every((n) => a[n].known === b[n].known && a[n].knownCount === b[n].knownCount && a[n].unknown === b[n].unknown)
  );
}

/**
 * True when the month and year buckets agree with each other and with the overall
 * totals: months sum to the years, each year to its months, the overall totals minus
 * the months are exactly the sales without a trade date.
 */
export function totalsConsistent(total: PeriodTotals, months: Map<string, PeriodTotals>, years: Map<string, PeriodTotals>, unknownDates: number): boolean {
  const m = sumPeriods(months.values());
  const y = sumPeriods(years.values());
  if (m.sales !== total.sales - unknownDates || !samePeriod(m, y)) return false;
  if (m.sellingCount > total.sellingCount || m.inventoryCount > total.inventoryCount) return false;
  const monthsOfYear = new Map<string, PeriodTotals[]>();
  for (const [key, period] of months) {
    const year = key.slice(0, 4);
    const list = monthsOfYear.get(year);
    if (list) list.push(period);
    else monthsOfYear.set(year, [period]);
  }
  for (const [year, bucket] of years) {
    if (!samePeriod(sumPeriods(monthsOfYear.get(year) ?? []), bucket)) return false;
  }
  for (const name of AGGREGATES) {
    const p = total[name].knownCount - m[name].knownCount;
    const b = total[name].unknown - m[name].unknown;
    const v = total[name].known - m[name].known;
    if (p < 0 || b < 0 || p + b !== unknownDates || (p === 0 && v !== 0n)) return false;
    if (name !== 'confirmedProfit' && v < 0n) return false;
  }
  return unknownDates !== 0 || samePeriod(m, total);
}

/** Checks a `sales_overview` reply against the request it answers; `fail` on any fault. */
export function checkSalesOverview(value: unknown, request: SalesRequest, collectionCheck: CollectionCheck, fail: Fail): SalesOverview {
  const r = readExactRecord(value, REPLY_MEMBERS, fail);
  if (r.workspace !== request.workspace || r.source !== 'collectedKream') return fail();
  if (!isCount(r.authorityGeneration) || r.authorityGeneration !== request.authorityGeneration) return fail();
  if (!isCount(r.revision) || (request.expectedRevision !== null && r.revision !== request.expectedRevision)) return fail();
  if (r.ledgerComplete !== false || r.ledgerReady !== false || typeof r.collectionStateConsistent !== 'boolean') return fail();
  if (r.lastObservedAt !== null && !isRfc3339(r.lastObservedAt)) return fail();

  const page = readExactRecord(r.page, ['offset', 'limit', 'total'], fail);
  if (page.offset !== request.offset || page.limit !== request.limit || !isCount(page.total, MAX_ROWS_TOTAL)) return fail();
  const pageTotal = page.total;

  const rows = readArray(r.rows, request.limit, fail).map((row) => readRow(row, fail));
  if (rows.length !== Math.min(request.limit, Math.max(0, pageTotal - request.offset))) return fail();
  for (let i = 1; i < rows.length; i += 1) {
    const [a, b] = [rows[i - 1], rows[i]];
    if (a.kind === b.kind ? !(a.key < b.key) : a.kind === 'inventory') return fail();
  }

  const t = readExactRecord(r.totals, ['total', 'months', 'years', 'unknownTradeDates', 'excludedNeedsCheck', 'excludedUnresolved'], fail);
  const total = readPeriod(t.total, fail);
  const months = readPeriodMap(t.months, MONTH_KEY, total.sales, fail);
  const years = readPeriodMap(t.years, YEAR_KEY, total.sales, fail);
  if (!isCount(t.unknownTradeDates, total.sales)) return fail();
  if (!isCount(t.excludedNeedsCheck, MAX_ROWS_TOTAL) || !isCount(t.excludedUnresolved, MAX_ROWS_TOTAL)) return fail();
  if (t.excludedUnresolved < rows.filter((row) => row.detailUnconfirmed).length) return fail();
  if (!totalsConsistent(total, months, years, t.unknownTradeDates)) return fail();

  let collection: SalesCollection | null = null;
  if (r.collection !== null) collection = collectionCheck(r.collection, request.workspace) ?? fail();

  return {
    workspace: request.workspace,
    authorityGeneration: r.authorityGeneration,
    revision: r.revision,
    lastObservedAt: r.lastObservedAt as string | null,
    rows,
    page: { offset: request.offset, limit: request.limit, total: pageTotal },
    totals: {
      total,
      months,
      years,
      unknownTradeDates: t.unknownTradeDates,
      excludedNeedsCheck: t.excludedNeedsCheck,
      excludedUnresolved: t.excludedUnresolved,
    },
    collection,
    collectionStateConsistent: r.collectionStateConsistent,
  };
}
