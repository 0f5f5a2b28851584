// The strict checks of the ledger-scope views: the list of imported scopes, the unit and
// sale pages and the dashboard of one scope. Every fault refuses the reply whole.
import { isBoundedText, isCount, isPlainObject, isSha256Hex, readArray, readExactRecord, readRecord, type Fail } from '../bridge/replyCheck';
import { isDateText, isLedgerDateTime } from '../lib/dateText';
import { I64_MAX, I64_MIN, readDecimal } from '../lib/decimal';
import { WORKSPACE_LABELS } from '../lib/format';

export interface LedgerScope {
  workspace: string;
  ownerHash: string;
  accountHash: string;
}

export type UnitStatus = 'available' | 'stored' | 'selling' | 'sold' | 'return_pending';
export type Attention = 'misdelivery' | 'reason_unknown';

export interface AttentionQuestion {
  kind: 'selling' | 'inventory';
  externalId: string;
  question: Attention | null;
}

export interface LegacyUnit {
  unitId: string;
  productName: string;
  modelCode: string | null;
  size: string | null;
  purchaseSource: string | null;
  purchaseDate: string | null;
  purchasePrice: number | null;
  productId: string | null;
  status: UnitStatus;
  inspectionFailed: number;
  createdAt: string;
  source: string;
  sourceKeyHash: string | null;
  deletedAt: string | null;
  attention: Attention | null;
  attentionRef: { kind: 'selling' | 'inventory'; externalId: string } | null;
  attentionQuestions: AttentionQuestion[];
  inspectionMark: boolean;
  statusUnconfirmed: boolean;
}

export type LegacySaleStatus = 'selling' | 'sold' | 'failed' | 'canceled' | 'returned';

export interface LegacySale {
  kind: 'selling' | 'inventory';
  externalId: string;
  unitId: string;
  status: LegacySaleStatus;
  salePrice: number | null;
  fee: number | null;
  payout: number | null;
  saleDate: string | null;
  settledDate: string | null;
  detailUnconfirmed: boolean;
}

export interface LedgerPage<T> {
  items: T[];
  total: number;
  revision: number;
}

/** A sum of known amounts and the number of absent ones. */
export interface LedgerAmount {
  known: bigint;
  unknown: number;
}

export interface LedgerTotals {
  purchases: number;
  purchaseCost: LedgerAmount;
  sales: number;
  sellingCount: number;
  inventoryCount: number;
  revenue: LedgerAmount;
  payouts: LedgerAmount;
  fees: LedgerAmount;
  confirmedProfit: LedgerAmount;
}

export interface LegacySummary {
  tableCounts: Record<(typeof TABLE_COUNTS)[number], number>;
  unitStatuses: Record<UnitStatus, number>;
  purchaseCost: LedgerAmount;
  salePrice: LedgerAmount;
  payout: LedgerAmount;
  fee: LedgerAmount;
  orphanCount: number;
  openReviewCount: number;
  unknownSaleDates: number;
  deletedUnits: number;
  currentInventory: number;
}

export interface LegacyDashboard {
  scope: LedgerScope;
  summary: LegacySummary;
  total: LedgerTotals;
  months: Map<string, LedgerTotals>;
  years: Map<string, LedgerTotals>;
  heldSales: number;
  unknownTradeDates: number;
  notes: string[];
}

const WORKSPACES = new Set(WORKSPACE_LABELS.map(([id]) => id));
const MAX_SCOPES = 100_000;
const MAX_PERIOD_KEYS = 100_000;
const MAX_MONEY = 9_000_000_000_000;
const UNIT_STATUSES: readonly UnitStatus[] = ['available', 'stored', 'selling', 'sold', 'return_pending'];
const SALE_STATUSES: readonly LegacySaleStatus[] = ['selling', 'sold', 'failed', 'canceled', 'returned'];
const TABLE_COUNTS = [
  'units',
  'externalRefs',
  'sales',
  'observations',
  'reviews',
  'marketStates',
  'candidates',
  'requests',
  'importRows',
  'restockRequests',
  'templateRows',
] as const;
const SUMMARY_COUNTS = ['orphanCount', 'openReviewCount', 'unknownSaleDates', 'deletedUnits', 'currentInventory'] as const;
const TOTALS_MONEY = ['purchaseCost', 'revenue', 'payouts', 'fees', 'confirmedProfit'] as const;
const UNIT_REQUIRED = [
  'unitId',
  'productName',
  'modelCode',
  'size',
  'purchaseSource',
  'purchaseDate',
  'purchasePrice',
  'productId',
  'status',
  'inspectionFailed',
  'createdAt',
  'source',
  'sourceKeyHash',
  'deletedAt',
] as const;
const UNIT_OPTIONAL = ['attention', 'attentionRef', 'attentionQuestions', 'inspectionMark', 'statusUnconfirmed'] as const;
const SALE_REQUIRED = ['kind', 'externalId', 'unitId', 'status', 'salePrice', 'saleDate', 'payout', 'settledDate', 'fee'] as const;

/** The one limit of a page request the native side also enforces: limit 1..1,000, offset 0..100,000. */
export function validPageRequest(offset: number, limit: number): boolean {
  return isCount(offset, 100_000) && isCount(limit, 1_000) && limit >= 1;
}

/** A scope of `workspace` (one of the three) with two 64-digit lowercase hashes. */
export function readScope(value: unknown, workspace: string, fail: Fail): LedgerScope {
  const r = readExactRecord(value, ['workspace', 'ownerHash', 'accountHash'], fail);
  if (typeof r.workspace !== 'string' || !WORKSPACES.has(r.workspace) || r.workspace !== workspace) return fail();
  if (!isSha256Hex(r.ownerHash) || !isSha256Hex(r.accountHash)) return fail();
  return { workspace: r.workspace, ownerHash: r.ownerHash, accountHash: r.accountHash };
}

export function sameScope(a: LedgerScope, b: LedgerScope): boolean {
  return a.workspace === b.workspace && a.ownerHash === b.ownerHash && a.accountHash === b.accountHash;
}

/** The `legacy_scopes` list: at most 100,000 scopes of the workspace, no hash pair twice. */
export function checkScopeList(value: unknown, workspace: string, fail: Fail): LedgerScope[] {
  const scopes = readArray(value, MAX_SCOPES, fail).map((entry) => readScope(entry, workspace, fail));
  const pairs = new Set<string>();
  for (const scope of scopes) {
    const pair = `${scope.ownerHash}:${scope.accountHash}`;
    if (pairs.has(pair)) return fail();
    pairs.add(pair);
  }
  return scopes;
}

function text(value: unknown, fail: Fail): string {
  return isBoundedText(value) ? value : fail();
}

function nonBlank(value: unknown, fail: Fail): string {
  const t = text(value, fail);
  return t.trim() === '' ? fail() : t;
}

function nullableText(value: unknown, fail: Fail): string | null {
  return value === null ? null : text(value, fail);
}

function nonEmpty(value: unknown, fail: Fail): string {
  return typeof value === 'string' && value !== '' ? value : fail();
}

function money(value: unknown, fail: Fail): number | null {
  if (value === null) return null;
  return isCount(value, MAX_MONEY) ? value : fail();
}

function kindOf(value: unknown, fail: Fail): 'selling' | 'inventory' {
  return value === 'selling' || value === 'inventory' ? value : fail();
}

function attentionOf(value: unknown, fail: Fail): Attention | null {
  return value === null || value === 'misdelivery' || value === 'reason_unknown' ? value : fail();
}

function readUnit(value: unknown, fail: Fail): LegacyUnit {
  const r = readRecord(value, UNIT_REQUIRED, UNIT_OPTIONAL, fail);
  const status = r.status;
  if (typeof status !== 'string' || !(UNIT_STATUSES as readonly string[]).includes(status)) return fail();
  if (!isCount(r.inspectionFailed)) return fail();
  if (r.purchaseDate !== null && !isDateText(r.purchaseDate)) return fail();
  if (!isLedgerDateTime(r.createdAt) || (r.deletedAt !== null && !isLedgerDateTime(r.deletedAt))) return fail();
  if (r.sourceKeyHash !== null && !isSha256Hex(r.sourceKeyHash)) return fail();
  const unit: LegacyUnit = {
    unitId: nonBlank(r.unitId, fail),
    productName: nonBlank(r.productName, fail),
    modelCode: nullableText(r.modelCode, fail),
    size: nullableText(r.size, fail),
    purchaseSource: nullableText(r.purchaseSource, fail),
    purchaseDate: r.purchaseDate as string | null,
    purchasePrice: money(r.purchasePrice, fail),
    productId: nullableText(r.productId, fail),
    status: status as UnitStatus,
    inspectionFailed: r.inspectionFailed,
    createdAt: r.createdAt,
    source: text(r.source, fail),
    sourceKeyHash: r.sourceKeyHash as string | null,
    deletedAt: r.deletedAt as string | null,
    attention: 'attention' in r ? attentionOf(r.attention, fail) : null,
    attentionRef: null,
    attentionQuestions: [],
    inspectionMark: false,
    statusUnconfirmed: false,
  };
  if ('attentionRef' in r && r.attentionRef !== null) {
    const ref = readExactRecord(r.attentionRef, ['kind', 'externalId'], fail);
    unit.attentionRef = { kind: kindOf(ref.kind, fail), externalId: nonEmpty(ref.externalId, fail) };
  }
  if ('attentionQuestions' in r) {
    const seen = new Set<string>();
    unit.attentionQuestions = readArray(r.attentionQuestions, 128, fail).map((entry) => {
      const q = readExactRecord(entry, ['kind', 'externalId', 'question'], fail);
      const question: AttentionQuestion = { kind: kindOf(q.kind, fail), externalId: nonEmpty(q.externalId, fail), question: attentionOf(q.question, fail) };
      const id = `${question.kind}:${question.externalId}`;
      if (seen.has(id)) return fail();
      seen.add(id);
      return question;
    });
  }
  for (const flag of ['inspectionMark', 'statusUnconfirmed'] as const) {
    if (flag in r) unit[flag] = typeof r[flag] === 'boolean' ? r[flag] : fail();
  }
  return unit;
}

function dateOrDateTime(value: unknown, fail: Fail): string | null {
  if (value === null) return null;
  return isDateText(value) || isLedgerDateTime(value) ? value : fail();
}

function readSale(value: unknown, fail: Fail): LegacySale {
  const r = readRecord(value, SALE_REQUIRED, ['detailUnconfirmed'], fail);
  const status = r.status;
  if (typeof status !== 'string' || !(SALE_STATUSES as readonly string[]).includes(status)) return fail();
  let detailUnconfirmed = false;
  if ('detailUnconfirmed' in r) detailUnconfirmed = typeof r.detailUnconfirmed === 'boolean' ? r.detailUnconfirmed : fail();
  return {
    kind: kindOf(r.kind, fail),
    externalId: nonEmpty(r.externalId, fail),
    unitId: nonEmpty(r.unitId, fail),
    status: status as LegacySaleStatus,
    salePrice: money(r.salePrice, fail),
    fee: money(r.fee, fail),
    payout: money(r.payout, fail),
    saleDate: dateOrDateTime(r.saleDate, fail),
    settledDate: dateOrDateTime(r.settledDate, fail),
    detailUnconfirmed,
  };
}

function readPage<T>(value: unknown, offset: number, limit: number, item: (entry: unknown) => T, idOf: (item: T) => string, fail: Fail): LedgerPage<T> {
  if (!validPageRequest(offset, limit)) return fail();
  const r = readExactRecord(value, ['items', 'total', 'revision'], fail);
  if (!isCount(r.total) || !isCount(r.revision)) return fail();
  const items = readArray(r.items, Math.min(limit, Math.max(0, r.total - offset)), fail).map(item);
  const ids = new Set(items.map(idOf));
  if (ids.size !== items.length) return fail();
  return { items, total: r.total, revision: r.revision };
}

/** A `legacy_inventory` page: units unique by `unitId`. */
export function checkUnitPage(value: unknown, offset: number, limit: number, fail: Fail): LedgerPage<LegacyUnit> {
  return readPage(value, offset, limit, (entry) => readUnit(entry, fail), (unit) => unit.unitId, fail);
}

/** A `legacy_sales` page: sales unique by (`kind`, `externalId`). */
export function checkSalePage(value: unknown, offset: number, limit: number, fail: Fail): LedgerPage<LegacySale> {
  return readPage(value, offset, limit, (entry) => readSale(entry, fail), (sale) => `${sale.kind}:${sale.externalId}`, fail);
}

function readAmount(value: unknown, fail: Fail): LedgerAmount {
  const r = readExactRecord(value, ['known', 'unknown'], fail);
  const known = readDecimal(r.known, I64_MIN, I64_MAX);
  if (known === undefined || !isCount(r.unknown)) return fail();
  return { known, unknown: r.unknown };
}

function readCounts<K extends string>(value: unknown, names: readonly K[], fail: Fail): Record<K, number> {
  const r = readExactRecord(value, names, fail);
  const counts = {} as Record<K, number>;
  for (const name of names) counts[name] = isCount(r[name]) ? r[name] : fail();
  return counts;
}

// The ledger counts the statuses its units have, so a status no unit has is absent: a
// member may be left out (counted 0), but only the five statuses may be named.
function readStatusCounts(value: unknown, fail: Fail): Record<UnitStatus, number> {
  const r = readRecord(value, [], UNIT_STATUSES, fail);
  const counts = {} as Record<UnitStatus, number>;
  for (const name of UNIT_STATUSES) counts[name] = !(name in r) ? 0 : isCount(r[name]) ? r[name] : fail();
  return counts;
}

function readTotals(value: unknown, fail: Fail): LedgerTotals {
  const r = readExactRecord(value, ['purchases', 'purchaseCost', 'sales', 'sellingCount', 'inventoryCount', 'revenue', 'payouts', 'fees', 'confirmedProfit'], fail);
  for (const name of ['purchases', 'sales', 'sellingCount', 'inventoryCount'] as const) if (!isCount(r[name])) return fail();
  const totals = {
    purchases: r.purchases,
    sales: r.sales,
    sellingCount: r.sellingCount,
    inventoryCount: r.inventoryCount,
  } as LedgerTotals;
  for (const name of TOTALS_MONEY) totals[name] = readAmount(r[name], fail);
  if (totals.sellingCount + totals.inventoryCount !== totals.sales) return fail();
  return totals;
}

function readTotalsMap(value: unknown, key: RegExp, fail: Fail): Map<string, LedgerTotals> {
  if (!isPlainObject(value)) return fail();
  const r = readRecord(value, undefined, [], fail);
  const keys = Object.keys(r);
  if (keys.length > MAX_PERIOD_KEYS) return fail();
  const map = new Map<string, LedgerTotals>();
  for (const name of keys.sort()) map.set(key.test(name) ? name : fail(), readTotals(r[name], fail));
  return map;
}

/** A `legacy_dashboard` reply for `scope`: null (no view of the scope) or its summary. */
export function checkDashboard(value: unknown, scope: LedgerScope, fail: Fail): LegacyDashboard | null {
  if (value === null) return null;
  const r = readExactRecord(value, ['scope', 'summary', 'total', 'months', 'years', 'heldSales', 'unknownTradeDates', 'complete', 'notes'], fail);
  const replyScope = readScope(r.scope, scope.workspace, fail);
  if (!sameScope(replyScope, scope) || r.complete !== false) return fail();
  if (!isCount(r.heldSales) || !isCount(r.unknownTradeDates)) return fail();
  const s = readExactRecord(
    r.summary,
    ['tableCounts', 'unitStatuses', 'purchaseCost', 'salePrice', 'payout', 'fee', 'orphanCount', 'openReviewCount', 'unknownSaleDates', 'deletedUnits', 'currentInventory'],
    fail,
  );
  const summary = {
    tableCounts: readCounts(s.tableCounts, TABLE_COUNTS, fail),
    unitStatuses: readStatusCounts(s.unitStatuses, fail),
    purchaseCost: readAmount(s.purchaseCost, fail),
    salePrice: readAmount(s.salePrice, fail),
    payout: readAmount(s.payout, fail),
    fee: readAmount(s.fee, fail),
  } as LegacySummary;
  for (const name of SUMMARY_COUNTS) summary[name] = isCount(s[name]) ? s[name] : fail();
  const notes = readArray(r.notes, 1_000, fail).map((note) => text(note, fail));
  return {
    scope: replyScope,
    summary,
    total: readTotals(r.total, fail),
    months: readTotalsMap(r.months, /^[0-9]{4}-(?:0[1-9]|1[0-2])$/, fail),
    years: readTotalsMap(r.years, /^[0-9]{4}$/, fail),
    heldSales: r.heldSales,
    unknownTradeDates: r.unknownTradeDates,
    notes,
  };
}
