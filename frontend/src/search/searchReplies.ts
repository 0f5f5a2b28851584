// Strict checks of the three product-search replies. Each reader takes the raw reply
// and what was asked, and returns a fresh copy of an accepted reply or calls `fail`
// (the adapter turns that into SEARCH_INVALID_RESPONSE). Nothing of a rejected reply
// reaches a screen.
import { isCount, isPlainObject, readArray, readRecord, type Fail } from '../bridge/replyCheck';
import { isProductNumber } from '../inventory/model';
import type { MarketHosts } from './marketHosts';

export interface SearchCandidate {
  productId: string;
  name: string;
  nameKo: string;
  nameEn: string;
  brand: string;
  modelNo: string;
  /** An image address on the product-image host, or null. */
  image: string | null;
  url: string;
}

export interface SearchReply {
  keyword: string;
  candidates: SearchCandidate[];
  cached: boolean;
}

export interface SizeOption {
  size: string;
  optionId: number | null;
  productId: string;
  key: string;
  name: string;
  nameDisplay: string;
  displayOrder: number;
}

export type OptionsInventory = 'notNeeded' | 'read' | 'unread';

export interface OptionsReply {
  productId: string;
  sizes: SizeOption[];
  complete: false;
  cached: boolean;
  inventory?: OptionsInventory;
}

export interface SizeQuote {
  size: string;
  status: 'ok' | 'unproven';
  recentTradePrice: number | null;
  lowestAsk: number | null;
}

export interface SizeQuotesReply {
  productId: string;
  quotes: SizeQuote[];
  observedAt: number;
}

export const MAX_CANDIDATES = 20;
export const MAX_SIZES = 200;
export const MAX_QUOTE_SIZES = 6;
export const SIZE_TEXT_LIMIT = 80;
const KEYWORD_LIMIT = 200;
const CANDIDATE_TEXT_LIMIT = 500;
const IMAGE_PATH_LIMIT = 500;
const MAX_PRICE = 100_000_000;

const CONTROL = /[\u0000-\u001f\u007f]/;
const IMAGE_PATH = /^\/[A-Za-z0-9/_.+=%?&-]*$/;
const CANDIDATE_MEMBERS = ['productId', 'name', 'nameKo', 'nameEn', 'brand', 'modelNo', 'image', 'url'];
const SIZE_MEMBERS = ['size', 'optionId', 'productId', 'key', 'name', 'nameDisplay', 'displayOrder'];
const QUOTE_MEMBERS = ['size', 'status', 'recentTradePrice', 'lowestAsk'];
const INVENTORY_STATES: readonly string[] = ['notNeeded', 'read', 'unread'];

/** Length in characters (code points), as the marketplace texts are limited. */
export function charLength(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

function isText(value: unknown, limit: number): value is string {
  return typeof value === 'string' && value.length <= limit * 2 && charLength(value) <= limit;
}

function isCleanText(value: unknown, limit: number): value is string {
  return isText(value, limit) && !CONTROL.test(value);
}

function readPlain(value: unknown, members: readonly string[], fail: Fail, optional: readonly string[] = []): Record<string, unknown> {
  if (!isPlainObject(value)) return fail();
  return readRecord(value, members, optional, fail);
}

/** The product page address of a product on the marketplace web host. */
export function productPageUrl(hosts: MarketHosts, productId: string): string {
  return `https://${hosts.webHost}/products/${productId}`;
}

/**
 * The image address as it may be shown: the address itself when it is an https address
 * on the image host whose path (query included) is 1 to 500 characters of letters,
 * digits and "/_.+=%?&-"; null when it is on that host but its path breaks that rule;
 * undefined (reject the reply) for anything else.
 */
export function readImageAddress(value: unknown, hosts: MarketHosts): string | null | undefined {
  if (value === null) return null;
  if (typeof value !== 'string') return undefined;
  const origin = `https://${hosts.imageHost}`;
  if (value.startsWith(origin)) {
    const path = value.slice(origin.length);
    if (path.length >= 1 && path.length <= IMAGE_PATH_LIMIT && IMAGE_PATH.test(path)) return value;
  }
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return undefined;
  }
  const onHost = url.protocol === 'https:' && url.username === '' && url.password === '' && url.host === hosts.imageHost;
  return onHost ? null : undefined;
}

function readCandidate(value: unknown, hosts: MarketHosts, fail: Fail): SearchCandidate {
  const r = readPlain(value, CANDIDATE_MEMBERS, fail);
  if (!isProductNumber(r.productId)) return fail();
  for (const name of ['name', 'nameKo', 'nameEn', 'brand', 'modelNo'] as const) {
    if (!isCleanText(r[name], CANDIDATE_TEXT_LIMIT)) return fail();
  }
  if (r.modelNo === '') return fail();
  if (r.url !== productPageUrl(hosts, r.productId)) return fail();
  const image = readImageAddress(r.image, hosts);
  if (image === undefined) return fail();
  return {
    productId: r.productId,
    name: r.name as string,
    nameKo: r.nameKo as string,
    nameEn: r.nameEn as string,
    brand: r.brand as string,
    modelNo: r.modelNo as string,
    image,
    url: r.url,
  };
}

/** A `kream_product_search` reply to `sentKeyword`. */
export function readSearchReply(value: unknown, sentKeyword: string, hosts: MarketHosts, fail: Fail): SearchReply {
  const r = readPlain(value, ['keyword', 'candidates', 'cached'], fail);
  const keyword = r.keyword;
  if (!isCleanText(keyword, KEYWORD_LIMIT) || keyword === '' || keyword !== sentKeyword.trim()) return fail();
  if (typeof r.cached !== 'boolean') return fail();
  const candidates = readArray(r.candidates, MAX_CANDIDATES, fail).map((c) => readCandidate(c, hosts, fail));
  if (new Set(candidates.map((c) => c.productId)).size !== candidates.length) return fail();
  return { keyword, candidates, cached: r.cached };
}

function readSize(value: unknown, index: number, productId: string, fail: Fail): SizeOption {
  const r = readPlain(value, SIZE_MEMBERS, fail);
  const size = r.size;
  if (!isText(size, SIZE_TEXT_LIMIT) || size === '' || size.trim() !== size) return fail();
  if (r.productId !== productId || r.displayOrder !== index) return fail();
  if (!isText(r.key, SIZE_TEXT_LIMIT) || !isText(r.name, SIZE_TEXT_LIMIT) || !isText(r.nameDisplay, SIZE_TEXT_LIMIT)) return fail();
  const optionId = r.optionId;
  if (optionId !== null && !(isCount(optionId) && optionId > 0)) return fail();
  return { size, optionId, productId, key: r.key, name: r.name, nameDisplay: r.nameDisplay, displayOrder: index };
}

/** A `kream_product_options` reply for `productId`. */
export function readOptionsReply(value: unknown, productId: string, fail: Fail): OptionsReply {
  const r = readPlain(value, ['productId', 'sizes', 'complete', 'cached'], fail, ['inventory']);
  if (r.productId !== productId || r.complete !== false || typeof r.cached !== 'boolean') return fail();
  if ('inventory' in r && !INVENTORY_STATES.includes(r.inventory as string)) return fail();
  const raw = readArray(r.sizes, MAX_SIZES, fail);
  if (raw.length < 1) return fail();
  const sizes = raw.map((s, i) => readSize(s, i, productId, fail));
  if (new Set(sizes.map((s) => s.size)).size !== sizes.length) return fail();
  const reply: OptionsReply = { productId, sizes, complete: false, cached: r.cached };
  if ('inventory' in r) reply.inventory = r.inventory as OptionsInventory;
  return reply;
}

function isPrice(value: unknown): value is number | null {
  return value === null || (isCount(value, MAX_PRICE) && value >= 1);
}

/** A `bid_size_quote` reply for `productId` and the (trimmed) `sizes` that were sent. */
export function readSizeQuotesReply(value: unknown, productId: string, sizes: readonly string[], fail: Fail): SizeQuotesReply {
  const r = readPlain(value, ['productId', 'quotes', 'observedAt'], fail);
  if (r.productId !== productId || !isCount(r.observedAt)) return fail();
  const raw = readArray(r.quotes, MAX_QUOTE_SIZES, fail);
  if (raw.length !== sizes.length) return fail();
  const quotes = raw.map((value, i): SizeQuote => {
    const q = readPlain(value, QUOTE_MEMBERS, fail);
    if (q.size !== sizes[i]) return fail();
    if (q.status !== 'ok' && q.status !== 'unproven') return fail();
    if (!isPrice(q.recentTradePrice) || !isPrice(q.lowestAsk)) return fail();
    if (q.status === 'unproven' && (q.recentTradePrice !== null || q.lowestAsk !== null)) return fail();
    return { size: sizes[i], status: q.status, recentTradePrice: q.recentTradePrice, lowestAsk: q.lowestAsk };
  });
  return { productId, quotes, observedAt: r.observedAt };
}
