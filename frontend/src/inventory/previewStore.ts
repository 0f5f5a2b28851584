// The browser-preview store: outside the desktop shell the inventory adapter answers
// from this store instead of the native inventory commands. It keeps synthetic items of
// the three test workspaces in local storage, with a request journal (a command id
// replays its first result and refuses other content) and the native checksum rules.
// It never reads or writes anything but its own storage key.
import { sha256Hex } from '../lib/digest';
import { APP_VERSION } from '../lib/format';
import {
  canonicalItem,
  isCalendarDate,
  isProductNumber,
  isWorkspace,
  itemsChecksum,
  requestHash,
  utf8Length,
  type InventoryInput,
  type InventoryItem,
  type JobProgress,
  type OutboxKind,
} from './model';

export const PREVIEW_STORE_KEY = 'nivra-stoneleaf-browser-preview-v1';

export interface PreviewFailure {
  code: string;
  message: string;
}

interface JournalEntry {
  request: string;
  result: unknown;
}

interface StoreState {
  records: InventoryItem[];
  revision: number;
  journal: Record<string, JournalEntry>;
}

/** What a running job hands the command it runs. */
export interface JobControl {
  progress(stage: string, completed: number, total: number): void;
  cancelled(): boolean;
}

const CHANGING = new Set(['inventory_create', 'inventory_update', 'inventory_archive', 'inventory_import_apply', 'fixture_generate']);
const INPUT_MEMBERS = ['name', 'sku', 'size', 'quantity', 'buyPrice', 'buyDate', 'store', 'memo', 'productId'];
const ITEM_MEMBERS = ['id', 'workspace', 'name', 'sku', 'size', 'quantity', 'buyPrice', 'buyDate', 'store', 'memo', 'status', 'revision', 'createdAt', 'updatedAt'];
const ENVELOPE_MEMBERS = ['schemaVersion', 'workspace', 'exportedAt', 'items', 'origin', 'checksum'];
const RECORD_ID = /^[A-Za-z0-9_:-]{8,80}$/;
const RFC3339 = /^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$/;
const PRICE_MAX = 1_000_000_000_000;
const IMPORT_MAX = 1_000_000;
const EXPORT_MAX_ITEMS = 2000;
const I64_MAX = 9_223_372_036_854_775_807n;

const DEMO_PRODUCTS: ReadonlyArray<readonly [string, string, string]> = [
  ['가상 운동화 A', 'VS-1001', '화이트'],
  ['가상 운동화 B', 'VS-1002', '블랙'],
  ['가상 러닝화 C', 'VS-1003', '그레이'],
  ['가상 러닝화 D', 'VS-1004', '실버'],
  ['가상 운동화 E', 'VS-1005', '블랙'],
  ['가상 트레일화 F', 'VS-1006', '블랙'],
  ['가상 운동화 G', 'VS-1007', '그린'],
  ['가상 러닝화 H', 'VS-1008', '네이비'],
];
const DEMO_STORES = ['공식 온라인', '공식 매장', '편집숍'];

export const PREVIEW_WORK_BUSY: PreviewFailure = Object.freeze({
  code: 'WORK_BUSY',
  message: '자료 작업이 진행 중입니다. 잠시 후 다시 시도해 주세요.',
});

function refuse(message: string, code = 'PREVIEW_VALIDATION'): never {
  throw { code, message } satisfies PreviewFailure;
}

/** The i-th synthetic item of a workspace (the demo items and the fixtures alike). */
export function demoItem(workspace: string, i: number): InventoryItem {
  const [name, sku, colour] = DEMO_PRODUCTS[i % 8];
  const day = String(30 - (i % 26)).padStart(2, '0');
  const buyDate = `2026-09-${day}`;
  return {
    id: `fixture-${workspace}-${i}`,
    workspace,
    name,
    sku,
    size: String(250 + (i % 7) * 5),
    quantity: 1 + (i % 3),
    buyPrice: i % 11 === 10 ? null : 89_000 + (i % 7) * 13_000,
    buyDate,
    store: DEMO_STORES[i % 3],
    memo: `합성 검수 자료 · ${colour}`,
    status: 'in_stock',
    revision: 1,
    createdAt: `${buyDate}T09:00:00Z`,
    updatedAt: `${buyDate}T09:00:00Z`,
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isInt(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min && value <= max;
}

// The input check of create and update (and of each imported item).
function checkInput(input: unknown, checkMembers: boolean): InventoryInput {
  if (!isRecord(input)) refuse('입력 자료의 형식이 맞지 않습니다.');
  if (checkMembers && Object.keys(input).some((key) => !INPUT_MEMBERS.includes(key))) refuse('입력 자료의 형식이 맞지 않습니다.');
  if (input.productId !== undefined && !isProductNumber(input.productId)) {
    refuse('KREAM 상품번호는 0으로 시작하지 않는 숫자로 입력해 주세요.');
  }
  const limits: Array<[string, number]> = [['name', 240], ['sku', 100], ['size', 80], ['buyDate', 10], ['store', 120], ['memo', 2000]];
  for (const [member, limit] of limits) {
    const text = input[member];
    if (typeof text !== 'string' || utf8Length(text.trim()) > limit) refuse('입력값의 길이와 상품명·사이즈를 확인해 주세요.');
  }
  if ((input.name as string).trim() === '' || (input.size as string).trim() === '') refuse('입력값의 길이와 상품명·사이즈를 확인해 주세요.');
  if (!isInt(input.quantity, 1, 9999)) refuse('수량은 1~9,999 사이의 정수로 입력해 주세요.');
  if (input.buyPrice !== null && !isInt(input.buyPrice, 0, PRICE_MAX)) refuse('매입가는 0 이상인 원 단위 정수로 입력해 주세요.');
  if (!isCalendarDate((input.buyDate as string).trim())) refuse('유효한 구매일을 입력해 주세요.');
  const out: InventoryInput = {
    name: (input.name as string).trim(),
    sku: (input.sku as string).trim(),
    size: (input.size as string).trim(),
    quantity: input.quantity,
    buyPrice: input.buyPrice as number | null,
    buyDate: (input.buyDate as string).trim(),
    store: (input.store as string).trim(),
    memo: (input.memo as string).trim(),
  };
  if (input.productId !== undefined) out.productId = input.productId as string;
  return out;
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The outbox kind of a journalled command (a restore is an update with `restore` true).
function kindOfCommand(command: string): OutboxKind {
  if (command === 'inventory_create') return 'create';
  if (command === 'inventory_archive') return 'archive';
  if (command === 'inventory_import_apply') return 'import';
  return 'update';
}

export interface PreviewStoreOptions {
  storage?: () => Storage;
  now?: () => Date;
  uuid?: () => string;
}

/** One browser-preview store over local storage (see the module comment). */
export class PreviewStore {
  private readonly storage: () => Storage;
  private readonly now: () => Date;
  private readonly uuid: () => string;
  private job: (JobProgress & { workspace: string }) | null = null;
  private cancelRequested = false;

  constructor(options: PreviewStoreOptions = {}) {
    this.storage = options.storage ?? (() => globalThis.localStorage);
    this.now = options.now ?? (() => new Date());
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
  }

  private load(): StoreState {
    let text: string | null;
    try {
      text = this.storage().getItem(PREVIEW_STORE_KEY);
    } catch {
      text = '\u0000';
    }
    if (text === null) {
      const records = Array.from({ length: 24 }, (_, i) => demoItem('lab-main', i));
      return { records, revision: 1, journal: {} };
    }
    try {
      const parsed = JSON.parse(text) as unknown;
      if (isRecord(parsed) && Array.isArray(parsed.records) && isInt(parsed.revision, 1, Number.MAX_SAFE_INTEGER) && isRecord(parsed.journal)) {
        return parsed as unknown as StoreState;
      }
    } catch {
      // falls through to the refusal below
    }
    return refuse('브라우저 시험 자료를 읽을 수 없습니다. 이 미리보기에서는 기존 NIVRA 자료에 접근하지 않습니다.');
  }

  private save(state: StoreState): void {
    try {
      this.storage().setItem(PREVIEW_STORE_KEY, JSON.stringify(state));
    } catch {
      refuse('브라우저 시험 자료를 저장하지 못했습니다. 저장 공간을 확인해 주세요.');
    }
  }

  /** Answers one command by its native name; rejects with {code, message}. */
  async run(command: string, payload: Record<string, unknown> = {}, control?: JobControl): Promise<unknown> {
    if (command === 'bootstrap') {
      return {
        version: APP_VERSION,
        mode: 'browser-preview',
        workspaces: [
          { id: 'lab-main', name: '내 재고' },
          { id: 'lab-alt', name: '추가 작업공간' },
          { id: 'lab-stress', name: '성능 검사' },
        ],
        features: { liveKream: false, liveTrading: false },
      };
    }
    const workspace = payload.workspace;
    if (!isWorkspace(workspace)) refuse('시험 작업공간을 확인해 주세요.');
    if (CHANGING.has(command) && this.job?.phase === 'running' && control === undefined) throw { ...PREVIEW_WORK_BUSY };
    const state = this.load();
    switch (command) {
      case 'inventory_command_receipt':
        return this.receipt(state, workspace, payload.commandId);
      case 'inventory_list':
        return this.list(state, workspace, payload);
      case 'inventory_summary':
        return this.summary(state, workspace);
      case 'inventory_export':
        return this.exportText(state, workspace);
      case 'inventory_import_preview':
        return (await this.readImport(state, workspace, payload.text, control)).counts;
      case 'inventory_create':
      case 'inventory_update':
      case 'inventory_archive':
      case 'inventory_import_apply':
        return this.change(state, command, workspace, payload, control);
      case 'fixture_generate':
        return this.fixtures(state, workspace, payload.count);
      default:
        return refuse('이 미리보기에서는 해당 기능을 지원하지 않습니다.');
    }
  }

  private async receipt(state: StoreState, workspace: string, commandId: unknown): Promise<unknown> {
    const entry = state.journal[`${workspace}:${String(commandId)}`];
    if (!entry) return { found: false };
    const request = JSON.parse(entry.request) as Record<string, unknown>;
    const command = String(request.command);
    const kind = kindOfCommand(command);
    const hash = await requestHash(kind, request);
    return { found: true, kind, requestHash: hash, result: entry.result };
  }

  private list(state: StoreState, workspace: string, payload: Record<string, unknown>): unknown {
    const status = typeof payload.status === 'string' ? payload.status : 'in_stock';
    const query = (typeof payload.query === 'string' ? payload.query : '').trim().toLowerCase();
    const offset = isInt(payload.offset, 0, Number.MAX_SAFE_INTEGER) ? payload.offset : 0;
    const limit = isInt(payload.limit, 0, Number.MAX_SAFE_INTEGER) ? payload.limit : 200;
    const matching = state.records
      .filter((item) => item.workspace === workspace && (status === 'all' || item.status === status))
      .filter((item) => query === '' || [item.name, item.sku, item.size, item.store].join(' ').toLowerCase().includes(query))
      .sort((a, b) => compareText(b.createdAt, a.createdAt) || compareText(a.id, b.id));
    return { items: matching.slice(offset, offset + limit).map(canonicalItem), total: matching.length, revision: state.revision };
  }

  private summary(state: StoreState, workspace: string): unknown {
    let activeRows = 0;
    let activeUnits = 0;
    let archivedRows = 0;
    let knownCost = 0n;
    let unknownCostUnits = 0;
    for (const item of state.records) {
      if (item.workspace !== workspace) continue;
      if (item.status === 'archived') {
        archivedRows += 1;
        continue;
      }
      activeRows += 1;
      activeUnits += item.quantity;
      if (item.buyPrice === null) unknownCostUnits += item.quantity;
      else knownCost += BigInt(item.buyPrice) * BigInt(item.quantity);
    }
    if (knownCost > I64_MAX) refuse('원가 합계가 지원 범위를 넘었습니다.');
    return { activeUnits, activeRows, archivedRows, knownCost: knownCost.toString(), unknownCostUnits };
  }

  private async exportText(state: StoreState, workspace: string): Promise<string> {
    const items = state.records
      .filter((item) => item.workspace === workspace)
      .sort((a, b) => compareText(a.id, b.id))
      .map(canonicalItem);
    if (items.length > EXPORT_MAX_ITEMS) {
      refuse('브라우저 미리보기에서는 최대 2천 건만 내보낼 수 있습니다. 큰 자료는 NIVRA 앱에서 확인해 주세요.');
    }
    const envelope = { schemaVersion: 2, workspace, exportedAt: this.now().toISOString(), items, checksum: await itemsChecksum(items) };
    const text = JSON.stringify(envelope, null, 2);
    if (utf8Length(text) > IMPORT_MAX) refuse('브라우저 미리보기의 1MB 내보내기 상한을 넘었습니다. NIVRA 앱에서 확인해 주세요.');
    return text;
  }

  // Reads and checks an export text against the store: the fingerprint, the items to
  // add and the preview counts.
  private async readImport(state: StoreState, workspace: string, text: unknown, control?: JobControl) {
    if (typeof text !== 'string' || text.length > IMPORT_MAX || utf8Length(text) > IMPORT_MAX) {
      refuse('브라우저 미리보기에서는 1MB 이하의 파일만 확인할 수 있습니다. 큰 파일은 NIVRA 앱에서 확인해 주세요.');
    }
    control?.progress('parsing', 0, 0);
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      return refuse('JSON 파일 형식을 확인해 주세요.');
    }
    const scopeMessage = '현재 작업공간의 내보내기 파일만 가져올 수 있습니다.';
    if (!isRecord(envelope) || (envelope.schemaVersion !== 1 && envelope.schemaVersion !== 2)) refuse(scopeMessage);
    if (Object.keys(envelope).some((key) => !ENVELOPE_MEMBERS.includes(key))) refuse(scopeMessage);
    if (envelope.workspace !== workspace || !Array.isArray(envelope.items) || envelope.items.length > 100_000) refuse(scopeMessage);
    const items = envelope.items as unknown[];
    const itemFormat = '재고 자료의 형식이 맞지 않습니다.';
    const allowed = envelope.schemaVersion === 2 ? [...ITEM_MEMBERS, 'productId'] : ITEM_MEMBERS;
    for (const item of items) {
      if (!isRecord(item)) refuse(itemFormat);
      const keys = Object.keys(item);
      if (!ITEM_MEMBERS.every((key) => keys.includes(key)) || keys.some((key) => !allowed.includes(key))) refuse(itemFormat);
    }
    if (typeof envelope.checksum !== 'string' || envelope.checksum !== (await itemsChecksum(items as InventoryItem[]))) {
      refuse('파일 검증값이 일치하지 않습니다. 원본 내보내기 파일을 다시 선택해 주세요.');
    }
    const existing = new Map(state.records.filter((r) => r.workspace === workspace).map((r) => [r.id, r]));
    const seen = new Set<string>();
    const fresh: InventoryItem[] = [];
    let duplicates = 0;
    for (let i = 0; i < items.length; i += 1) {
      const item = items[i] as Record<string, unknown>;
      if (typeof item.id !== 'string' || !RECORD_ID.test(item.id)) refuse(itemFormat);
      if (item.status !== 'in_stock' && item.status !== 'archived') refuse(itemFormat);
      if (!isInt(item.revision, 1, Number.MAX_SAFE_INTEGER)) refuse(itemFormat);
      const input = checkInput(Object.fromEntries(INPUT_MEMBERS.filter((m) => m in item).map((m) => [m, item[m]])), false);
      for (const member of ['name', 'sku', 'size', 'buyDate', 'store', 'memo'] as const) {
        if (input[member] !== item[member]) refuse('재고 자료의 공백 형식이 맞지 않습니다.');
      }
      if (typeof item.createdAt !== 'string' || typeof item.updatedAt !== 'string' || !RFC3339.test(item.createdAt) || !RFC3339.test(item.updatedAt)) {
        refuse('재고 자료의 시각 형식이 맞지 않습니다.');
      }
      if (item.workspace !== workspace || seen.has(item.id)) refuse('자료의 범위나 중복 번호를 확인해 주세요.');
      seen.add(item.id);
      const stored = existing.get(item.id);
      const canonical = canonicalItem(item as unknown as InventoryItem);
      if (stored) {
        if (JSON.stringify(canonicalItem(stored)) !== JSON.stringify(canonical)) refuse('같은 번호의 자료 내용이 달라 가져오기를 취소했습니다.');
        duplicates += 1;
      } else {
        fresh.push(canonical);
      }
      if (control && (i + 1) % 50 === 0) {
        control.progress('validating', i + 1, items.length);
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (control.cancelled()) refuse('작업을 취소했습니다. 자료를 추가하지 않았습니다.', 'CANCELLED');
      }
    }
    const fingerprint = await sha256Hex(text);
    return {
      fingerprint,
      fresh,
      counts: { fingerprint, items: items.length, newCount: fresh.length, duplicateCount: duplicates, total: items.length },
    };
  }

  private async change(
    state: StoreState,
    command: string,
    workspace: string,
    payload: Record<string, unknown>,
    control?: JobControl,
  ): Promise<unknown> {
    const commandId = payload.commandId;
    if (typeof commandId !== 'string' || !RECORD_ID.test(commandId)) refuse('입력 자료의 형식이 맞지 않습니다.');
    const { text, ...rest } = payload;
    const request =
      command === 'inventory_import_apply'
        ? JSON.stringify({
            command,
            workspace,
            commandId,
            expectedFingerprint: payload.expectedFingerprint,
            textFingerprint: typeof text === 'string' ? await sha256Hex(text) : null,
          })
        : JSON.stringify({ command, ...rest });
    const key = `${workspace}:${commandId}`;
    const journalled = state.journal[key];
    if (journalled) {
      if (journalled.request !== request) refuse('같은 요청 번호에 다른 내용이 들어왔습니다. 다시 시작해 주세요.');
      return journalled.result;
    }
    const result = command === 'inventory_import_apply' ? await this.applyImport(state, workspace, payload, control) : this.changeItem(state, command, workspace, payload);
    if (control?.cancelled()) refuse('작업을 취소했습니다. 자료를 추가하지 않았습니다.', 'CANCELLED');
    control?.progress('committing', 0, 0);
    state.revision += 1;
    state.journal[key] = { request, result };
    this.save(state);
    return result;
  }

  private changeItem(state: StoreState, command: string, workspace: string, payload: Record<string, unknown>): InventoryItem {
    const now = this.now().toISOString();
    if (command === 'inventory_create') {
      const input = checkInput(payload.input, true);
      const item = canonicalItem({ ...input, id: this.uuid(), workspace, status: 'in_stock', revision: 1, createdAt: now, updatedAt: now });
      state.records.push(item);
      return item;
    }
    const index = state.records.findIndex((r) => r.workspace === workspace && r.id === payload.id);
    if (index < 0) refuse('현재 작업공간에서 해당 재고를 찾지 못했습니다.');
    const current = state.records[index];
    if (current.revision !== payload.expectedRevision) refuse('재고가 다른 곳에서 변경됐습니다. 목록을 새로 확인해 주세요.');
    let next: InventoryItem;
    if (command === 'inventory_archive') {
      next = { ...current, status: 'archived' };
    } else if (payload.restore === true) {
      if (current.status !== 'archived') refuse('정리함에 있는 재고만 되돌릴 수 있습니다.');
      next = { ...current, status: 'in_stock' };
    } else {
      const input = checkInput(payload.input, true);
      next = { ...current, ...input };
      if (input.productId === undefined) delete next.productId;
    }
    next = canonicalItem({ ...next, revision: current.revision + 1, updatedAt: now });
    state.records[index] = next;
    return next;
  }

  private async applyImport(state: StoreState, workspace: string, payload: Record<string, unknown>, control?: JobControl) {
    const read = await this.readImport(state, workspace, payload.text, control);
    if (payload.expectedFingerprint !== read.fingerprint) refuse('미리보기 이후 자료가 바뀌었습니다. 다시 확인해 주세요.');
    control?.progress('applying', 0, read.fresh.length);
    state.records.push(...read.fresh);
    return { inserted: read.fresh.length, skipped: read.counts.duplicateCount };
  }

  private fixtures(state: StoreState, workspace: string, count: unknown): unknown {
    if (workspace !== 'lab-stress') refuse('대량 자료는 성능 검사에서만 만들 수 있습니다.');
    if (!isInt(count, 1, 10_000)) refuse('검수 개수는 1~10,000으로 지정해 주세요.');
    const ids = new Set(state.records.filter((r) => r.workspace === workspace).map((r) => r.id));
    let inserted = 0;
    for (let i = 0; i < count; i += 1) {
      const item = demoItem(workspace, i);
      if (ids.has(item.id)) continue;
      state.records.push(item);
      inserted += 1;
    }
    if (inserted > 0) {
      state.revision += 1;
      this.save(state);
    }
    return { inserted, total: count };
  }

  /** Starts an import preview or apply job; refuses while one runs. */
  start(workspace: string, kind: 'import_preview' | 'import_apply', payload: Record<string, unknown>): { jobId: string } {
    if (this.job?.phase === 'running') throw { ...PREVIEW_WORK_BUSY };
    const job = { jobId: this.uuid(), kind, workspace, phase: 'running', stage: 'parsing', completed: 0, total: 0 } as JobProgress & { workspace: string };
    this.job = job;
    this.cancelRequested = false;
    const command = kind === 'import_preview' ? 'inventory_import_preview' : 'inventory_import_apply';
    const control: JobControl = {
      progress: (stage, completed, total) => Object.assign(job, { stage, completed, total }),
      cancelled: () => this.cancelRequested,
    };
    setTimeout(() => {
      this.run(command, { ...payload, workspace }, control).then(
        (result) => Object.assign(job, { phase: 'completed', stage: 'completed', result, completed: job.total }),
        (error: unknown) => {
          const cancelled = (error as { code?: unknown })?.code === 'CANCELLED';
          Object.assign(job, { phase: cancelled ? 'cancelled' : 'failed', stage: cancelled ? 'cancelled' : 'failed', error });
        },
      );
    }, 0);
    return { jobId: job.jobId };
  }

  /** The job's progress; another workspace or id is NOT_FOUND. */
  status(workspace: string, jobId: string): JobProgress {
    const job = this.job;
    if (!job || job.workspace !== workspace || job.jobId !== jobId) refuse('현재 공간에서 작업을 찾지 못했습니다.', 'NOT_FOUND');
    const { workspace: _omit, ...progress } = job;
    void _omit;
    return { ...progress };
  }

  /** Asks the running job to stop; true only while it runs. */
  cancel(workspace: string, jobId: string): { cancelRequested: boolean } {
    const job = this.job;
    if (!job || job.workspace !== workspace || job.jobId !== jobId) refuse('현재 공간에서 작업을 찾지 못했습니다.', 'NOT_FOUND');
    const running = job.phase === 'running';
    if (running) this.cancelRequested = true;
    return { cancelRequested: running };
  }
}
