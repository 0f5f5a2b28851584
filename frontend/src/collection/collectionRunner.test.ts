import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import {
  completeStatus,
  failedStatus,
  idleStatus,
  OTHER_RUN_ID,
  pausedStatus,
  readingStatus,
  RUN_ID,
  T,
  waitingStatus,
} from '../test/collectionFixtures';
import type { CollectionAdapter, CollectionStatus } from './collectionAdapter';
import { COLLECTION_MESSAGES } from './collectionMessages';
import { COLLECTION_SETTLED_EVENT, createCollectionRunner, type CollectionRunner, type RunnerMode } from './collectionRunner';

interface AdapterCall {
  op: 'status' | 'start' | 'resume' | 'cancel';
  arg: unknown;
  resolve(status: CollectionStatus): void;
  reject(error: unknown): void;
}

function fakeAdapter(workspace = 'lab-main') {
  const calls: AdapterCall[] = [];
  const call = (op: AdapterCall['op']) => (arg?: unknown) =>
    new Promise<CollectionStatus>((resolve, reject) => calls.push({ op, arg, resolve, reject }));
  const adapter: CollectionAdapter = {
    workspace,
    available: true,
    status: call('status'),
    start: call('start'),
    resume: call('resume'),
    cancel: call('cancel'),
  };
  return { adapter, calls, last: () => calls[calls.length - 1] };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

let shell: FakeShell;
let runners: CollectionRunner[];
const reports = () =>
  shell.callsOf('support_record').map((call) => (call.args as { payload: { code: string } }).payload.code);

function startRunner(adapter: CollectionAdapter, authorityGeneration = 2): CollectionRunner {
  const runner = createCollectionRunner();
  runners.push(runner);
  runner.updateScope({ workspace: adapter.workspace, adapter, authorityGeneration, authorized: true });
  runner.start();
  return runner;
}

/** A runner whose first status read was answered with `status`. */
async function runnerAfter(status: CollectionStatus) {
  const fake = fakeAdapter();
  const runner = startRunner(fake.adapter);
  expect(fake.calls.map((c) => c.op)).toEqual(['status']);
  fake.calls[0].resolve(status);
  await flush();
  return { runner, ...fake };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T * 1000 + 5_000);
  shell = installFakeShell();
  runners = [];
});

afterEach(() => {
  for (const runner of runners) runner.stop();
  shell.remove();
  vi.useRealTimers();
});

describe('collection runner decisions on its first status read', () => {
  type Expect = { mode: RunnerMode; next: AdapterCall['op'] | null; after?: number; resumedAfterBreak?: boolean; error?: string | null };
  const rows: Array<[string, CollectionStatus, Expect]> = [
    ['none ran yet: start', idleStatus(), { mode: 'idle', next: 'start', after: 0 }],
    ['a cancelled run: start', readingStatus({ phase: 'cancelled', errorCode: 'COLLECTION_CANCELLED' }), { mode: 'idle', next: 'start', after: 0 }],
    ...(['COLLECTION_CONNECTION_REQUIRED', 'COLLECTION_KREAM_LOGIN_EXPIRED', 'COLLECTION_KREAM_AUTH_REQUIRED', 'COLLECTION_KREAM_RELOGIN_STOPPED', 'COLLECTION_KREAM_BROWSER_CLOSED'].map(
      (code): [string, CollectionStatus, Expect] => [
        `broke off with ${code}: start again`,
        failedStatus(code),
        { mode: 'reading', next: 'start', after: 0, resumedAfterBreak: true, error: null },
      ],
    )),
    [
      'complete with a login refresh failure: start again',
      completeStatus({ refreshErrorCode: 'COLLECTION_KREAM_LOGIN_EXPIRED' }),
      { mode: 'complete', next: 'start', after: 0, resumedAfterBreak: true },
    ],
    ['paused at its budget: resume after 5 s', pausedStatus(), { mode: 'paused', next: 'resume', after: 5_000 }],
    ['reading: poll after 1.5 s', readingStatus(), { mode: 'reading', next: 'status', after: 1_500 }],
    ['cancelling: poll after 1.5 s', readingStatus({ phase: 'cancelling' }), { mode: 'reading', next: 'status', after: 1_500 }],
    ['waiting for the marketplace: poll after 3 s', waitingStatus(), { mode: 'waiting', next: 'status', after: 3_000 }],
    ['complete: re-read after 20 s', completeStatus(), { mode: 'complete', next: 'status', after: 20_000 }],
    [
      'a failed background re-check: counts as complete, re-read after 20 s',
      failedStatus('COLLECTION_NETWORK', { lastCheckedAt: T }),
      { mode: 'complete', next: 'status', after: 20_000, error: null },
    ],
    ['failed for another reason: no start', failedStatus('COLLECTION_NETWORK'), { mode: 'error', next: null, error: COLLECTION_MESSAGES.COLLECTION_NETWORK }],
    [
      'complete with another refresh failure: no start, re-read after 20 s',
      completeStatus({ refreshErrorCode: 'COLLECTION_NETWORK' }),
      { mode: 'complete', next: 'status', after: 20_000 },
    ],
    ['needs a check: no start', readingStatus({ phase: 'needsCheck' }), { mode: 'error', next: null, error: COLLECTION_MESSAGES.COLLECTION_NEEDS_CHECK }],
    ['paused without resume: no start', pausedStatus({ canResume: false }), { mode: 'error', next: null, error: COLLECTION_MESSAGES.COLLECTION_NEEDS_CHECK }],
    ['waiting with no end: no start', waitingStatus({ idleExpiresAt: null }), { mode: 'error', next: null }],
  ];

  it.each(rows)('%s', async (_label, status, expected) => {
    const { runner, calls } = await runnerAfter(status);
    const snapshot = runner.getSnapshot();
    expect(snapshot.mode).toBe(expected.mode);
    expect(snapshot.statusObserved).toBe(true);
    expect(snapshot.resumedAfterBreak).toBe(expected.resumedAfterBreak ?? false);
    if (expected.error !== undefined) expect(snapshot.error).toBe(expected.error);
    if (expected.next === null) {
      await vi.advanceTimersByTimeAsync(60_000);
      expect(calls).toHaveLength(1);
      return;
    }
    if (expected.after! > 0) {
      await vi.advanceTimersByTimeAsync(expected.after! - 1);
      expect(calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(calls.map((c) => c.op)).toEqual(['status', expected.next]);
    if (expected.next === 'start') expect(calls[1].arg).toBe(false);
    if (expected.next === 'resume') expect(calls[1].arg).toBe(RUN_ID);
  });

  it('reports an error status once per application, a background re-check once per run and code', async () => {
    const first = await runnerAfter(failedStatus('COLLECTION_NETWORK'));
    await flush();
    expect(reports()).toEqual(['COLLECTION_NETWORK']);

    const recheck = await runnerAfter(failedStatus('COLLECTION_INVALID_PAGE', { lastCheckedAt: T }));
    await vi.advanceTimersByTimeAsync(20_000);
    recheck.last().resolve(failedStatus('COLLECTION_INVALID_PAGE', { lastCheckedAt: T }));
    await flush();
    expect(recheck.runner.getSnapshot().mode).toBe('complete');
    expect(reports()).toEqual(['COLLECTION_NETWORK', 'COLLECTION_INVALID_PAGE']);
    expect(first.calls).toHaveLength(1);
  });
});

describe('collection runner while a run goes on', () => {
  it('follows a started run to completion: settles once, raises the completion signal and re-reads', async () => {
    const settled = vi.fn();
    window.addEventListener(COLLECTION_SETTLED_EVENT, settled);
    const { runner, calls, last } = await runnerAfter(idleStatus());
    last().resolve(readingStatus({ phase: 'verifying', pagesStored: 0, category: null, targetsUsed: 0, listGets: 0, detailGets: 0 }));
    await vi.advanceTimersByTimeAsync(1_500);
    last().resolve(waitingStatus());
    await vi.advanceTimersByTimeAsync(3_000);
    expect(runner.getSnapshot().waitUntil).toBe(T + 60);
    expect(settled).not.toHaveBeenCalled();
    last().resolve(readingStatus({ pagesStored: 9 }));
    await vi.advanceTimersByTimeAsync(1_500);
    expect(runner.getSignal()).toEqual({ refreshCount: 0, firstSyncDone: false });
    last().resolve(completeStatus());
    await flush();

    expect(settled).toHaveBeenCalledTimes(1);
    expect(runner.getSnapshot().completedAt).toBe(Date.now());
    expect(runner.getSignal()).toEqual({ refreshCount: 1, firstSyncDone: true });
    const completedAt = runner.getSnapshot().completedAt;

    // The same completed run read again changes nothing; changed data raise the signal again.
    await vi.advanceTimersByTimeAsync(20_000);
    last().resolve(completeStatus());
    await flush();
    expect(runner.getSignal().refreshCount).toBe(1);
    expect(runner.getSnapshot().completedAt).toBe(completedAt);
    await vi.advanceTimersByTimeAsync(20_000);
    last().resolve(completeStatus({ dataChangedAt: T + 900 }));
    await flush();
    expect(runner.getSignal().refreshCount).toBe(2);
    expect(calls.map((c) => c.op)).toEqual(['status', 'start', 'status', 'status', 'status', 'status', 'status']);
    window.removeEventListener(COLLECTION_SETTLED_EVENT, settled);
  });

  it('keeps the first sync open while the history hold is set', async () => {
    const { runner } = await runnerAfter(pausedStatus({ historyHold: true }));
    expect(runner.getSignal().firstSyncDone).toBe(false);
  });

  it.each([
    ['a resume reply naming another run', pausedStatus(), 5_000, readingStatus({ id: OTHER_RUN_ID, generation: 4 })],
    ['a poll reply of an older generation', readingStatus(), 1_500, readingStatus({ generation: 2 })],
    ['a poll reply naming another run', readingStatus(), 1_500, readingStatus({ id: OTHER_RUN_ID, generation: 4 })],
  ])('treats %s as COLLECTION_STALE', async (_label, first, wait, reply) => {
    const { runner, calls, last } = await runnerAfter(first);
    await vi.advanceTimersByTimeAsync(wait);
    last().resolve(reply);
    await flush();
    expect(runner.getSnapshot()).toMatchObject({ mode: 'error', error: COLLECTION_MESSAGES.COLLECTION_STALE });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(2);
  });

  it('takes a newer run found by a re-read after completion', async () => {
    const { runner, last } = await runnerAfter(completeStatus());
    await vi.advanceTimersByTimeAsync(20_000);
    last().resolve(readingStatus({ id: OTHER_RUN_ID, generation: 4, historyFollowUp: true }));
    await flush();
    expect(runner.getSnapshot()).toMatchObject({ mode: 'reading', error: null });
    expect(runner.getSnapshot().status.id).toBe(OTHER_RUN_ID);
  });

  it('shows a failed request in mode error and stops its timers until 다시 시도', async () => {
    const { runner, calls, last } = await runnerAfter(readingStatus());
    await vi.advanceTimersByTimeAsync(1_500);
    last().reject({ code: 'WORK_BUSY' });
    await flush();
    expect(runner.getSnapshot()).toMatchObject({ mode: 'error', error: COLLECTION_MESSAGES.WORK_BUSY, requesting: false });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(2);

    runner.retry();
    expect(last()).toMatchObject({ op: 'start', arg: true });
    last().resolve(readingStatus({ generation: 4, id: OTHER_RUN_ID }));
    await flush();
    expect(runner.getSnapshot()).toMatchObject({ mode: 'reading', error: null });
  });

  it('resumes only a run paused with canResume, cancels only a run with an id, and sends one request at a time', async () => {
    const idle = await runnerAfter(readingStatus({ phase: 'cancelled', errorCode: 'COLLECTION_CANCELLED' }));
    idle.runner.resume();
    idle.runner.cancel();
    expect(idle.calls.map((c) => c.op)).toEqual(['status', 'start']);
    idle.runner.stop();

    const reading = await runnerAfter(readingStatus());
    reading.runner.resume();
    reading.runner.cancel();
    reading.runner.cancel();
    reading.runner.retry();
    expect(reading.calls.map((c) => [c.op, c.arg])).toEqual([['status', undefined], ['cancel', RUN_ID]]);
    reading.last().resolve(readingStatus({ phase: 'cancelling' }));
    await flush();
    expect(reading.runner.getSnapshot().mode).toBe('reading');
  });

  it('drops a late reply after the scope changed and reads the status of the new scope', async () => {
    const fake = fakeAdapter();
    const runner = startRunner(fake.adapter);
    runner.updateScope({ workspace: 'lab-main', adapter: fake.adapter, authorityGeneration: 3, authorized: true });
    fake.calls[0].resolve(failedStatus('COLLECTION_NETWORK'));
    await flush();
    // The second read waits for the first (same workspace), then goes out.
    await vi.advanceTimersByTimeAsync(500);
    expect(fake.calls.map((c) => c.op)).toEqual(['status', 'status']);
    expect(runner.getSnapshot()).toMatchObject({ mode: 'idle', statusObserved: false, error: null });

    runner.updateScope({ workspace: 'lab-main', adapter: fake.adapter, authorityGeneration: 3, authorized: false });
    fake.calls[1].resolve(readingStatus());
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.calls).toHaveLength(2);
    expect(runner.getSnapshot().statusObserved).toBe(false);
  });

  it('serialises the requests of two runners of one workspace', async () => {
    const a = fakeAdapter();
    const b = fakeAdapter();
    startRunner(a.adapter);
    startRunner(b.adapter);
    expect(b.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(b.calls).toHaveLength(0);
    a.calls[0].resolve(readingStatus());
    await vi.advanceTimersByTimeAsync(500);
    expect(b.calls.map((c) => c.op)).toEqual(['status']);
    expect(runners[0].getSnapshot().mode).toBe('reading');
  });

  it('starts one new run 8 s after a complete status when the first sync stalls', async () => {
    const { runner, calls, last } = await runnerAfter(completeStatus());
    runner.setConnectionStalled(true);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(last()).toMatchObject({ op: 'start', arg: false });
    last().resolve(completeStatus({ id: OTHER_RUN_ID, generation: 4 }));
    await flush();
    runner.setConnectionStalled(true);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(calls.map((c) => c.op)).toEqual(['status', 'start']);
  });
});
