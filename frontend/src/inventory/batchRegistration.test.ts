import { beforeEach, describe, expect, it } from 'vitest';
import type { InventoryAdapter } from './adapter';
import { createInventoryAdapter } from './adapter';
import { forgetBatches, registerBatch } from './batchRegistration';
import type { InventoryInput, JobProgress } from './model';

function size(s: string, extra: Partial<InventoryInput> = {}): InventoryInput {
  return { name: ' 가상 운동화 ', sku: 'VS-1', size: s, quantity: 1, buyPrice: null, buyDate: '2026-03-01', store: '', memo: '', productId: '42', ...extra };
}

// An adapter whose apply jobs end with the given final statuses, one per call.
function scripted(finals: Array<Partial<JobProgress>>) {
  const texts: string[] = [];
  const log: string[] = [];
  let clock = 0;
  const adapter = {
    startImportApply: async (_w: string, text: string) => {
      texts.push(text);
      return { jobId: `job-${texts.length}` };
    },
    taskStatus: async () => ({ jobId: 'j', completed: 0, total: 0, phase: 'completed', ...finals[texts.length - 1] }) as JobProgress,
    finishImport: async () => void log.push('finish'),
    rejectImport: async (_w: string, _f: string, error: unknown) => void log.push(`reject ${(error as { code: string }).code}`),
  } as unknown as InventoryAdapter;
  const options = { sleep: async () => void (clock += 120), clock: () => clock };
  return { adapter, texts, log, options };
}

beforeEach(() => {
  forgetBatches();
  localStorage.clear();
});

describe('batch registration', () => {
  it('stores a fresh batch through the preview store as one import', async () => {
    const adapter = createInventoryAdapter({ native: false });
    const message = await registerBatch(adapter, 'lab-main', [size('250', { quantity: 2 }), size('255', { buyPrice: 0 })]);
    expect(message).toBe('재고 2건을 한 번에 등록했습니다.');
    const page = await adapter.list('lab-main', 'vs-1', 'in_stock', 0, 10);
    expect(page.items.map((i) => [i.name, i.size, i.quantity, i.buyPrice, i.productId])).toEqual(
      expect.arrayContaining([
        ['가상 운동화', '250', 2, null, '42'],
        ['가상 운동화', '255', 1, 0, '42'],
      ]),
    );
    expect(await adapter.pending('lab-main')).toEqual([]);
  });

  it.each([
    ['no sizes', [], '한 번에 저장할 수 있는 사이즈는 1개에서 200개입니다.'],
    ['201 sizes', Array.from({ length: 201 }, (_, i) => size(String(i))), '한 번에 저장할 수 있는 사이즈는 1개에서 200개입니다.'],
    ['quantity 0', [size('260', { quantity: 0 })], '260 수량은 1에서 9999 사이 정수여야 합니다.'],
    ['a negative price', [size('260', { buyPrice: -1 })], '260 매입가를 확인해 주세요.'],
    ['an empty size', [size('  ')], '상품 정보 길이를 확인해 주세요.'],
    ['a bad date', [size('260', { buyDate: '2026-02-30' })], '구매일을 확인해 주세요.'],
    ['a bad product number', [size('260', { productId: '042' })], 'KREAM 상품번호를 확인해 주세요.'],
  ])('refuses %s', async (_label, inputs, message) => {
    const { adapter, texts } = scripted([]);
    await expect(registerBatch(adapter, 'lab-main', inputs)).rejects.toEqual({ code: 'INVALID_INPUT', message });
    expect(texts).toHaveLength(0);
  });

  it('reuses the same text after an unknown result and reports by the outcome', async () => {
    const { adapter, texts, log, options } = scripted([{ phase: 'running' }, { result: { inserted: 0, skipped: 2 } }]);
    const batch = [size('250'), size('255')];
    await expect(registerBatch(adapter, 'lab-main', batch, options)).rejects.toMatchObject({ code: 'BATCH_RESULT_UNKNOWN' });
    expect(await registerBatch(adapter, 'lab-main', batch, options)).toBe(
      '이전 저장 요청의 결과를 확인했습니다. 재고 2건이 이미 등록되어 있어 같은 내용을 다시 넣지 않았습니다.',
    );
    expect(texts[1]).toBe(texts[0]);
    expect(log).toEqual(['finish']);
  });

  it.each([
    ['a fresh batch skipping rows', { result: { inserted: 1, skipped: 1 } }, { code: 'BATCH_RESULT_UNKNOWN' }],
    ['a result without counts', { result: {} }, { code: 'BATCH_RESULT_UNKNOWN' }],
    ['a failed job', { phase: 'failed', error: { code: 'INVALID_EXPORT', message: 'x' } }, { code: 'INVALID_EXPORT' }],
    ['a cancelled job', { phase: 'cancelled' }, { code: 'CANCELLED', message: '저장이 취소되었습니다. 입력한 내용은 그대로 남아 있습니다.' }],
  ])('fails on %s', async (_label, final, error) => {
    const { adapter } = scripted([final]);
    await expect(registerBatch(adapter, 'lab-main', [size('250'), size('255')])).rejects.toMatchObject(error);
  });
});
