import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';
import { createInventoryAdapter } from './adapter';
import { LOCAL_OUTBOX_KEY, localPrepare, readLocalOutbox } from './localOutbox';
import { requestHash, type InventoryInput } from './model';
import { PreviewStore, PREVIEW_STORE_KEY } from './previewStore';

const input: InventoryInput = {
  name: '테스트 운동화',
  sku: 'AB-1234',
  size: '270',
  quantity: 2,
  buyPrice: 100000,
  buyDate: '2026-03-01',
  store: '매장',
  memo: '',
};

function codeOf(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    () => 'resolved',
    (error: { code?: unknown }) => error.code,
  );
}

beforeEach(() => localStorage.clear());

describe('local outbox limits', () => {
  it('queues an equal request once and refuses the 33rd', () => {
    const first = localPrepare('create', 'lab-main', { input });
    expect(localPrepare('create', 'lab-main', { input })).toEqual(first);
    for (let i = 1; i < 32; i += 1) localPrepare('archive', 'lab-main', { id: `item-${1000 + i}`, expectedRevision: 1 });
    expect(readLocalOutbox()).toHaveLength(32);
    expect(() => localPrepare('archive', 'lab-main', { id: 'item-9999', expectedRevision: 1 })).toThrow(
      expect.objectContaining({ code: 'OUTBOX_FULL' }),
    );
    // An equal request is still answered from the full outbox.
    expect(localPrepare('create', 'lab-main', { input }).id).toBe(first.id);
  });

  it.each([
    ['128,001 bytes', () => `{"version":1,"requests":[]}${' '.repeat(128_001 - 27)}`],
    ['unparsable', () => '{'],
    ['another version', () => '{"version":2,"requests":[]}'],
    ['an entry of a foreign workspace', () => JSON.stringify({ version: 1, requests: [{ id: 'abcdefgh', kind: 'create', workspace: 'x', payload: {}, createdAt: '' }] })],
    ['an entry id too short', () => JSON.stringify({ version: 1, requests: [{ id: 'abc', kind: 'create', workspace: 'lab-main', payload: {}, createdAt: '' }] })],
  ])('refuses a stored outbox with %s in every operation', async (_label, text) => {
    localStorage.setItem(LOCAL_OUTBOX_KEY, text());
    const adapter = createInventoryAdapter({ native: false });
    expect(await codeOf(adapter.pending('lab-main'))).toBe('OUTBOX_STORAGE');
    expect(await codeOf(adapter.create('lab-main', input))).toBe('OUTBOX_STORAGE');
  });

  it('accepts exactly 128,000 bytes', () => {
    const text = `{"version":1,"requests":[]}${' '.repeat(128_000 - 27)}`;
    localStorage.setItem(LOCAL_OUTBOX_KEY, text);
    expect(readLocalOutbox()).toEqual([]);
  });
});

describe('save flow outside the shell', () => {
  it('stores through the preview store and leaves no entry', async () => {
    const adapter = createInventoryAdapter({ native: false });
    const item = await adapter.create('lab-main', input);
    expect(item).toMatchObject({ name: '테스트 운동화', revision: 1, status: 'in_stock' });
    expect(await adapter.pending('lab-main')).toEqual([]);
    const archived = await adapter.archive('lab-main', item);
    expect(archived).toMatchObject({ status: 'archived', revision: 2 });
    const restored = await adapter.restore('lab-main', archived);
    expect(restored).toMatchObject({ status: 'in_stock', revision: 3 });
  });

  it('drops an entry after a definite failure with no receipt, keeps it otherwise', async () => {
    const adapter = createInventoryAdapter({ native: false });
    const stale = { ...(await adapter.create('lab-main', input)), revision: 7 };
    expect(await codeOf(adapter.archive('lab-main', stale))).toBe('PREVIEW_VALIDATION');
    expect(await adapter.pending('lab-main')).toEqual([]);
  });

  it('refuses to retry an import entry without calling anything', async () => {
    const adapter = createInventoryAdapter({ native: false });
    const entry = localPrepare('import', 'lab-main', { expectedFingerprint: 'f'.repeat(64) });
    expect(await codeOf(adapter.retry(entry))).toBe('IMPORT_FILE_REQUIRED');
    expect(readLocalOutbox()).toHaveLength(1);
  });
});

describe('save flow inside the shell', () => {
  let native: FakeNativeInventory;
  beforeEach(() => {
    native = installFakeNativeInventory();
  });
  afterEach(() => native.remove());

  it('prepares, executes and acknowledges with the request hash', async () => {
    const adapter = createInventoryAdapter();
    const item = await adapter.create('lab-main', input);
    expect(native.calls.map((c) => c.name)).toEqual(['outbox_prepare', 'outbox_execute', 'outbox_ack']);
    expect(native.calls[0].payload).toEqual({ workspace: 'lab-main', kind: 'create', payload: { input } });
    expect(native.calls[2].payload.requestHash).toBe(await requestHash('create', { input }));
    expect(item.name).toBe('테스트 운동화');
    expect(native.outbox).toHaveLength(0);
  });

  it('confirms a save whose reply was lost on the next start, once', async () => {
    native.dropReplyOnce('outbox_execute');
    const first = createInventoryAdapter();
    void first.create('lab-main', input);
    await expect.poll(() => native.calls.filter((c) => c.name === 'outbox_execute').length).toBe(1);
    expect(native.outbox).toHaveLength(1);

    localStorage.clear(); // the page's storage is lost too
    const restarted = createInventoryAdapter();
    const { recovered, pending } = await restarted.recover('lab-main');
    expect(recovered).toBe(1);
    expect(pending).toEqual([]);
    const page = await restarted.list('lab-main', '테스트', 'in_stock', 0, 1000);
    expect(page.items).toHaveLength(1);
  });

  it('keeps an entry whose receipt carries another request hash', async () => {
    native.dropReplyOnce('outbox_execute');
    const adapter = createInventoryAdapter();
    void adapter.create('lab-main', input);
    await expect.poll(() => native.outbox.length).toBe(1);
    native.override('inventory_command_receipt', () => ({ found: true, kind: 'create', requestHash: '0'.repeat(64), result: {} }));
    const { recovered, pending } = await adapter.recover('lab-main');
    expect(recovered).toBe(0);
    expect(pending).toHaveLength(1);
  });

  it('moves local leftovers to the native outbox under their own ids at start-up', async () => {
    const leftover = localPrepare('create', 'lab-alt', { input });
    const adapter = createInventoryAdapter();
    await adapter.bootstrap();
    expect(native.outbox.map((e) => [e.id, e.workspace])).toEqual([[leftover.id, 'lab-alt']]);
    expect(localStorage.getItem(LOCAL_OUTBOX_KEY)).toBeNull();
  });
});

describe('browser-preview store', () => {
  it('starts with 24 demo items, 22 of them priced', async () => {
    const store = new PreviewStore();
    const page = (await store.run('inventory_list', { workspace: 'lab-main', status: 'all', limit: 100 })) as {
      items: Array<{ buyPrice: number | null; sku: string }>;
      total: number;
    };
    expect(page.total).toBe(24);
    expect(page.items.filter((i) => i.buyPrice !== null)).toHaveLength(22);
    expect(localStorage.getItem(PREVIEW_STORE_KEY)).toBeNull(); // nothing written before a change
  });

  it('replays a command id and refuses it with other content', async () => {
    const store = new PreviewStore();
    const request = { workspace: 'lab-main', commandId: 'cmd-00000001', input };
    const first = await store.run('inventory_create', request);
    expect(await store.run('inventory_create', request)).toEqual(first);
    await expect(store.run('inventory_create', { ...request, input: { ...input, quantity: 3 } })).rejects.toMatchObject({
      message: '같은 요청 번호에 다른 내용이 들어왔습니다. 다시 시작해 주세요.',
    });
    const summary = (await store.run('inventory_summary', { workspace: 'lab-main' })) as { activeRows: number };
    expect(summary.activeRows).toBe(25);
  });

  it('previews its own export as all duplicates and applies nothing', async () => {
    const store = new PreviewStore();
    const text = (await store.run('inventory_export', { workspace: 'lab-main' })) as string;
    const preview = (await store.run('inventory_import_preview', { workspace: 'lab-main', text })) as Record<string, unknown>;
    expect(preview).toMatchObject({ items: 24, newCount: 0, duplicateCount: 24, total: 24 });
    const applied = await store.run('inventory_import_apply', {
      workspace: 'lab-main',
      commandId: 'cmd-00000002',
      text,
      expectedFingerprint: preview.fingerprint,
    });
    expect(applied).toEqual({ inserted: 0, skipped: 24 });
    await expect(store.run('inventory_import_preview', { workspace: 'lab-alt', text })).rejects.toMatchObject({
      message: '현재 작업공간의 내보내기 파일만 가져올 수 있습니다.',
    });
  });

  it('refuses commands it does not serve and unknown workspaces', async () => {
    const store = new PreviewStore();
    await expect(store.run('kream_holdings', { workspace: 'lab-main' })).rejects.toMatchObject({ code: 'PREVIEW_VALIDATION' });
    await expect(store.run('inventory_list', { workspace: 'lab-x' })).rejects.toMatchObject({ message: '시험 작업공간을 확인해 주세요.' });
  });
});
