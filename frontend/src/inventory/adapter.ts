// The one object through which the inventory screens reach the seller's own stock.
// Every change goes through a save outbox: written down under a command id before it
// runs and acknowledged only after its result came back, so a save whose answer was
// lost is later confirmed by the same id instead of being sent again. Inside the shell
// the native commands serve it; in a plain browser the browser-preview store does, with
// the outbox in local storage.
import { invokeBusyRetry, invokeReported, nativeAvailable } from '../bridge/commandBridge';
import { errorCodeOr } from '../bridge/errorValue';
import { reportFailure } from '../bridge/supportGateway';
import { localPrepare, notifyOutboxChange, readLocalOutbox, removeLocalEntry } from './localOutbox';
import {
  entryRequestHash,
  inputOf,
  type InventoryInput,
  type InventoryItem,
  type InventorySummary,
  type JobProgress,
  type ListPage,
  type OutboxEntry,
  type OutboxKind,
} from './model';
import { PreviewStore } from './previewStore';

export const IMPORT_FILE_REQUIRED = Object.freeze({
  code: 'IMPORT_FILE_REQUIRED',
  message: '같은 파일을 다시 선택해 저장 결과를 확인해 주세요.',
});
export const INVENTORY_INVALID_RESPONSE = 'INVENTORY_INVALID_RESPONSE';

// Failures after which the preview store may have applied nothing; only then is a
// local entry without receipt dropped.
const DEFINITE_FAILURES = new Set([
  'INVALID_INPUT',
  'INVALID_WORKSPACE',
  'NOT_FOUND',
  'REVISION_CONFLICT',
  'INVALID_EXPORT',
  'IMPORT_CONFLICT',
  'CANCELLED',
  'PREVIEW_VALIDATION',
]);

export interface Receipt {
  found: boolean;
  kind?: string;
  requestHash?: string;
  result?: unknown;
}

export interface FixtureStatus {
  phase: string;
  completed: number;
  total: number;
  inserted: number;
  error?: { code: string; message?: string } | null;
}

export interface InventoryAdapter {
  /** True inside the desktop shell (read once when the adapter was made). */
  readonly native: boolean;
  bootstrap(): Promise<unknown>;
  pending(workspace: string): Promise<OutboxEntry[]>;
  list(workspace: string, query: string, status: string, offset: number, limit?: number): Promise<ListPage>;
  summary(workspace: string): Promise<InventorySummary>;
  create(workspace: string, input: InventoryInput): Promise<InventoryItem>;
  update(workspace: string, item: InventoryItem, input: InventoryInput): Promise<InventoryItem>;
  archive(workspace: string, item: InventoryItem): Promise<InventoryItem>;
  restore(workspace: string, item: InventoryItem): Promise<InventoryItem>;
  receipt(workspace: string, commandId: string): Promise<Receipt>;
  recover(workspace: string): Promise<{ recovered: number; pending: OutboxEntry[] }>;
  retry(entry: OutboxEntry): Promise<unknown>;
  export(workspace: string): Promise<string>;
  startImportPreview(workspace: string, text: string): Promise<{ jobId: string }>;
  startImportApply(workspace: string, text: string, fingerprint: string): Promise<{ jobId: string }>;
  finishImport(workspace: string, fingerprint: string): Promise<void>;
  hasPendingImport(workspace: string, fingerprint: string): boolean;
  rejectImport(workspace: string, fingerprint: string, error: unknown): Promise<void>;
  taskStatus(workspace: string, jobId: string): Promise<JobProgress>;
  cancelTask(workspace: string, jobId: string): Promise<unknown>;
  startFixtures(workspace: string, count: number): Promise<{ jobId: string }>;
  fixtureStatus(workspace: string, jobId: string): Promise<FixtureStatus>;
  cancelFixtures(workspace: string, jobId: string): Promise<void>;
  fixtures(workspace: string, count: number): Promise<{ inserted: number; total: number }>;
}

function invalid(): never {
  throw { code: INVENTORY_INVALID_RESPONSE };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : invalid();
}

// The members the screens rely on; everything else of an inventory reply is taken as it comes.
function readListPage(value: unknown): ListPage {
  if (!isRecord(value) || !Array.isArray(value.items)) return invalid();
  for (const item of value.items) if (!isRecord(item) || typeof item.id !== 'string') invalid();
  return { items: value.items as InventoryItem[], total: count(value.total), revision: count(value.revision) };
}

function readSummary(value: unknown): InventorySummary {
  if (!isRecord(value) || typeof value.knownCost !== 'string') return invalid();
  return {
    activeRows: count(value.activeRows),
    activeUnits: count(value.activeUnits),
    archivedRows: count(value.archivedRows),
    knownCost: value.knownCost,
    unknownCostUnits: count(value.unknownCostUnits),
  };
}

function readEntry(value: unknown): OutboxEntry {
  if (!isRecord(value) || typeof value.id !== 'string' || !isRecord(value.payload)) return invalid();
  return value as unknown as OutboxEntry;
}

function readEntries(value: unknown): OutboxEntry[] {
  if (!Array.isArray(value)) return invalid();
  return value.map(readEntry);
}

function readJobId(value: unknown): { jobId: string } {
  if (!isRecord(value) || typeof value.jobId !== 'string') return invalid();
  return { jobId: value.jobId };
}

interface SavePlan {
  kind: OutboxKind;
  payload: Record<string, unknown>;
}

const PREVIEW_COMMAND: Record<OutboxKind, string> = {
  create: 'inventory_create',
  update: 'inventory_update',
  archive: 'inventory_archive',
  import: 'inventory_import_apply',
};

export interface AdapterOptions {
  /** Overrides the presence flag (tests). */
  native?: boolean;
  previewStore?: PreviewStore;
}

/** Makes the inventory adapter; it reads the shell's presence flag once, now. */
export function createInventoryAdapter(options: AdapterOptions = {}): InventoryAdapter {
  const native = options.native ?? nativeAvailable();
  const preview = options.previewStore ?? new PreviewStore();
  const cache = new Map<string, OutboxEntry[]>();

  const call = (name: string, payload: object) => invokeReported('inventory', name, { payload });
  const read = (name: string, payload: object) => invokeBusyRetry(name, { payload }, 'inventory');
  // Outside the shell: the preview store's answer, its failure reported before it is rethrown.
  const local = async <T>(operation: () => T | Promise<T>): Promise<T> => {
    try {
      return await operation();
    } catch (error) {
      reportFailure('inventory', error);
      throw error;
    }
  };

  function cacheOf(workspace: string): OutboxEntry[] {
    return cache.get(workspace) ?? [];
  }

  function cachePut(entry: OutboxEntry): void {
    const workspace = entry.workspace;
    cache.set(workspace, [...cacheOf(workspace).filter((e) => e.id !== entry.id), entry]);
    notifyOutboxChange();
  }

  function cacheDrop(workspace: string, id: string): void {
    cache.set(workspace, cacheOf(workspace).filter((e) => e.id !== id));
    notifyOutboxChange();
  }

  async function pending(workspace: string): Promise<OutboxEntry[]> {
    if (!native) return local(() => readLocalOutbox().filter((entry) => entry.workspace === workspace));
    const entries = readEntries(await read('outbox_list', { workspace }));
    cache.set(workspace, entries);
    return entries;
  }

  async function prepare(workspace: string, plan: SavePlan): Promise<OutboxEntry> {
    if (!native) return local(() => localPrepare(plan.kind, workspace, plan.payload));
    const entry = readEntry(await call('outbox_prepare', { workspace, kind: plan.kind, payload: plan.payload }));
    cachePut({ ...entry, workspace });
    return entry;
  }

  async function acknowledge(entry: OutboxEntry): Promise<void> {
    if (!native) {
      await local(() => removeLocalEntry(entry.workspace, entry.id));
      return;
    }
    const hash = await entryRequestHash(entry);
    await call('outbox_ack', { workspace: entry.workspace, commandId: entry.id, requestHash: hash });
    cacheDrop(entry.workspace, entry.id);
  }

  async function rejectStep(entry: OutboxEntry, error: unknown): Promise<void> {
    try {
      if (native) {
        await pending(entry.workspace);
        notifyOutboxChange();
        return;
      }
      if (!DEFINITE_FAILURES.has(errorCodeOr(error))) return;
      const receipt = (await preview.run('inventory_command_receipt', { workspace: entry.workspace, commandId: entry.id })) as Receipt;
      if (!receipt.found) removeLocalEntry(entry.workspace, entry.id);
    } catch {
      // The reject step only tidies up; the save's own failure is what the caller sees.
    }
  }

  async function execute(entry: OutboxEntry): Promise<unknown> {
    if (entry.kind === 'import') throw { ...IMPORT_FILE_REQUIRED };
    try {
      const result = native
        ? await call('outbox_execute', { workspace: entry.workspace, commandId: entry.id })
        : await local(() => preview.run(PREVIEW_COMMAND[entry.kind], { workspace: entry.workspace, commandId: entry.id, ...entry.payload }));
      await acknowledge(entry);
      return result;
    } catch (error) {
      await rejectStep(entry, error);
      throw error;
    }
  }

  async function save(workspace: string, plan: SavePlan): Promise<InventoryItem> {
    const entry = await prepare(workspace, plan);
    return (await execute({ ...entry, workspace })) as InventoryItem;
  }

  async function receipt(workspace: string, commandId: string): Promise<Receipt> {
    const reply = native
      ? await read('inventory_command_receipt', { workspace, commandId })
      : await local(() => preview.run('inventory_command_receipt', { workspace, commandId }));
    if (!isRecord(reply) || typeof reply.found !== 'boolean') return invalid();
    return reply as unknown as Receipt;
  }

  function importEntry(workspace: string, fingerprint: string): OutboxEntry | undefined {
    const entries = native ? cacheOf(workspace) : safeLocalEntries();
    return entries.find((e) => e.workspace === workspace && e.kind === 'import' && e.payload.expectedFingerprint === fingerprint);
  }

  return {
    native,

    async bootstrap() {
      if (!native) return local(() => preview.run('bootstrap'));
      const reply = await call('bootstrap', {});
      // Saves an earlier run left in the page's storage move to the native outbox under their own ids.
      for (const entry of safeLocalEntries()) {
        try {
          await call('outbox_prepare', { workspace: entry.workspace, kind: entry.kind, payload: entry.payload, commandId: entry.id });
          removeLocalEntry(entry.workspace, entry.id);
        } catch {
          // It stays in the page's storage and is moved on the next start.
        }
      }
      return reply;
    },

    pending,

    async list(workspace, query, status, offset, limit = 200) {
      const payload = { workspace, query, status, offset, limit };
      return readListPage(native ? await read('inventory_list', payload) : await local(() => preview.run('inventory_list', payload)));
    },

    async summary(workspace) {
      return readSummary(native ? await read('inventory_summary', { workspace }) : await local(() => preview.run('inventory_summary', { workspace })));
    },

    create: (workspace, input) => save(workspace, { kind: 'create', payload: { input } }),
    update: (workspace, item, input) =>
      save(workspace, { kind: 'update', payload: { id: item.id, expectedRevision: item.revision, input } }),
    archive: (workspace, item) => save(workspace, { kind: 'archive', payload: { id: item.id, expectedRevision: item.revision } }),
    restore: (workspace, item) =>
      save(workspace, { kind: 'update', payload: { id: item.id, expectedRevision: item.revision, input: inputOf(item), restore: true } }),

    receipt,

    async recover(workspace) {
      let recovered = 0;
      for (const entry of await pending(workspace)) {
        const found = await receipt(workspace, entry.id);
        if (found.found && found.kind === entry.kind && 'result' in found && found.requestHash === (await entryRequestHash(entry))) {
          await acknowledge({ ...entry, workspace });
          recovered += 1;
        }
      }
      return { recovered, pending: await pending(workspace) };
    },

    retry: (entry) => execute(entry),

    async export(workspace) {
      const text = native ? await call('inventory_export', { workspace }) : await local(() => preview.run('inventory_export', { workspace }));
      return typeof text === 'string' ? text : invalid();
    },

    async startImportPreview(workspace, text) {
      if (!native) return local(() => preview.start(workspace, 'import_preview', { text }));
      return readJobId(await call('inventory_import_preview_start', { workspace, text }));
    },

    async startImportApply(workspace, text, fingerprint) {
      const entry = await prepare(workspace, { kind: 'import', payload: { expectedFingerprint: fingerprint } });
      if (!native) return local(() => preview.start(workspace, 'import_apply', { text, expectedFingerprint: fingerprint, commandId: entry.id }));
      return readJobId(await call('inventory_import_apply_start', { workspace, text, expectedFingerprint: fingerprint, commandId: entry.id }));
    },

    async finishImport(workspace, fingerprint) {
      const entry = importEntry(workspace, fingerprint);
      if (entry) await acknowledge({ ...entry, workspace });
    },

    hasPendingImport: (workspace, fingerprint) => importEntry(workspace, fingerprint) !== undefined,

    async rejectImport(workspace, fingerprint, error) {
      const entry = importEntry(workspace, fingerprint);
      if (entry) await rejectStep({ ...entry, workspace }, error);
    },

    async taskStatus(workspace, jobId) {
      const reply = native ? await call('task_status', { workspace, jobId }) : await local(() => preview.status(workspace, jobId));
      if (!isRecord(reply) || typeof reply.phase !== 'string') return invalid();
      return reply as unknown as JobProgress;
    },

    async cancelTask(workspace, jobId) {
      return native ? call('task_cancel', { workspace, jobId }) : local(() => preview.cancel(workspace, jobId));
    },

    async startFixtures(workspace, total) {
      if (!native) return local(() => refuseOutside());
      return readJobId(await call('fixture_start', { workspace, count: total }));
    },

    async fixtureStatus(workspace, jobId) {
      if (!native) return local(() => refuseOutside());
      const reply = await call('fixture_status', { workspace, jobId });
      if (!isRecord(reply) || typeof reply.phase !== 'string') return invalid();
      return reply as unknown as FixtureStatus;
    },

    async cancelFixtures(workspace, jobId) {
      if (!native) return;
      await call('fixture_cancel', { workspace, jobId });
    },

    async fixtures(workspace, total) {
      if (native) return refuseOutside();
      return local(() => preview.run('fixture_generate', { workspace, count: total })) as Promise<{ inserted: number; total: number }>;
    },
  };
}

function refuseOutside(): never {
  throw { code: 'PREVIEW_VALIDATION', message: '이 미리보기에서는 해당 기능을 지원하지 않습니다.' };
}

function safeLocalEntries(): OutboxEntry[] {
  try {
    return readLocalOutbox();
  } catch {
    return [];
  }
}
