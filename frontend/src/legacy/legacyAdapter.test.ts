import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNativeLedger, FINGERPRINT, type FakeNativeLedger } from '../test/fakeNativeLedger';
import { ledgerScope } from '../test/salesFixtures';
import { createLegacyAdapter, POLL_INTERVAL_MS, type ApplyRequest, type JobProgress } from './legacyAdapter';

let fake: FakeNativeLedger;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeNativeLedger();
});
afterEach(() => {
  fake.remove();
  vi.useRealTimers();
});

const scope = ledgerScope();

async function prepared(adapter = createLegacyAdapter('lab-main')): Promise<ApplyRequest> {
  return adapter.prepareImport(scope, 0, FINGERPRINT);
}

// Runs an apply to its end, letting the 120 ms polls pass on the fake clock.
async function settle<T>(promise: Promise<T>): Promise<T> {
  let outcome: { ok: true; value: T } | { ok: false; error: unknown } | undefined;
  void promise.then(
    (value) => (outcome = { ok: true, value }),
    (error: unknown) => (outcome = { ok: false, error }),
  );
  for (let i = 0; i < 100 && !outcome; i += 1) await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
  if (!outcome) throw new Error('the apply did not settle');
  if (outcome.ok) return outcome.value;
  throw outcome.error;
}

describe('ledger import apply', () => {
  it('runs the job through its stages, polling every 120 ms, and confirms the stored result', async () => {
    const adapter = createLegacyAdapter('lab-main');
    const request = await prepared(adapter);
    const seen: JobProgress[] = [];
    const result = await settle(adapter.applySource('source-token-1', request, (p) => seen.push(p)));
    expect(result).toMatchObject({ fingerprint: FINGERPRINT, replayed: false, reconciliation: { differenceCount: 0 } });
    expect(seen.map((p) => p.stage)).toEqual(['reading', 'validating', 'applying', 'reconciling', 'committing', 'committing']);
    expect(fake.calls.map((c) => c.name).filter((n) => n !== 'task_status')).toEqual(['legacy_prepare', 'legacy_recover', 'legacy_start', 'legacy_recover']);
    expect(fake.pending).toEqual([]);
    expect(fake.applied).toBe(1);
  });

  it('after a lost start reply, asks for the stored result first and never starts a second job', async () => {
    const adapter = createLegacyAdapter('lab-main');
    const request = await prepared(adapter);
    fake.loseReplyOnce('legacy_start');
    void adapter.applySource('source-token-1', request, () => {});
    await vi.advanceTimersByTimeAsync(0);
    fake.finishJobs();

    const again = await settle(adapter.applySource('source-token-1', request, () => {}));
    expect(again.replayed).toBe(true);
    expect(fake.callsOf('legacy_start')).toHaveLength(1);
    expect(fake.applied).toBe(1);
    expect(fake.pending).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['another fingerprint', { fingerprint: 'e'.repeat(64) }, 'RECONCILIATION_FAILED'],
    ['a difference count of 1', { reconciliation: { differenceCount: 1 } }, 'RECONCILIATION_FAILED'],
    ['no result at all', { result: null }, 'RECONCILIATION_FAILED'],
    ['another kind of job', { kind: 'inventory_import' }, 'JOB_MISMATCH'],
    ['a failed phase without an error', { phase: 'failed', error: null }, 'IMPORT_FAILED'],
    ['a cancelled phase with its error', { phase: 'cancelled', error: { code: 'CANCELLED', message: '작업이 중단됐습니다.' } }, 'CANCELLED'],
  ])('fails on a job that ends with %s and keeps the request pending', async (_label, change, code) => {
    const adapter = createLegacyAdapter('lab-main');
    const request = await prepared(adapter);
    fake.override('task_status', () => {
      const { result, ...rest } = change;
      const base = { kind: 'legacy_import', phase: 'completed', stage: 'committing', completed: 5, total: 5, error: null };
      const good = { fingerprint: FINGERPRINT, revision: 1, replayed: false, dataDigest: 'd'.repeat(64), reconciliation: { differenceCount: 0 } };
      return { ...base, ...rest, result: 'result' in change ? result : { ...good, ...rest } };
    });
    await expect(settle(adapter.applySource('source-token-1', request, () => {}))).rejects.toMatchObject({ code });
    expect(fake.pending.map((p) => p.commandId)).toEqual([request.commandId]);
  });

  it('fails OUTBOX_UNCONFIRMED when the completed result is not stored for the command', async () => {
    const adapter = createLegacyAdapter('lab-main');
    const request = await prepared(adapter);
    fake.override('legacy_recover', () => null);
    await expect(settle(adapter.applySource('source-token-1', request, () => {}))).rejects.toMatchObject({ code: 'OUTBOX_UNCONFIRMED' });
  });

  it('stops polling once the caller no longer wants the outcome', async () => {
    const adapter = createLegacyAdapter('lab-main');
    const request = await prepared(adapter);
    let want = true;
    const run = settle(adapter.applySource('source-token-1', request, () => (want = false), () => want));
    await expect(run).rejects.toMatchObject({ code: 'APPLY_DISCARDED' });
    expect(fake.callsOf('task_status')).toHaveLength(1);
  });

  it('outside the shell refuses every call with the ledger text, and lists nothing', async () => {
    fake.remove();
    const adapter = createLegacyAdapter('lab-main');
    await expect(adapter.chooseSource()).rejects.toEqual({ code: 'NATIVE_REQUIRED', message: '기존 원장 이전은 앱 실행본에서 사용할 수 있습니다.' });
    await expect(adapter.dashboard(scope)).rejects.toMatchObject({ code: 'NATIVE_REQUIRED' });
    await expect(adapter.pendingImports()).resolves.toEqual([]);
    await expect(adapter.importedScopes()).resolves.toEqual([]);
  });

  it('refuses a preview it could not show', async () => {
    const adapter = createLegacyAdapter('lab-main');
    await expect(adapter.previewSource('source-token-1', scope)).resolves.toMatchObject({ canApply: true, summary: { tableCounts: { units: 3 } } });
    fake.override('legacy_preview', () => ({ scope, fingerprint: FINGERPRINT, canApply: true, blockers: [], unsupportedTables: [] }));
    await expect(adapter.previewSource('source-token-1', scope)).rejects.toMatchObject({ code: 'LEGACY_INVALID_RESPONSE' });
  });

  it('reports a failed view read under "legacy" and refuses a malformed page', async () => {
    const adapter = createLegacyAdapter('lab-main');
    fake.override('legacy_sales', () => {
      throw { code: 'STORAGE_ERROR', message: '이전 자료를 읽거나 저장하지 못했습니다. 선택한 복사본을 확인해 주세요.' };
    });
    await expect(adapter.sales(scope, 0, 25)).rejects.toMatchObject({ code: 'STORAGE_ERROR' });
    expect(fake.callsOf('support_record')).toEqual([{ category: 'legacy', code: 'STORAGE_ERROR' }]);
    fake.override('legacy_inventory', () => ({ items: [], total: 0 }));
    await expect(adapter.inventory(scope, 0, 25)).rejects.toMatchObject({ code: 'LEGACY_INVALID_RESPONSE' });
  });
});
