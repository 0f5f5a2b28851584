// Batch registration: many sizes of one product stored in a single import. The batch is
// written as an export envelope of origin "register" and applied as an import job, so
// that it is all or nothing; a batch whose result stayed unknown is remembered (per
// workspace, in memory) and sent again as the very same text, which the store then
// recognises as applied instead of inserting it twice.
import { sha256Hex } from '../lib/digest';
import type { InventoryAdapter } from './adapter';
import { canonicalItem, isCalendarDate, isProductNumber, itemsChecksum, TEXT_LIMITS, utf8Length, type InventoryInput, type InventoryItem } from './model';

export const BATCH_LIMIT = 200;
export const BATCH_POLL_MS = 120;
export const BATCH_TIMEOUT_MS = 120_000;

const UNKNOWN_LATE =
  '저장 결과를 아직 확인하지 못했습니다. 같은 내용으로 다시 저장하면 새로 넣지 않고 이전 저장 요청의 결과만 확인합니다. 재고 목록도 확인해 주세요.';
const UNKNOWN_MISMATCH = '저장 결과가 요청과 달라 확인이 필요합니다. 재고 목록을 확인해 주세요.';

interface RememberedBatch {
  signature: string;
  text: string;
  fingerprint: string;
}

const remembered = new Map<string, RememberedBatch>();

function refuse(message: string, code = 'INVALID_INPUT'): never {
  throw { code, message };
}

/** The inputs trimmed and checked; throws INVALID_INPUT with the first fault's message. */
export function normalizeBatch(inputs: readonly InventoryInput[]): InventoryInput[] {
  if (inputs.length < 1 || inputs.length > BATCH_LIMIT) refuse(`한 번에 저장할 수 있는 사이즈는 1개에서 ${BATCH_LIMIT}개입니다.`);
  return inputs.map((raw) => {
    const input: InventoryInput = {
      name: raw.name.trim(),
      sku: raw.sku.trim(),
      size: raw.size.trim(),
      quantity: raw.quantity,
      buyPrice: raw.buyPrice,
      buyDate: raw.buyDate.trim(),
      store: raw.store.trim(),
      memo: raw.memo.trim(),
    };
    if (raw.productId !== undefined) input.productId = raw.productId.trim();
    if (input.name === '' || input.size === '') refuse('상품 정보 길이를 확인해 주세요.');
    for (const [member, limit] of TEXT_LIMITS) {
      if (utf8Length(String(input[member])) > limit) refuse('상품 정보 길이를 확인해 주세요.');
    }
    if (!Number.isSafeInteger(input.quantity) || input.quantity < 1 || input.quantity > 9999) {
      refuse(`${input.size} 수량은 1에서 9999 사이 정수여야 합니다.`);
    }
    if (input.buyPrice !== null && (!Number.isSafeInteger(input.buyPrice) || input.buyPrice < 0 || input.buyPrice > 1_000_000_000_000)) {
      refuse(`${input.size} 매입가를 확인해 주세요.`);
    }
    if (!isCalendarDate(input.buyDate)) refuse('구매일을 확인해 주세요.');
    if (input.productId !== undefined && !isProductNumber(input.productId)) refuse('KREAM 상품번호를 확인해 주세요.');
    return input;
  });
}

/** The envelope text of a batch: schema 2, origin "register", items with fresh ids. */
export async function batchEnvelope(workspace: string, inputs: readonly InventoryInput[], now: Date, uuid: () => string): Promise<string> {
  const at = now.toISOString();
  const items: InventoryItem[] = inputs.map((input) => ({ ...input, id: uuid(), workspace, status: 'in_stock', revision: 1, createdAt: at, updatedAt: at }));
  if (new Set(items.map((item) => item.id)).size !== items.length) refuse('저장 번호를 만들지 못했습니다. 다시 시도해 주세요.');
  // Written with productId after memo; the checksum is over the canonical order.
  const written = items.map((item) => {
    const c = canonicalItem(item);
    const { productId, status, revision, createdAt, updatedAt, ...head } = c;
    return { ...head, ...(productId !== undefined ? { productId } : {}), status, revision, createdAt, updatedAt };
  });
  const envelope = { schemaVersion: 2, workspace, exportedAt: at, items: written, origin: 'register', checksum: await itemsChecksum(items) };
  return JSON.stringify(envelope);
}

export interface BatchOptions {
  now?: () => Date;
  uuid?: () => string;
  sleep?: (ms: number) => Promise<void>;
  clock?: () => number;
}

/** Stores the batch and returns the screen's message; fails with INVALID_INPUT, BATCH_RESULT_UNKNOWN or the job's error. */
export async function registerBatch(
  adapter: InventoryAdapter,
  workspace: string,
  rawInputs: readonly InventoryInput[],
  options: BatchOptions = {},
): Promise<string> {
  const { now = () => new Date(), uuid = () => crypto.randomUUID(), sleep = (ms) => new Promise((r) => setTimeout(r, ms)), clock = () => Date.now() } = options;
  const inputs = normalizeBatch(rawInputs);
  const signature = JSON.stringify(inputs);
  const previous = remembered.get(workspace);
  const reused = previous !== undefined && previous.signature === signature;
  let batch: RememberedBatch;
  if (reused) {
    batch = previous;
  } else {
    const text = await batchEnvelope(workspace, inputs, now(), uuid);
    batch = { signature, text, fingerprint: await sha256Hex(text) };
    remembered.set(workspace, batch);
  }

  const started = clock();
  const { jobId } = await adapter.startImportApply(workspace, batch.text, batch.fingerprint);
  let status = await adapter.taskStatus(workspace, jobId);
  while (status.phase === 'running') {
    if (clock() - started >= BATCH_TIMEOUT_MS) refuse(UNKNOWN_LATE, 'BATCH_RESULT_UNKNOWN');
    await sleep(BATCH_POLL_MS);
    status = await adapter.taskStatus(workspace, jobId);
  }
  if (status.phase !== 'completed') {
    const error = status.error ?? { code: 'CANCELLED', message: '저장이 취소되었습니다. 입력한 내용은 그대로 남아 있습니다.' };
    await adapter.rejectImport(workspace, batch.fingerprint, error);
    throw error;
  }
  const result = status.result as { inserted?: unknown; skipped?: unknown } | null;
  const n = inputs.length;
  const fresh = result?.inserted === n && result?.skipped === 0;
  const alreadyApplied = reused && result?.inserted === 0 && result?.skipped === n;
  if (!fresh && !alreadyApplied) refuse(UNKNOWN_MISMATCH, 'BATCH_RESULT_UNKNOWN');
  await adapter.finishImport(workspace, batch.fingerprint);
  remembered.delete(workspace);
  if (!reused) return `재고 ${n}건을 한 번에 등록했습니다.`;
  if (alreadyApplied) return `이전 저장 요청의 결과를 확인했습니다. 재고 ${n}건이 이미 등록되어 있어 같은 내용을 다시 넣지 않았습니다.`;
  return `이전 저장 요청의 결과를 확인했습니다. 재고 ${n}건이 등록되어 있습니다(앞 요청에서 이미 들어갔을 수 있어 같은 내용을 두 번 넣지는 않았습니다).`;
}

/** Forgets every remembered batch (a workspace or sign-in change, and tests). */
export function forgetBatches(): void {
  remembered.clear();
}
