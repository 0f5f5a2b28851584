// Sale deduction: after marketplace reads, the native side matches new sales of the
// seller's asks against own items and takes a unit off each (at once, or after the
// seller answers a question per sale). This module holds the sync adapter with its
// strict reply check and the queue that runs syncs one after another.
import { invokeReported, nativeAvailable } from '../bridge/commandBridge';
import { isCalendarDate } from '../inventory/model';
import { isCount, readArray, readExactPlainRecord, readRecord } from '../bridge/replyCheck';

export const SALE_SYNC_UNAVAILABLE = 'SALE_SYNC_UNAVAILABLE';
export const SALE_SYNC_INVALID_RESPONSE = 'SALE_SYNC_INVALID_RESPONSE';
const MAX_COUNT = 200_000;

export type SaleDeductMode = 'auto' | 'confirm';

export type SaleAnswer = { tradeKey: string; accept: true; itemId: string; itemRevision: number } | { tradeKey: string; accept: false };

export interface SaleQuestion {
  tradeKey: string;
  modelCode: string;
  size: string;
  soldDay: string;
  itemId: string;
  itemRevision: number;
  itemName: string;
  itemSku: string;
  itemSize: string;
  itemStore: string;
  itemBuyDate: string;
  itemQuantity: number;
  awaitingEvidence?: boolean;
}

export interface SaleSyncResult {
  deducted: number;
  restored: number;
  pending: SaleQuestion[];
}

const QUESTION_MEMBERS = [
  'tradeKey',
  'modelCode',
  'size',
  'soldDay',
  'itemBuyDate',
  'itemId',
  'itemRevision',
  'itemName',
  'itemSku',
  'itemSize',
  'itemStore',
  'itemQuantity',
];
const CONTROL = /[\u0000-\u001f\u007f]/;

function invalid(): never {
  throw { code: SALE_SYNC_INVALID_RESPONSE };
}

function clean(value: unknown, limit: number): boolean {
  return typeof value === 'string' && value.length <= limit && !CONTROL.test(value);
}

function readQuestion(value: unknown): SaleQuestion {
  const q = readRecord(value, QUESTION_MEMBERS, ['awaitingEvidence'], invalid);
  const key = q.tradeKey;
  if (typeof key !== 'string' || !key.startsWith('selling:') || key.length <= 'selling:'.length || key.length > 512) invalid();
  if (!clean(q.modelCode, 4096) || !clean(q.size, 4096)) invalid();
  if (!isCalendarDate(q.soldDay) || !isCalendarDate(q.itemBuyDate)) invalid();
  if (typeof q.itemId !== 'string' || q.itemId === '' || !isCount(q.itemRevision)) invalid();
  if (![q.itemName, q.itemSku, q.itemSize, q.itemStore].every((t) => clean(t, 400))) invalid();
  if (!isCount(q.itemQuantity, 9999)) invalid();
  if ('awaitingEvidence' in q && typeof q.awaitingEvidence !== 'boolean') invalid();
  return q as unknown as SaleQuestion;
}

/** Checks a sync reply for `workspace` and `generation`; questions sorted by sold day, then trade key. */
export function readSyncReply(value: unknown, workspace: string, generation: number): SaleSyncResult {
  const r = readExactPlainRecord(value, ['workspace', 'authorityGeneration', 'deducted', 'restored', 'pending'], invalid);
  if (r.workspace !== workspace || r.authorityGeneration !== generation) invalid();
  if (!isCount(r.deducted, MAX_COUNT) || !isCount(r.restored, MAX_COUNT)) invalid();
  const pending = readArray(r.pending, MAX_COUNT, invalid).map(readQuestion);
  const keys = new Set(pending.map((q) => q.tradeKey));
  if (keys.size !== pending.length) invalid();
  pending.sort((a, b) => (a.soldDay < b.soldDay ? -1 : a.soldDay > b.soldDay ? 1 : a.tradeKey < b.tradeKey ? -1 : a.tradeKey > b.tradeKey ? 1 : 0));
  return { deducted: r.deducted as number, restored: r.restored as number, pending };
}

export interface SaleSyncAdapter {
  readonly available: boolean;
  readonly workspace: string;
  readonly generation: number;
  sync(mode: SaleDeductMode, answers: SaleAnswer[]): Promise<SaleSyncResult>;
}

/** The sync adapter of one workspace and sign-in generation. */
export function createSaleSyncAdapter(workspace: string, generation: number): SaleSyncAdapter {
  const available = nativeAvailable();
  let queue: Promise<unknown> = Promise.resolve();
  return {
    available,
    workspace,
    generation,
    sync(mode, answers) {
      const run = async () => {
        if (!available) throw { code: SALE_SYNC_UNAVAILABLE };
        const reply = await invokeReported('inventory', 'inventory_sale_sync', { payload: { workspace, mode, answers } });
        return readSyncReply(reply, workspace, generation);
      };
      // One sync after another: each waits for the one before it, whatever its outcome.
      const next = queue.then(run, run);
      queue = next.catch(() => undefined);
      return next;
    },
  };
}

/** The notice of a sync: the non-zero parts joined by a blank. */
export function syncNotice(result: SaleSyncResult): string {
  const parts: string[] = [];
  if (result.deducted > 0) parts.push(`팔린 재고 ${result.deducted}개를 뺐습니다.`);
  if (result.restored > 0) parts.push(`판매가 취소·반송되어 재고 ${result.restored}개를 되돌렸습니다.`);
  return parts.join(' ');
}
