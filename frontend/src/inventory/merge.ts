// Merging the seller's own items with the stock the marketplace holds for the seller,
// and the search, filter and counts of the inventory list. Pure functions of their
// inputs; the screen recomputes them whenever either list changes.
import { IN_PROGRESS_SALE_STATUSES } from '../dashboard/salesReply';
import { isProductNumber, type InventoryItem } from './model';

/** A row of the holdings read (read-only marketplace stock). */
export interface HoldingsRow {
  key: string;
  group: 'bidding' | 'inStock' | 'pending';
  productName: string | null;
  modelCode: string | null;
  option: string | null;
  price: string | null;
  status: string;
  observedAt: string;
  askId: string | null;
  /** Present only when the reply carries it. */
  productId?: string | null;
}

export type RowGroup = 'bidding' | 'in_stock' | 'in_progress' | 'manual' | 'archived';
export type Filter = 'all' | RowGroup;

export const FILTERS: ReadonlyArray<readonly [Filter, string]> = [
  ['all', '전체'],
  ['bidding', '입찰 중'],
  ['in_stock', '보관 중'],
  ['in_progress', '진행 중'],
  ['manual', '직접 등록'],
  ['archived', '정리함'],
];

export interface DisplayRow {
  id: string;
  source: 'kream' | 'manual';
  group: RowGroup;
  productName: string;
  modelCode: string;
  option: string;
  buyPrice: string | null;
  salePrice: string | null;
  kreamKey: string | null;
  productId: string | null;
  observedAt: string;
  needsReview: boolean;
  kream: HoldingsRow | null;
  manual: InventoryItem | null;
}

const SOLD_STATUSES: ReadonlySet<string> = new Set(IN_PROGRESS_SALE_STATUSES);

/** NFKC, lower case, white-space runs to one blank, trimmed. */
export function normalizeText(text: string | null | undefined): string {
  return (text ?? '').normalize('NFKC').toLowerCase().replace(/\s+/gu, ' ').trim();
}

/** "model|option" of the normalised texts, or '' when the model code is empty. */
export function matchKey(modelCode: string | null | undefined, option: string | null | undefined): string {
  const model = normalizeText(modelCode);
  return model === '' ? '' : `${model}|${normalizeText(option)}`;
}

function isSoldAsk(row: HoldingsRow): boolean {
  return row.key.startsWith('selling:') && SOLD_STATUSES.has(row.status);
}

function timeOf(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

const GROUP_OF: Record<HoldingsRow['group'], RowGroup> = { bidding: 'bidding', inStock: 'in_stock', pending: 'in_progress' };

function priceText(value: number | null | undefined): string | null {
  return value === null || value === undefined ? null : String(value);
}

function push<K, V>(map: Map<K, V[]>, key: K, value: V): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

/** The merged display rows, newest observation first, ties by id. */
export function mergeRows(items: readonly InventoryItem[], holdings: readonly HoldingsRow[]): DisplayRow[] {
  const ownByKey = new Map<string, InventoryItem[]>();
  for (const item of items) {
    if (item.status === 'archived') continue;
    const key = matchKey(item.sku, item.size);
    if (key !== '') push(ownByKey, key, item);
  }
  const holdingsByKey = new Map<string, HoldingsRow[]>();
  for (const row of holdings) {
    if (isSoldAsk(row)) continue;
    const key = matchKey(row.modelCode, row.option);
    if (key !== '') push(holdingsByKey, key, row);
  }

  const linked = new Set<string>();
  const rows: DisplayRow[] = [];
  for (const row of holdings) {
    const key = isSoldAsk(row) ? '' : matchKey(row.modelCode, row.option);
    const own = key === '' ? [] : (ownByKey.get(key) ?? []);
    const peers = key === '' ? [] : (holdingsByKey.get(key) ?? []);
    const item = own.length === 1 && peers.length === 1 ? own[0] : null;
    if (item) linked.add(item.id);
    const observed = item && timeOf(item.updatedAt) > timeOf(row.observedAt) ? item.updatedAt : row.observedAt;
    rows.push({
      id: `kream:${row.key}`,
      source: 'kream',
      group: GROUP_OF[row.group],
      productName: row.productName || item?.name || '',
      modelCode: row.modelCode || item?.sku || '',
      option: row.option || item?.size || '',
      buyPrice: priceText(item?.buyPrice),
      salePrice: row.price,
      kreamKey: row.key,
      productId: row.productId ?? item?.productId ?? null,
      observedAt: observed,
      needsReview: item === null && own.length > 0,
      kream: row,
      manual: item,
    });
  }
  for (const item of items) {
    if (linked.has(item.id)) continue;
    const archived = item.status === 'archived';
    const key = matchKey(item.sku, item.size);
    rows.push({
      id: `manual:${item.id}`,
      source: 'manual',
      group: archived ? 'archived' : 'manual',
      productName: item.name,
      modelCode: item.sku,
      option: item.size,
      buyPrice: priceText(item.buyPrice),
      salePrice: null,
      kreamKey: null,
      productId: item.productId ?? null,
      observedAt: item.updatedAt,
      needsReview: !archived && key !== '' && (holdingsByKey.get(key)?.length ?? 0) > 0,
      kream: null,
      manual: item,
    });
  }
  return rows.sort((a, b) => timeOf(b.observedAt) - timeOf(a.observedAt) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** True when the row passes the (already normalised) query. */
export function rowMatches(row: DisplayRow, normalizedQuery: string): boolean {
  if (normalizedQuery === '') return true;
  const k = row.kream;
  if (k && normalizeText([k.productName, k.modelCode, k.option].map((t) => t ?? '').join(' ')).includes(normalizedQuery)) return true;
  const m = row.manual;
  return m !== null && normalizeText([m.name, m.sku, m.size, m.store].join(' ')).includes(normalizedQuery);
}

export type FilterCounts = Record<Filter, number>;

/** The counts of the filter chips over the found rows. */
export function filterCounts(rows: readonly DisplayRow[]): FilterCounts {
  const counts: FilterCounts = { all: 0, bidding: 0, in_stock: 0, in_progress: 0, manual: 0, archived: 0 };
  for (const row of rows) {
    if (row.group === 'bidding' || row.group === 'in_stock' || row.group === 'in_progress') counts[row.group] += 1;
    if (row.manual) {
      if (row.group === 'archived') counts.archived += row.manual.quantity;
      else counts.manual += row.manual.quantity;
    }
  }
  counts.all = counts.manual + counts.bidding + counts.in_stock + counts.in_progress;
  return counts;
}

/** True when the row shows under the filter. */
export function rowInFilter(row: DisplayRow, filter: Filter): boolean {
  if (filter === 'archived') return row.group === 'archived';
  if (row.group === 'archived') return false;
  if (filter === 'all') return true;
  if (filter === 'manual') return row.manual !== null;
  return row.group === filter;
}

/** Search first, counts over the found rows, the filter last. */
export function searchAndFilter(rows: readonly DisplayRow[], query: string, filter: Filter): { rows: DisplayRow[]; counts: FilterCounts } {
  const q = normalizeText(query);
  const found = rows.filter((row) => rowMatches(row, q));
  return { rows: found.filter((row) => rowInFilter(row, filter)), counts: filterCounts(found) };
}

/** What the holdings detail hands to the ask screens: change the price of an ask, or cancel it. */
export interface AskRequest {
  kind: 'price' | 'cancel';
  lane: 'normal' | 'storage';
  askId: string;
  name: string;
  detail: string;
}

/**
 * The ask actions a holdings row offers, in button order. An ordinary ask ("selling:")
 * that is bidding, whose ask id appears in exactly one bidding row of `holdings`, may
 * have its price changed or be cancelled; a bidding storage ask ("inventory:") with a
 * valid ask id may have its price changed. Every other row offers none.
 */
export function askActions(row: DisplayRow, holdings: readonly HoldingsRow[]): AskRequest[] {
  const holding = row.kream;
  if (!holding || holding.group !== 'bidding' || !isProductNumber(holding.askId)) return [];
  const askId = holding.askId;
  const name = row.productName || row.modelCode || '상품명 미확인';
  const base = `${row.modelCode || '모델 번호 미확인'} · ${row.option || '옵션 미확인'}`;
  if (holding.key.startsWith('selling:')) {
    const same = holdings.filter((h) => h.group === 'bidding' && h.askId === askId).length;
    if (same !== 1) return [];
    const detail = `${base} · 판매번호 ${askId}`;
    return [
      { kind: 'price', lane: 'normal', askId, name, detail },
      { kind: 'cancel', lane: 'normal', askId, name, detail },
    ];
  }
  if (holding.key.startsWith('inventory:')) {
    return [{ kind: 'price', lane: 'storage', askId, name, detail: `${base} · 보관 입찰 판매번호 ${askId}` }];
  }
  return [];
}
