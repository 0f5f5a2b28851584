// Test double of the native inventory side: the shell's injected bridge answering the
// inventory, outbox and job commands from an in-memory store (the browser-preview
// store's rules) with a native-style outbox. A test can drop the reply of one command
// (the call is applied but its answer never arrives), refuse commands, and "restart"
// by making a new page adapter while this native state lives on.
import { requestHash, type OutboxEntry, type OutboxKind } from '../inventory/model';
import { PreviewStore } from '../inventory/previewStore';

type Handler = (name: string, payload: Record<string, unknown>) => unknown;

export interface FakeNativeInventory {
  store: PreviewStore;
  outbox: OutboxEntry[];
  calls: Array<{ name: string; payload: Record<string, unknown> }>;
  /** The next call of `name` is applied but its reply never arrives. */
  dropReplyOnce(name: string): void;
  /** Answers `name` with this handler instead (return or throw). */
  override(name: string, handler: Handler | undefined): void;
  remove(): void;
}

class MemoryStorage implements Storage {
  private readonly map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  key(index: number) {
    return [...this.map.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
}

const COMMAND_OF: Record<OutboxKind, string> = {
  create: 'inventory_create',
  update: 'inventory_update',
  archive: 'inventory_archive',
  import: 'inventory_import_apply',
};

/** Installs the fake as the page's shell; `seed` items start in the store (none: the 24 demo items). */
export function installFakeNativeInventory(): FakeNativeInventory {
  const storage = new MemoryStorage();
  const store = new PreviewStore({ storage: () => storage });
  const outbox: OutboxEntry[] = [];
  const calls: FakeNativeInventory['calls'] = [];
  const dropped = new Set<string>();
  const overrides = new Map<string, Handler>();
  let counter = 0;

  async function answer(name: string, payload: Record<string, unknown>): Promise<unknown> {
    const workspace = payload.workspace as string;
    switch (name) {
      case 'outbox_list':
        return outbox.filter((e) => e.workspace === workspace).map((e) => ({ ...e }));
      case 'outbox_prepare': {
        const kind = payload.kind as OutboxKind;
        const body = payload.payload as Record<string, unknown>;
        const hash = await requestHash(kind, body);
        const id = payload.commandId as string | undefined;
        const same = outbox.find((e) => e.workspace === workspace && (id !== undefined ? e.id === id : e.kind === kind && e.requestHash === hash));
        if (same) return { ...same };
        if (outbox.length >= 32) throw { code: 'OUTBOX_FULL', message: '확인이 필요한 저장 요청이 많습니다. 남은 요청을 먼저 확인해 주세요.' };
        counter += 1;
        const entry: OutboxEntry = {
          id: id ?? `00000000-0000-4000-8000-${String(counter).padStart(12, '0')}`,
          kind,
          workspace,
          payload: body,
          createdAt: new Date().toISOString(),
          requestHash: hash,
        };
        outbox.push(entry);
        return { ...entry };
      }
      case 'outbox_execute': {
        const entry = outbox.find((e) => e.workspace === workspace && e.id === payload.commandId);
        if (!entry) throw { code: 'NOT_FOUND', message: '이 작업공간에서 항목을 찾을 수 없습니다.' };
        if (entry.kind === 'import') throw { code: 'IMPORT_FILE_REQUIRED', message: '같은 파일을 다시 선택해 저장 결과를 확인해 주세요.' };
        return store.run(COMMAND_OF[entry.kind], { workspace, commandId: entry.id, ...entry.payload });
      }
      case 'outbox_ack': {
        const index = outbox.findIndex((e) => e.workspace === workspace && e.id === payload.commandId);
        if (index < 0) return null;
        if (outbox[index].requestHash !== payload.requestHash) throw { code: 'COMMAND_ID_REUSED', message: '명령 식별자가 다른 요청에 이미 사용되었습니다.' };
        const receipt = (await store.run('inventory_command_receipt', { workspace, commandId: payload.commandId })) as { found: boolean };
        if (!receipt.found) throw { code: 'OUTBOX_UNCONFIRMED', message: '저장 결과가 확인되지 않아 원래 요청을 보존했습니다.' };
        outbox.splice(index, 1);
        return null;
      }
      case 'inventory_import_preview_start':
        return store.start(workspace, 'import_preview', payload);
      case 'inventory_import_apply_start':
        return store.start(workspace, 'import_apply', payload);
      case 'task_status':
        return store.status(workspace, payload.jobId as string);
      case 'task_cancel':
        return store.cancel(workspace, payload.jobId as string);
      default:
        return store.run(name, payload);
    }
  }

  const invoke = (name: string, args: { payload?: Record<string, unknown> }) => {
    const payload = args?.payload ?? {};
    calls.push({ name, payload });
    const handler = overrides.get(name);
    const reply = handler ? Promise.resolve().then(() => handler(name, payload)) : answer(name, payload);
    if (dropped.delete(name)) {
      reply.catch(() => {});
      return new Promise(() => {});
    }
    return reply;
  };

  Object.defineProperty(window, '__NIVRA__', {
    value: Object.freeze({ native: true, invoke, listen: () => () => {} }),
    configurable: true,
  });

  return {
    store,
    outbox,
    calls,
    dropReplyOnce: (name) => dropped.add(name),
    override: (name, handler) => (handler ? overrides.set(name, handler) : overrides.delete(name)),
    remove: () => {
      delete (window as { __NIVRA__?: unknown }).__NIVRA__;
    },
  };
}
