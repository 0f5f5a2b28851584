// The strict check of the marketplace holdings snapshot (`kream_holdings`): exact
// members, each row's status in its group, unique keys over all three lists, and
// counts that equal the rows of each group.
import { isCleanText, isCount, readArray, readExactRecord, readRecord, type Fail } from '../bridge/replyCheck';
import { isParsableDateTime } from '../lib/dateText';
import { isProductNumber } from '../inventory/model';
import type { HoldingsRow } from '../inventory/merge';

export type HoldingsGroup = HoldingsRow['group'];

/** The group of each marketplace status a holdings row may carry. */
export const HOLDINGS_STATUS_GROUP: Readonly<Record<string, HoldingsGroup>> = {
  bid: 'bidding',
  in_stock: 'inStock',
  storage_expired: 'inStock',
  storage_retrieving: 'inStock',
  storage_waiting: 'pending',
  sale: 'pending',
  shipping_requested: 'pending',
  shipping_completed: 'pending',
  receiving: 'pending',
  received: 'pending',
  inspecting: 'pending',
  inspection_passed: 'pending',
  warehouse_moving: 'pending',
  inspection_failed: 'pending',
  return_requested: 'pending',
  unknown: 'pending',
};

export interface HoldingsSnapshot {
  workspace: string;
  authorityGeneration: number;
  revision: number;
  lastObservedAt: string | null;
  wholeSyncedAt: string | null;
  rows: HoldingsRow[];
  counts: { bidding: number; inStock: number; pending: number };
  goneRows: HoldingsRow[];
  unconfirmedRows: HoldingsRow[];
}

const MAX_ROWS = 100_000;
const MAX_PRICE = 9_000_000_000_000n;
const PRICE = /^[1-9][0-9]{0,12}$/;
const ROW_MEMBERS = ['key', 'group', 'productName', 'modelCode', 'option', 'price', 'status', 'observedAt', 'askId'] as const;
const REPLY_MEMBERS = ['workspace', 'authorityGeneration', 'source', 'revision', 'lastObservedAt', 'wholeSyncedAt', 'rows', 'counts', 'goneRows'] as const;

function text(value: unknown, fail: Fail): string {
  return isCleanText(value, 4096) ? value : fail();
}

function nullableNumber(value: unknown, fail: Fail): string | null {
  if (value === null) return null;
  return isProductNumber(value) ? value : fail();
}

function readRow(value: unknown, fail: Fail): HoldingsRow {
  const r = readRecord(value, ROW_MEMBERS, ['productId'], fail);
  const key = text(r.key, fail);
  const prefix = key.startsWith('selling:') ? 'selling:' : key.startsWith('inventory:') ? 'inventory:' : '';
  if (prefix === '' || key.length <= prefix.length) return fail();
  const status = r.status;
  if (typeof status !== 'string' || !Object.hasOwn(HOLDINGS_STATUS_GROUP, status) || r.group !== HOLDINGS_STATUS_GROUP[status]) return fail();
  let price: string | null = null;
  if (r.price !== null) {
    if (typeof r.price !== 'string' || !PRICE.test(r.price) || BigInt(r.price) > MAX_PRICE) return fail();
    price = r.price;
  }
  const row: HoldingsRow = {
    key,
    group: r.group as HoldingsGroup,
    productName: text(r.productName, fail),
    modelCode: text(r.modelCode, fail),
    option: text(r.option, fail),
    price,
    status,
    observedAt: isParsableDateTime(r.observedAt) ? r.observedAt : fail(),
    askId: nullableNumber(r.askId, fail),
  };
  if ('productId' in r) row.productId = nullableNumber(r.productId, fail);
  if ((status === 'storage_expired' || status === 'storage_retrieving') && (prefix !== 'inventory:' || row.askId !== null || row.price !== null)) {
    return fail();
  }
  return row;
}

/** Checks a `kream_holdings` reply for the screen's workspace and generation; `fail` on any fault. */
export function checkHoldings(value: unknown, workspace: string, authorityGeneration: number, fail: Fail): HoldingsSnapshot {
  const r = readRecord(value, REPLY_MEMBERS, ['unconfirmedRows'], fail);
  if (r.workspace !== workspace || r.authorityGeneration !== authorityGeneration || !isCount(r.authorityGeneration)) return fail();
  if (r.source !== 'collectedKream' || !isCount(r.revision)) return fail();
  for (const name of ['lastObservedAt', 'wholeSyncedAt'] as const) {
    if (r[name] !== null && !isParsableDateTime(r[name])) return fail();
  }
  const list = (member: unknown) => readArray(member, MAX_ROWS, fail).map((row) => readRow(row, fail));
  const rows = list(r.rows);
  const goneRows = list(r.goneRows);
  const unconfirmedRows = 'unconfirmedRows' in r ? list(r.unconfirmedRows) : [];
  const keys = new Set<string>();
  for (const row of [...rows, ...goneRows, ...unconfirmedRows]) {
    if (keys.has(row.key)) return fail();
    keys.add(row.key);
  }
  const c = readExactRecord(r.counts, ['bidding', 'inStock', 'pending'], fail);
  const counts = { bidding: 0, inStock: 0, pending: 0 };
  for (const row of rows) counts[row.group] += 1;
  for (const group of ['bidding', 'inStock', 'pending'] as const) {
    if (!isCount(c[group], MAX_ROWS) || c[group] !== counts[group]) return fail();
  }
  return {
    workspace,
    authorityGeneration,
    revision: r.revision,
    lastObservedAt: r.lastObservedAt as string | null,
    wholeSyncedAt: r.wholeSyncedAt as string | null,
    rows,
    counts,
    goneRows,
    unconfirmedRows,
  };
}
