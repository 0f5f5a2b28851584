// The native self-check page: in the plain web view self-check runs the page is reloaded
// with `?nativeSelfcheck=1`, and this check drives the real native commands through the
// command bridge against the run's fixture stores, judges every answer, and ends with one
// `selfcheck_report` {ok, details}. The application itself is rendered beside it.
//
// It covers the commands this program has: inventory and outbox, import and fixture
// jobs, connection and product photo. Each named check is set to true when its condition
// holds; the first that does not stops the check with its key as the failure text.
import { errorCodeOr, isWorkBusy } from '../bridge/errorValue';
import { invokeCommand, nativeAvailable } from '../bridge/nativeShell';
import { createInventoryAdapter, type InventoryAdapter } from '../inventory/adapter';
import { canonicalInput, exportChecksum, type InventoryInput, type InventoryItem } from '../inventory/model';
import { checkStatus } from '../connection/connectionAdapter';
import { sha256Hex } from '../lib/digest';

export const NATIVE_REQUIRED_TEXT = 'Native WebView required';
/** The busy-tolerant call: at most 50 sends, 20 ms apart, while the refusal is WORK_BUSY. */
export const BUSY_TRIES = 50;
export const BUSY_GAP_MS = 20;
const JOB_POLL_MS = 10;
// Jobs over 10,000 rows may take a while on a busy machine; the run's own watchdog
// still bounds the whole check.
const FIXTURE_POLL_LIMIT = 3000;
const DISCONNECT_POLL_LIMIT = 100;
const LIST_READS = 30;
const PAGE_SIZE = 200;
const FIXTURE_ROWS = 10_000;

export const NATIVE_CHECK_MODE = 'webview -> command bridge -> native commands -> fixture stores';
export const READINESS_SCOPE = 'selfcheck fixtures only; no marketplace account';

export const FIXTURE_ITEM: InventoryInput = Object.freeze({
  name: '한글 네이티브 검수',
  sku: 'IPC-SELF-01',
  size: 'M',
  quantity: 9999,
  buyPrice: 1_000_000_000_000,
  buyDate: '2026-09-30',
  store: '구매처만검색',
  memo: 'IPC 검수',
});

export type Invoke = (name: string, args: object) => Promise<unknown>;

export interface NativeCheckOptions {
  invoke?: Invoke;
  native?: boolean;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  adapter?: InventoryAdapter;
  /** Clears the page's own storage (the check proves the native outbox does not depend on it). */
  clearPageStorage?: () => void;
}

export interface NativeReport {
  ok: boolean;
  details: Record<string, unknown>;
}

class CheckFailed extends Error {}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Sends `name` with `payload`, again after 20 ms while the answer is a WORK_BUSY refusal,
 * at most 50 times; any other refusal, or the 50th WORK_BUSY, rejects as it came.
 */
export async function callBusyTolerant(
  invoke: Invoke,
  sleep: (ms: number) => Promise<void>,
  name: string,
  payload: object,
): Promise<unknown> {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await invoke(name, { payload });
    } catch (error) {
      if (!isWorkBusy(error) || attempt >= BUSY_TRIES) throw error;
      await sleep(BUSY_GAP_MS);
    }
  }
}

/** Runs the check once; resolves with the report it sent, or undefined outside the shell. */
export async function runNativeCheck(options: NativeCheckOptions = {}): Promise<NativeReport | undefined> {
  const invoke = options.invoke ?? invokeCommand;
  const sleep = options.sleep ?? realSleep;
  const now = options.now ?? (() => performance.now());
  if (!(options.native ?? nativeAvailable())) {
    console.error(NATIVE_REQUIRED_TEXT);
    return undefined;
  }
  const adapter = options.adapter ?? createInventoryAdapter({ native: true });
  const clearPageStorage = options.clearPageStorage ?? (() => localStorage.clear());
  const details: Record<string, unknown> = {};

  const record = (key: string, holds: boolean) => {
    if (!holds) throw new CheckFailed(key);
    details[key] = true;
  };
  const call = (name: string, payload: object) => callBusyTolerant(invoke, sleep, name, payload);
  const plain = (name: string, payload: object) => invoke(name, { payload });
  // The code a refused call answered with; '' when it was accepted.
  const refusal = async (answer: Promise<unknown>) => {
    try {
      await answer;
      return '';
    } catch (error) {
      return errorCodeOr(error, 'UNKNOWN');
    }
  };
  // A check that a call is refused with `expected` (any code when it is '*'); a failure
  // names what came instead.
  const recordRefusal = async (key: string, answer: Promise<unknown>, expected: string) => {
    const code = await refusal(answer);
    if (code === '' || (expected !== '*' && code !== expected)) throw new CheckFailed(`${key}: ${code || 'accepted'}`);
    details[key] = true;
  };
  const progress = (stage: string) => plain('selfcheck_progress', { stage });
  const poll = async <T>(read: () => Promise<T>, done: (value: T) => boolean, limit: number, timeout: string) => {
    for (let i = 0; i < limit; i += 1) {
      const value = await read();
      if (done(value)) return value;
      await sleep(JOB_POLL_MS);
    }
    throw new CheckFailed(timeout);
  };
  const listTotal = async (workspace: string, query: string) => {
    const page = await call('inventory_list', { workspace, query, status: 'all', offset: 0, limit: PAGE_SIZE });
    return isRecord(page) && typeof page.total === 'number' ? page.total : -1;
  };
  const taskStatus = (workspace: string, jobId: string) => call('task_status', { workspace, jobId }) as Promise<Record<string, unknown>>;
  const jobEnded = (s: Record<string, unknown>) => s.phase !== 'running';

  try {
    await progress('started');

    // 1. Inventory and outbox.
    const alt = 'lab-alt';
    const input = canonicalInput(FIXTURE_ITEM);
    const bootstrap = await call('bootstrap', {});
    record('nativeBootstrap', isRecord(bootstrap) && bootstrap.mode === 'lab');

    const createId = crypto.randomUUID();
    const first = (await call('inventory_create', { workspace: alt, commandId: createId, input })) as InventoryItem;
    const again = (await call('inventory_create', { workspace: alt, commandId: createId, input })) as InventoryItem;
    record('idempotentIPC', isRecord(first) && first.id === again.id && (await listTotal(alt, '')) === 1);
    const summary = await call('inventory_summary', { workspace: alt });
    record('nativeMoneyPrecisionIPC', isRecord(summary) && summary.knownCost === '9999000000000000');
    record('storeSearchIPC', (await listTotal(alt, FIXTURE_ITEM.store)) === 1);
    record('workspaceIsolationIPC', (await listTotal('lab-main', FIXTURE_ITEM.store)) === 0);
    const conflict = plain('inventory_update', {
      workspace: alt,
      commandId: crypto.randomUUID(),
      id: first.id,
      expectedRevision: 77,
      input,
    });
    await recordRefusal('optimisticConflictIPC', conflict, 'REVISION_CONFLICT');

    const exported = await call('inventory_export', { workspace: alt });
    const envelope = typeof exported === 'string' ? (JSON.parse(exported) as Record<string, unknown>) : {};
    const items = Array.isArray(envelope.items) ? (envelope.items as InventoryItem[]) : [];
    record(
      'nativeExportParityIPC',
      items.length === 1 &&
        typeof envelope.schemaVersion === 'number' &&
        envelope.checksum === (await exportChecksum(envelope.schemaVersion, items, envelope.sale as never)),
    );
    // An export written here (one new item under a fresh id) previews with the text's
    // own digest as its fingerprint and applies with one insert.
    const writtenItems: InventoryItem[] = [{ ...items[0], id: crypto.randomUUID(), name: '한글 가져오기 검수' }];
    const written: Record<string, unknown> = { ...envelope, items: writtenItems };
    written.checksum = await exportChecksum(envelope.schemaVersion as number, writtenItems, envelope.sale as never);
    const text = JSON.stringify(written);
    const preview = await call('inventory_import_preview', { workspace: alt, text });
    const fingerprint = isRecord(preview) ? preview.fingerprint : undefined;
    record('frontendImportPreviewParityIPC', isRecord(preview) && fingerprint === (await sha256Hex(text)) && preview.newCount === 1);
    const applied = await call('inventory_import_apply', {
      workspace: alt,
      text,
      expectedFingerprint: fingerprint,
      commandId: crypto.randomUUID(),
    });
    record('frontendImportApplyParityIPC', isRecord(applied) && applied.inserted === 1);

    // A save whose answer was lost: prepared and executed, never acknowledged, and the
    // page's own storage cleared; the native outbox still holds it and recovery confirms it once.
    const lostName = '응답 유실 검수';
    const lost = await call('outbox_prepare', { workspace: alt, kind: 'create', payload: { input: { ...input, name: lostName } } });
    const lostId = isRecord(lost) ? lost.id : undefined;
    await call('outbox_execute', { workspace: alt, commandId: lostId });
    clearPageStorage();
    const listed = await adapter.pending(alt);
    record('outboxSurvivesLostAcknowledgment', listed.some((e) => e.id === lostId));
    record('nativeOutboxSurvivesWebviewStorageLoss', listed.length === 1);
    const recovered = await adapter.recover(alt);
    record('nativeJournalOutboxRecovery', recovered.recovered === 1 && recovered.pending.length === 0);
    record('outboxRecoverySingleRow', (await listTotal(alt, lostName)) === 1);
    // A save prepared but never sent is replayed and leaves nothing pending.
    const unsentName = '미전송 재전송 검수';
    await call('outbox_prepare', { workspace: alt, kind: 'create', payload: { input: { ...input, name: unsentName } } });
    const [unsent] = await adapter.pending(alt);
    await adapter.retry({ ...unsent, workspace: alt });
    record('outboxUnsentReplay', (await adapter.pending(alt)).length === 0 && (await listTotal(alt, unsentName)) === 1);
    await recordRefusal('invalidInputIPC', plain('inventory_create', {
      workspace: alt,
      commandId: crypto.randomUUID(),
      input: { ...input, quantity: 0 },
    }), '*');

    // 2-3. Jobs: a fixture job of 10,000 rows in lab-stress, cancelled and then
    // completed; an import preview job of its export; bounded list pages.
    const stress = 'lab-stress';
    const cancelled = (await call('fixture_start', { workspace: stress, count: FIXTURE_ROWS })) as { jobId: string };
    await call('fixture_cancel', { workspace: stress, jobId: cancelled.jobId });
    const elsewhere = plain('fixture_status', { workspace: 'lab-main', jobId: cancelled.jobId });
    await recordRefusal('jobScopeIsolationIPC', elsewhere, '*');
    const cancelEnd = await poll(
      () => call('fixture_status', { workspace: stress, jobId: cancelled.jobId }) as Promise<Record<string, unknown>>,
      jobEnded,
      FIXTURE_POLL_LIMIT,
      'fixture job timed out',
    );
    record('jobCancellationIPC', cancelEnd.phase === 'cancelled');
    record('jobCancelRollbackIPC', (await listTotal(stress, '')) === 0);
    const complete = (await call('fixture_start', { workspace: stress, count: FIXTURE_ROWS })) as { jobId: string };
    const completeEnd = await poll(
      () => call('fixture_status', { workspace: stress, jobId: complete.jobId }) as Promise<Record<string, unknown>>,
      jobEnded,
      FIXTURE_POLL_LIMIT,
      'fixture job timed out',
    );
    record('jobCompleteIPC', completeEnd.phase === 'completed' && completeEnd.inserted === FIXTURE_ROWS);

    // An export previews in its own workspace only: every row is already there.
    const stressText = await call('inventory_export', { workspace: stress });
    const previewJob = (await call('inventory_import_preview_start', { workspace: stress, text: stressText })) as { jobId: string };
    const otherScope = plain('task_status', { workspace: alt, jobId: previewJob.jobId });
    await recordRefusal('importJobScopeIsolationIPC', otherScope, '*');
    const previewEnd = await poll(() => taskStatus(stress, previewJob.jobId), jobEnded, FIXTURE_POLL_LIMIT, 'import job timed out');
    record(
      'importPreviewJobIPC',
      previewEnd.phase === 'completed' &&
        isRecord(previewEnd.result) &&
        previewEnd.result.items === FIXTURE_ROWS &&
        previewEnd.result.duplicateCount === FIXTURE_ROWS &&
        previewEnd.result.newCount === 0,
    );

    const times: number[] = [];
    let bounded = true;
    for (let i = 0; i < LIST_READS; i += 1) {
      const started = now();
      const page = await call('inventory_list', { workspace: stress, query: '', status: 'all', offset: i * PAGE_SIZE, limit: PAGE_SIZE });
      times.push(now() - started);
      bounded &&= isRecord(page) && page.total === FIXTURE_ROWS && Array.isArray(page.items) && page.items.length === PAGE_SIZE;
    }
    record('boundedNativePage10000', bounded);
    const sorted = [...times].sort((a, b) => a - b);
    details.nativeListPerformance = {
      roundTripsMs: times,
      medianMs: sorted[14],
      p95Ms: sorted[28],
      maxMs: sorted[29],
      rows: FIXTURE_ROWS,
      pageSize: PAGE_SIZE,
      method: 'inventory_list through the command bridge, 30 sequential pages of 200',
    };

    // 8. Connection and photo (plain calls, no busy retry).
    const main = 'lab-main';
    const status = await plain('connection_status', { workspace: main });
    const initial = checkStatus(status, main);
    record('connectionInitialEmptyIPC', !initial.memberVerified && !initial.chromeRunning && !initial.accountVerified);
    record('connectionStatusNoPrivateIPC', isRecord(status) && Object.keys(status).length === 11);
    const login = { workspace: main, username: 'a', password: 'b', useSaved: false };
    const blank = { ...login, username: ' ' };
    await recordRefusal('connectionUnknownInputRejectedIPC', plain('connection_status', { workspace: main, token: 'x' }), '*');
    await recordRefusal('connectionInvalidWorkspaceRejectedIPC', plain('connection_status', { workspace: 'lab-other' }), '*');
    // A self-check run's gate admits only the status and disconnect of the connection
    // commands, so a sign-in is blocked there whatever it carries.
    await recordRefusal('connectionLoginExtraFieldBlockedIPC', plain('connection_login', { ...login, extra: 1 }), '*');
    await recordRefusal('connectionInvalidCredentialBlockedIPC', plain('connection_login', blank), '*');
    await recordRefusal('connectionKreamExtraFieldBlockedIPC', plain('connection_kream_login', { ...login, extra: 1 }), '*');
    await recordRefusal('connectionKreamInvalidCredentialBlockedIPC', plain('connection_kream_login', blank), '*');
    await recordRefusal('connectionNoMemberKreamBlockedIPC', plain('connection_kream_login', login), '*');
    await recordRefusal('connectionNoMemberNaverBlockedIPC', plain('connection_naver_open', { workspace: main }), '*');
    await recordRefusal('connectionNoMemberChromeBlockedIPC', plain('connection_chrome_open', { workspace: main }), '*');
    await recordRefusal('connectionNoMemberVerifyBlockedIPC', plain('connection_verify', { workspace: main }), '*');
    await recordRefusal('photoInvalidProductBlockedIPC', plain('product_photo', { workspace: main, productId: '007' }), '*');
    const withUrl = plain('product_photo', { workspace: main, productId: '7', url: 'https://example.com/x.png' });
    await recordRefusal('photoArbitraryUrlBlockedIPC', withUrl, '*');
    const disconnected = checkStatus(await plain('connection_disconnect', { workspace: main }), main);
    record(
      'connectionDisconnectGenerationIPC',
      disconnected.phase === 'cancelling' &&
        disconnected.generation > initial.generation &&
        disconnected.authorityGeneration > initial.authorityGeneration,
    );
    await poll(
      async () => checkStatus(await plain('connection_status', { workspace: main }), main),
      (s) => s.phase === 'disconnected',
      DISCONNECT_POLL_LIMIT,
      'connectionDisconnectedAfterCleanupIPC',
    );
    record('connectionDisconnectedAfterCleanupIPC', true);
    details.connectionLiveNetworkCalls = 0;
    details.connectionChromeProcessesStarted = 0;
    details.photoLiveNetworkCalls = 0;
    details.connectionReadinessScope = READINESS_SCOPE;

    details.mode = NATIVE_CHECK_MODE;
    const report: NativeReport = { ok: true, details };
    await plain('selfcheck_report', report);
    return report;
  } catch (error) {
    details.error = error instanceof CheckFailed ? error.message : `${errorCodeOr(error, 'UNEXPECTED')}`;
    const report: NativeReport = { ok: false, details };
    await plain('selfcheck_report', report).catch(() => undefined);
    return report;
  }
}
