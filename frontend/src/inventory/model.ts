// The inventory records as the front end hashes and compares them. The native store
// writes items, request texts and export checksums byte for byte in these orders, so
// every digest here rebuilds its records member by member before JSON.stringify.
import { domainDigest, sha256Hex } from '../lib/digest';

export type InventoryStatus = 'in_stock' | 'archived';

export interface InventoryInput {
  name: string;
  sku: string;
  size: string;
  quantity: number;
  buyPrice: number | null;
  buyDate: string;
  store: string;
  memo: string;
  productId?: string;
}

export interface InventoryItem extends InventoryInput {
  id: string;
  workspace: string;
  status: InventoryStatus | string;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export type OutboxKind = 'create' | 'update' | 'archive' | 'import';
export const OUTBOX_KINDS: readonly OutboxKind[] = ['create', 'update', 'archive', 'import'];

export interface OutboxEntry {
  id: string;
  kind: OutboxKind;
  workspace: string;
  payload: Record<string, unknown>;
  createdAt: string;
  requestHash?: string;
}

export interface ListPage {
  items: InventoryItem[];
  total: number;
  revision: number;
}

export interface InventorySummary {
  activeRows: number;
  activeUnits: number;
  archivedRows: number;
  knownCost: string;
  unknownCostUnits: number;
}

export const EMPTY_SUMMARY: InventorySummary = Object.freeze({
  activeRows: 0,
  activeUnits: 0,
  archivedRows: 0,
  knownCost: '0',
  unknownCostUnits: 0,
});

export interface JobProgress {
  jobId: string;
  kind?: string;
  phase: 'running' | 'completed' | 'cancelled' | 'failed' | string;
  stage?: string;
  completed: number;
  total: number;
  result?: unknown;
  error?: { code: string; message?: string } | null;
}

export const WORKSPACES: readonly string[] = ['lab-main', 'lab-alt', 'lab-stress'];

export function isWorkspace(value: unknown): value is string {
  return typeof value === 'string' && WORKSPACES.includes(value);
}

function hasProductId(record: { productId?: unknown }): boolean {
  return record.productId !== undefined && record.productId !== null;
}

/** The editable members in hashing order, `productId` last and only when set. */
export function canonicalInput(input: InventoryInput): InventoryInput {
  const out: InventoryInput = {
    name: input.name,
    sku: input.sku,
    size: input.size,
    quantity: input.quantity,
    buyPrice: input.buyPrice,
    buyDate: input.buyDate,
    store: input.store,
    memo: input.memo,
  };
  if (hasProductId(input)) out.productId = input.productId;
  return out;
}

/** The item rebuilt with exactly its members in canonical order (`productId` appended when set). */
export function canonicalItem(item: InventoryItem): InventoryItem {
  const out = {
    id: item.id,
    workspace: item.workspace,
    name: item.name,
    sku: item.sku,
    size: item.size,
    quantity: item.quantity,
    buyPrice: item.buyPrice,
    buyDate: item.buyDate,
    store: item.store,
    memo: item.memo,
    status: item.status,
    revision: item.revision,
    createdAt: item.createdAt,
    updatedAt: item.updatedAt,
  } as InventoryItem;
  if (hasProductId(item)) out.productId = item.productId;
  return out;
}

/** The editable members of a stored item. */
export function inputOf(item: InventoryItem): InventoryInput {
  return canonicalInput(item);
}

/** Compact JSON of the items in canonical order. */
export function itemsText(items: readonly InventoryItem[]): string {
  return JSON.stringify(items.map(canonicalItem));
}

/** Lowercase hex SHA-256 of the items' compact canonical JSON (the export checksum of versions 1 and 2). */
export function itemsChecksum(items: readonly InventoryItem[]): Promise<string> {
  return sha256Hex(itemsText(items));
}

export interface SaleSoldout {
  inventoryId: string;
  revision: number;
  unlocked: boolean;
}

export interface SaleDeal {
  account: string;
  tradeKey: string;
  state: string;
  inventoryId: string | null;
  modelCode: string;
  size: string;
  soldDay: string;
  firstSeenAt: string;
  updatedAt: string;
}

export interface SaleSnapshot {
  soldout: SaleSoldout[];
  deals: SaleDeal[];
}

function canonicalSale(sale: SaleSnapshot): SaleSnapshot {
  return {
    soldout: sale.soldout.map((s) => ({ inventoryId: s.inventoryId, revision: s.revision, unlocked: s.unlocked })),
    deals: sale.deals.map((d) => ({
      account: d.account,
      tradeKey: d.tradeKey,
      state: d.state,
      inventoryId: d.inventoryId,
      modelCode: d.modelCode,
      size: d.size,
      soldDay: d.soldDay,
      firstSeenAt: d.firstSeenAt,
      updatedAt: d.updatedAt,
    })),
  };
}

/**
 * The checksum an export file of `schemaVersion` carries: over the items for versions 1
 * and 2, over [items, sale] for version 3 (the sale records in their canonical order).
 */
export function exportChecksum(schemaVersion: number, items: readonly InventoryItem[], sale?: SaleSnapshot): Promise<string> {
  if (schemaVersion === 3) {
    const text = `[${itemsText(items)},${JSON.stringify(canonicalSale(sale ?? { soldout: [], deals: [] }))}]`;
    return sha256Hex(text);
  }
  return itemsChecksum(items);
}

/** The array whose compact JSON is the request text of an outbox body of `kind`. */
export function requestArray(kind: OutboxKind, payload: Record<string, unknown>): [string, unknown[]] {
  switch (kind) {
    case 'create':
      return ['create', [canonicalInput(payload.input as InventoryInput)]];
    case 'update':
      if (payload.restore === true) return ['restore', [payload.id, payload.expectedRevision]];
      return ['update', [payload.id, payload.expectedRevision, canonicalInput(payload.input as InventoryInput)]];
    case 'archive':
      return ['archive', [payload.id, payload.expectedRevision]];
    case 'import':
      return ['import', [payload.expectedFingerprint]];
  }
}

/** Lowercase hex SHA-256 of the request text of a body of `kind`; rejects a body that has no exact JSON form. */
export function requestHash(kind: OutboxKind, payload: Record<string, unknown>): Promise<string> {
  const [tag, elements] = requestArray(kind, payload);
  return domainDigest(tag, elements);
}

/** The entry's own request hash when the native side gave one, else the computed one. */
export function entryRequestHash(entry: OutboxEntry): Promise<string> {
  return entry.requestHash !== undefined ? Promise.resolve(entry.requestHash) : requestHash(entry.kind, entry.payload);
}

/** UTF-8 length of a text. */
export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The byte limits of the text members (after trimming) and their labels. */
export const TEXT_LIMITS: ReadonlyArray<readonly [keyof InventoryInput, number, string]> = [
  ['name', 240, '상품명'],
  ['sku', 100, '모델 번호'],
  ['size', 80, '사이즈'],
  ['store', 120, '구매처'],
  ['memo', 2000, '메모'],
];

/** The message for a text over its byte limit, or undefined when every text fits. */
export function byteLimitMessage(input: Pick<InventoryInput, 'name' | 'sku' | 'size' | 'store' | 'memo'>): string | undefined {
  for (const [member, limit, label] of TEXT_LIMITS) {
    const bytes = utf8Length(String(input[member as 'name']));
    if (bytes > limit) {
      return `${label}이(가) 너무 깁니다. 한글은 한 글자가 3바이트라 최대 ${Math.floor(limit / 3)}자(바이트 기준 ${limit}바이트)이고, 영문·숫자는 최대 ${limit}자입니다. 지금 ${bytes}바이트입니다.`;
    }
  }
  return undefined;
}

/** A product number: 1 to 20 digits without a leading zero, not above 2^64 - 1. */
export function isProductNumber(value: unknown): value is string {
  if (typeof value !== 'string' || !/^[1-9][0-9]{0,19}$/.test(value)) return false;
  return BigInt(value) <= 18446744073709551615n;
}

/** A real calendar date written YYYY-MM-DD. */
export { isDateText as isCalendarDate } from '../lib/dateText';
