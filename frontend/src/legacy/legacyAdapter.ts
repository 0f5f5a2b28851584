// The ledger import adapter of one workspace: choosing an older-edition copy, finding
// and previewing its scopes, preparing, running and recovering an import, and the
// views of stored ledger scopes. Every import runs under a command id prepared before
// it starts, and the stored result of that id is always asked for first, so a lost
// reply never applies the same data twice.
import { invokeReported, nativeAvailable } from '../bridge/commandBridge';
import type { ErrorValue } from '../bridge/nativeShell';
import { isCount, isSha256Hex, readArray, readRecord, type Fail } from '../bridge/replyCheck';
import { I64_MAX, I64_MIN, readDecimal } from '../lib/decimal';
import {
  checkDashboard,
  checkSalePage,
  checkScopeList,
  checkUnitPage,
  readScope,
  validPageRequest,
  type LedgerPage,
  type LedgerScope,
  type LegacyDashboard,
  type LegacySale,
  type LegacyUnit,
} from './legacyReplies';

export const LEGACY_NATIVE_REQUIRED: ErrorValue = { code: 'NATIVE_REQUIRED', message: '기존 원장 이전은 앱 실행본에서 사용할 수 있습니다.' };
export const LEGACY_INVALID_RESPONSE: ErrorValue = {
  code: 'LEGACY_INVALID_RESPONSE',
  message: '원장 조회 결과를 확인하지 못했습니다. 선택한 범위를 다시 조회해 주세요.',
};
export const JOB_MISMATCH: ErrorValue = { code: 'JOB_MISMATCH', message: '이전 작업의 결과를 다시 확인해 주세요.' };
export const RECONCILIATION_FAILED: ErrorValue = { code: 'RECONCILIATION_FAILED', message: '이전 전후 대조 결과를 확인하지 못했습니다.' };
export const OUTBOX_UNCONFIRMED: ErrorValue = { code: 'OUTBOX_UNCONFIRMED', message: '완료 기록을 다시 확인해 주세요. 원래 요청은 보존합니다.' };
export const IMPORT_FAILED: ErrorValue = { code: 'IMPORT_FAILED', message: '이전 작업 결과를 확인하지 못했습니다.' };
/** Thrown when the caller stopped caring about a running apply; the page shows nothing of it. */
export const APPLY_DISCARDED: ErrorValue = { code: 'APPLY_DISCARDED' };

/** How often a running import is polled. */
export const POLL_INTERVAL_MS = 120;

export interface ChosenSource {
  path: string;
  displayName: string;
}

export interface SourceScope {
  ownerHash: string;
  accountHash: string | null;
  units: number;
}

export interface AmountTotal {
  known: string;
  unknown: number;
}

export interface LegacyPreview {
  scope: LedgerScope;
  fingerprint: string;
  canApply: boolean;
  blockers: string[];
  unsupportedTables: string[];
  summary: {
    tableCounts: { units: number; sales: number; observations: number };
    purchaseCost: AmountTotal;
    salePrice: AmountTotal;
    payout: AmountTotal;
    fee: AmountTotal;
    openReviewCount: number;
    orphanCount: number;
  };
}

export interface ApplyRequest {
  scope: LedgerScope;
  commandId: string;
  expectedRevision: number;
  expectedFingerprint: string;
}

export interface ImportResult {
  fingerprint: string;
  revision: number;
  replayed: boolean;
  reconciliation: { differenceCount: number };
}

export interface JobProgress {
  kind: string;
  phase: string;
  stage: string;
  completed: number;
  total: number;
  result: unknown;
  error: unknown;
}

export interface LegacyAdapter {
  readonly workspace: string;
  readonly available: boolean;
  chooseSource(): Promise<ChosenSource | null>;
  discoverScopes(token: string): Promise<SourceScope[]>;
  previewSource(token: string, scope: LedgerScope): Promise<LegacyPreview>;
  revision(scope: LedgerScope): Promise<number>;
  prepareImport(scope: LedgerScope, revision: number, fingerprint: string): Promise<ApplyRequest>;
  pendingImports(): Promise<ApplyRequest[]>;
  importedScopes(): Promise<LedgerScope[]>;
  recoverImport(request: ApplyRequest): Promise<ImportResult | null>;
  /**
   * Runs the import of `request` unless its result is already stored: the stored result
   * first (marked `replayed`), else start the job, poll it every 120 ms, and confirm the
   * completed result through its stored record. `keepGoing` is asked before each poll;
   * when it says no, the call ends with APPLY_DISCARDED and the job runs on natively.
   */
  applySource(token: string, request: ApplyRequest, onProgress: (progress: JobProgress) => void, keepGoing?: () => boolean): Promise<ImportResult>;
  cancelApply(scope: LedgerScope, commandId: string): Promise<void>;
  inventory(scope: LedgerScope, offset: number, limit: number): Promise<LedgerPage<LegacyUnit>>;
  sales(scope: LedgerScope, offset: number, limit: number): Promise<LedgerPage<LegacySale>>;
  dashboard(scope: LedgerScope): Promise<LegacyDashboard | null>;
}

const invalid: Fail = () => {
  throw { ...LEGACY_INVALID_RESPONSE };
};

const COMMAND_ID = /^[A-Za-z0-9_-]{1,128}$/;

function readApplyRequest(value: unknown, workspace: string): ApplyRequest {
  const r = readRecord(value, ['scope', 'commandId', 'expectedRevision', 'expectedFingerprint'], [], invalid);
  if (typeof r.commandId !== 'string' || !COMMAND_ID.test(r.commandId) || !isCount(r.expectedRevision) || !isSha256Hex(r.expectedFingerprint)) {
    return invalid();
  }
  return { scope: readScope(r.scope, workspace, invalid), commandId: r.commandId, expectedRevision: r.expectedRevision, expectedFingerprint: r.expectedFingerprint };
}

// The members of an import result the page uses; a result without them cannot be confirmed.
function importResultOf(value: unknown): ImportResult | undefined {
  try {
    const r = readRecord(value, undefined, [], invalid);
    const reconciliation = readRecord(r.reconciliation, undefined, [], invalid);
    if (typeof r.fingerprint !== 'string' || !isCount(r.revision) || typeof r.replayed !== 'boolean' || !isCount(reconciliation.differenceCount)) return undefined;
    return { ...r, fingerprint: r.fingerprint, revision: r.revision, replayed: r.replayed, reconciliation: { ...reconciliation, differenceCount: reconciliation.differenceCount } };
  } catch {
    return undefined;
  }
}

function amountOf(value: unknown): AmountTotal {
  const r = readRecord(value, ['known', 'unknown'], [], invalid);
  return readDecimal(r.known, I64_MIN, I64_MAX) !== undefined && isCount(r.unknown) ? { known: r.known as string, unknown: r.unknown } : invalid();
}

function textList(value: unknown): string[] {
  return readArray(value, 10_000, invalid).map((entry) => (typeof entry === 'string' ? entry : invalid()));
}

// The members of a preview the page shows, checked so that a malformed one is refused
// instead of drawn; the preview's other members are passed over.
function readPreview(value: unknown, workspace: string): LegacyPreview {
  const r = readRecord(value, undefined, [], invalid);
  const summary = readRecord(r.summary, undefined, [], invalid);
  const tables = readRecord(summary.tableCounts, undefined, [], invalid);
  const counts = [tables.units, tables.sales, tables.observations, summary.openReviewCount, summary.orphanCount];
  if (!isSha256Hex(r.fingerprint) || typeof r.canApply !== 'boolean' || !counts.every((n) => isCount(n))) return invalid();
  return {
    scope: readScope(r.scope, workspace, invalid),
    fingerprint: r.fingerprint,
    canApply: r.canApply,
    blockers: textList(r.blockers),
    unsupportedTables: textList(r.unsupportedTables),
    summary: {
      tableCounts: { units: tables.units as number, sales: tables.sales as number, observations: tables.observations as number },
      purchaseCost: amountOf(summary.purchaseCost),
      salePrice: amountOf(summary.salePrice),
      payout: amountOf(summary.payout),
      fee: amountOf(summary.fee),
      openReviewCount: summary.openReviewCount as number,
      orphanCount: summary.orphanCount as number,
    },
  };
}

function progressOf(value: unknown): JobProgress {
  const r = readRecord(value, undefined, [], () => {
    throw { ...IMPORT_FAILED };
  });
  return {
    kind: typeof r.kind === 'string' ? r.kind : '',
    phase: typeof r.phase === 'string' ? r.phase : '',
    stage: typeof r.stage === 'string' ? r.stage : '',
    completed: isCount(r.completed) ? r.completed : 0,
    total: isCount(r.total) ? r.total : 0,
    result: r.result ?? null,
    error: r.error ?? null,
  };
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function createLegacyAdapter(workspace: string, options: { native?: boolean } = {}): LegacyAdapter {
  const available = options.native ?? nativeAvailable();

  function call(name: string, payload: object): Promise<unknown> {
    if (!available) return Promise.reject({ ...LEGACY_NATIVE_REQUIRED });
    return invokeReported('legacy', name, { payload });
  }

  async function recoverImport(request: ApplyRequest): Promise<ImportResult | null> {
    const reply = await call('legacy_recover', request);
    if (reply === null) return null;
    return importResultOf(reply) ?? invalid();
  }

  return {
    workspace,
    available,
    async chooseSource() {
      const reply = await call('legacy_choose', { workspace });
      if (reply === null) return null;
      const r = readRecord(reply, ['path', 'displayName'], [], invalid);
      return typeof r.path === 'string' && typeof r.displayName === 'string' ? { path: r.path, displayName: r.displayName } : invalid();
    },
    async discoverScopes(token) {
      const reply = await call('legacy_discover', { workspace, sourceToken: token });
      return readArray(reply, 100_000, invalid).map((entry) => {
        const r = readRecord(entry, ['ownerHash', 'accountHash', 'units'], [], invalid);
        if (!isSha256Hex(r.ownerHash) || (r.accountHash !== null && !isSha256Hex(r.accountHash)) || !isCount(r.units)) return invalid();
        return { ownerHash: r.ownerHash, accountHash: r.accountHash as string | null, units: r.units };
      });
    },
    async previewSource(token, scope) {
      return readPreview(await call('legacy_preview', { sourceToken: token, scope }), workspace);
    },
    async revision(scope) {
      const reply = await call('legacy_revision', { scope });
      return isCount(reply) ? reply : invalid();
    },
    async prepareImport(scope, revision, fingerprint) {
      return readApplyRequest(await call('legacy_prepare', { scope, expectedRevision: revision, expectedFingerprint: fingerprint }), workspace);
    },
    async pendingImports() {
      if (!available) return [];
      const reply = await call('legacy_pending', { workspace });
      return readArray(reply, 100_000, invalid).map((entry) => readApplyRequest(entry, workspace));
    },
    async importedScopes() {
      if (!available) return [];
      return checkScopeList(await call('legacy_scopes', { workspace }), workspace, invalid);
    },
    recoverImport,
    async applySource(token, request, onProgress, keepGoing = () => true) {
      const stored = await recoverImport(request);
      if (stored !== null) return { ...stored, replayed: true };
      const started = readRecord(await call('legacy_start', { sourceToken: token, request }), ['jobId'], [], invalid);
      const jobId = started.jobId;
      for (;;) {
        if (!keepGoing()) throw { ...APPLY_DISCARDED };
        const progress = progressOf(await call('task_status', { workspace: request.scope.workspace, jobId }));
        if (!keepGoing()) throw { ...APPLY_DISCARDED };
        if (progress.kind !== 'legacy_import') throw { ...JOB_MISMATCH };
        onProgress(progress);
        if (progress.phase === 'completed') {
          const result = importResultOf(progress.result);
          if (!result || result.fingerprint !== request.expectedFingerprint || result.reconciliation.differenceCount !== 0) throw { ...RECONCILIATION_FAILED };
          if ((await recoverImport(request)) === null) throw { ...OUTBOX_UNCONFIRMED };
          return result;
        }
        if (progress.phase === 'cancelled' || progress.phase === 'failed') {
          throw progress.error ?? { ...IMPORT_FAILED };
        }
        await wait(POLL_INTERVAL_MS);
      }
    },
    async cancelApply(scope, commandId) {
      await call('legacy_cancel', { scope, commandId });
    },
    async inventory(scope, offset, limit) {
      if (!validPageRequest(offset, limit)) return invalid();
      return checkUnitPage(await call('legacy_inventory', { scope, offset, limit }), offset, limit, invalid);
    },
    async sales(scope, offset, limit) {
      if (!validPageRequest(offset, limit)) return invalid();
      return checkSalePage(await call('legacy_sales', { scope, offset, limit }), offset, limit, invalid);
    },
    async dashboard(scope) {
      return checkDashboard(await call('legacy_dashboard', { scope }), scope, invalid);
    },
  };
}
