// Test double of the native ledger import side: the shell's injected bridge answering
// the ledger import commands from memory as the native side keeps them (pending apply
// requests, stored results by command id, running import jobs), and the dashboard reads
// from fixtures. A test can lose the reply of one command (the call takes effect but
// its answer never arrives), answer a command its own way, and finish running jobs.
import { HASH_A, HASH_B, HASH_C, holdingsReply, legacyDashboardReply, legacySale, legacyUnit, salesReply } from './salesFixtures';

type Handler = (payload: Record<string, unknown>) => unknown;

interface Scope {
  workspace: string;
  ownerHash: string;
  accountHash: string;
}

interface Request {
  scope: Scope;
  commandId: string;
  expectedRevision: number;
  expectedFingerprint: string;
}

interface Job {
  id: string;
  request: Request;
  step: number;
  cancel: boolean;
  phase: string;
  result: unknown;
  error: unknown;
}

export const FINGERPRINT = 'f'.repeat(64);
export const STAGES = ['reading', 'validating', 'applying', 'reconciling', 'committing'];

export interface FakeNativeLedger {
  calls: Array<{ name: string; payload: Record<string, unknown> }>;
  callsOf(name: string): Array<Record<string, unknown>>;
  pending: Request[];
  results: Map<string, unknown>;
  imported: Scope[];
  /** How many imports were applied to the ledger (a replayed one is not counted). */
  applied: number;
  /** The next call of `name` takes effect but its reply never arrives. */
  loseReplyOnce(name: string): void;
  /** Answers `name` with this handler instead (return or throw); undefined restores it. */
  override(name: string, handler: Handler | undefined): void;
  /** Runs every job to its end at once. */
  finishJobs(): void;
  remove(): void;
}

function sameScope(a: Scope, b: Scope): boolean {
  return a.workspace === b.workspace && a.ownerHash === b.ownerHash && a.accountHash === b.accountHash;
}

function applyResult(fingerprint: string, revision: number, replayed: boolean) {
  return {
    revision,
    fingerprint,
    dataDigest: 'd'.repeat(64),
    reconciliation: { sourceSummary: {}, targetSummary: {}, sourceDigest: 'e'.repeat(64), targetDigest: 'e'.repeat(64), differenceCount: 0 },
    replayed,
  };
}

export function installFakeNativeLedger(): FakeNativeLedger {
  const calls: FakeNativeLedger['calls'] = [];
  const pending: Request[] = [];
  const results = new Map<string, unknown>();
  const imported: Scope[] = [];
  const jobs = new Map<string, Job>();
  const lose = new Set<string>();
  const overrides = new Map<string, Handler>();
  let nextId = 1;
  let revision = 0;
  const fake = { applied: 0 } as FakeNativeLedger;

  function finish(job: Job): void {
    if (job.cancel) {
      job.phase = 'cancelled';
      job.error = { code: 'CANCELLED', message: '작업이 중단됐습니다.' };
      const at = pending.findIndex((p) => p.commandId === job.request.commandId);
      if (at >= 0) pending.splice(at, 1);
      return;
    }
    revision += 1;
    fake.applied += 1;
    const result = applyResult(job.request.expectedFingerprint, revision, false);
    results.set(job.request.commandId, result);
    if (!imported.some((s) => sameScope(s, job.request.scope))) imported.push(job.request.scope);
    job.phase = 'completed';
    job.result = result;
  }

  const handlers: Record<string, Handler> = {
    legacy_choose: () => ({ path: 'source-token-1', displayName: '재고 복사본' }),
    legacy_discover: () => [
      { ownerHash: HASH_A, accountHash: HASH_B, units: 3 },
      { ownerHash: HASH_C, accountHash: null, units: 1 },
    ],
    legacy_preview: (p) => ({
      scope: p.scope,
      fingerprint: FINGERPRINT,
      dataDigest: 'd'.repeat(64),
      canApply: true,
      blockers: [],
      unsupportedTables: [],
      summary: {
        tableCounts: { units: 3, sales: 2, observations: 4 },
        purchaseCost: { known: '567000', unknown: 1 },
        salePrice: { known: '500000', unknown: 0 },
        payout: { known: '450000', unknown: 0 },
        fee: { known: '50000', unknown: 0 },
        openReviewCount: 0,
        orphanCount: 0,
      },
    }),
    legacy_revision: () => revision,
    legacy_prepare: (p) => {
      const found = pending.find(
        (r) => sameScope(r.scope, p.scope as Scope) && r.expectedRevision === p.expectedRevision && r.expectedFingerprint === p.expectedFingerprint,
      );
      if (found) return found;
      const request: Request = {
        scope: p.scope as Scope,
        commandId: `0000000${nextId++}-0000-4000-8000-000000000000`,
        expectedRevision: p.expectedRevision as number,
        expectedFingerprint: p.expectedFingerprint as string,
      };
      pending.push(request);
      return request;
    },
    legacy_pending: (p) => pending.filter((r) => r.scope.workspace === p.workspace),
    legacy_scopes: (p) => imported.filter((s) => s.workspace === p.workspace),
    legacy_recover: (p) => {
      const request = p as unknown as Request;
      const at = pending.findIndex((r) => sameScope(r.scope, request.scope) && r.commandId === request.commandId);
      if (at < 0) return null;
      const stored = results.get(request.commandId);
      if (stored === undefined) return null;
      pending.splice(at, 1);
      return stored;
    },
    legacy_start: (p) => {
      const request = p.request as Request;
      const job: Job = { id: `job-${nextId++}`, request, step: 0, cancel: false, phase: 'running', result: null, error: null };
      const stored = results.get(request.commandId);
      if (stored !== undefined) {
        job.phase = 'completed';
        job.result = { ...(stored as object), replayed: true };
      }
      jobs.set(job.id, job);
      return { jobId: job.id };
    },
    task_status: (p) => {
      const job = jobs.get(p.jobId as string);
      if (!job) throw { code: 'NOT_FOUND', message: '작업을 찾을 수 없습니다.' };
      if (job.phase === 'running') {
        job.step += 1;
        if (job.step > STAGES.length) finish(job);
      }
      return {
        kind: 'legacy_import',
        phase: job.phase,
        stage: STAGES[Math.min(job.step, STAGES.length) - 1] ?? 'reading',
        completed: job.step,
        total: STAGES.length,
        result: job.phase === 'completed' ? job.result : null,
        error: job.error,
      };
    },
    legacy_cancel: (p) => {
      for (const job of jobs.values()) if (job.request.commandId === p.commandId && job.phase === 'running') job.cancel = true;
      return null;
    },
    legacy_inventory: (p) => ({ items: p.offset === 0 ? [legacyUnit()] : [], total: 1, revision }),
    legacy_sales: (p) => ({ items: p.offset === 0 ? [legacySale()] : [], total: 1, revision }),
    legacy_dashboard: (p) => legacyDashboardReply({ scope: p.scope }),
    sales_overview: () => salesReply(),
    kream_holdings: () => holdingsReply(),
    support_record: () => null,
  };

  const invoke = (name: string, args: { payload?: Record<string, unknown> }) => {
    const payload = args?.payload ?? {};
    calls.push({ name, payload });
    const handler = overrides.get(name) ?? handlers[name];
    let outcome: Promise<unknown>;
    try {
      if (!handler) throw { code: 'UNKNOWN_COMMAND', message: name };
      outcome = Promise.resolve(structuredClone(handler(payload)));
    } catch (error) {
      outcome = Promise.reject(error);
    }
    if (lose.delete(name)) return new Promise<unknown>(() => {});
    return outcome;
  };

  Object.defineProperty(window, '__NIVRA__', {
    value: Object.freeze({ native: true, invoke, listen: () => () => {} }),
    configurable: true,
  });

  return Object.assign(fake, {
    calls,
    callsOf: (name: string) => calls.filter((c) => c.name === name).map((c) => c.payload),
    pending,
    results,
    imported,
    loseReplyOnce: (name: string) => void lose.add(name),
    override: (name: string, handler: Handler | undefined) => {
      if (handler) overrides.set(name, handler);
      else overrides.delete(name);
    },
    finishJobs: () => {
      for (const job of jobs.values()) if (job.phase === 'running') finish(job);
    },
    remove: () => {
      delete (window as { __NIVRA__?: unknown }).__NIVRA__;
    },
  });
}
