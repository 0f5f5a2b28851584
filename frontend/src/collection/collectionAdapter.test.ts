import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { completeStatus, failedStatus, idleStatus, pausedStatus, readingStatus, RUN_ID, T, waitingStatus } from '../test/collectionFixtures';
import { checkCollectionStatus, createCollectionAdapter, idleCollectionStatus } from './collectionAdapter';

const W = 'lab-main';
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const without = (value: object, ...names: string[]) =>
  Object.fromEntries(Object.entries(value).filter(([name]) => !names.includes(name)));

describe('collection status check', () => {
  it.each([
    ['the idle status', idleStatus()],
    ['the idle status with the history hold', idleStatus({ historyHold: true })],
    ['a reading run', readingStatus()],
    ['a complete run', completeStatus({ unresolvedRows: 3, reloginCount: 2, reloginAt: T })],
    ['a complete run being re-checked', completeStatus({ refreshing: true, nextCheckAt: null })],
    ['a run paused at its budget', pausedStatus()],
    ['a run waiting for the marketplace', waitingStatus()],
    ['a run that failed with a known code', failedStatus('COLLECTION_NETWORK', { sameDetailFailures: 255 })],
    ['counts at their bounds', readingStatus({ pagesStored: 900, normalizedRows: 45_000, pendingDetails: 50, heldRows: 50, targetsUsed: 64, listGets: 16, detailGets: 48, reportedTotal: 10_000, restarts: 100_000 })],
  ])('accepts %s unchanged', (_label, status) => {
    expect(checkCollectionStatus(structuredClone(status), W)).toEqual(status);
  });

  it('takes the defaults of the twelve members that may be missing', () => {
    const optional = ['unresolvedRows', 'sameDetailFailures', 'restarts', 'leftOut', 'historyFollowUp', 'lastCheckedAt', 'nextCheckAt', 'dataChangedAt', 'refreshing', 'refreshErrorCode', 'reloginCount', 'reloginAt'];
    expect(checkCollectionStatus(without(readingStatus(), ...optional), W)).toEqual(readingStatus());
  });

  const refused: Array<[string, unknown]> = [
    ['a 37th member', { ...readingStatus(), extra: 1 }],
    ['a missing required member', without(readingStatus(), 'heldRows')],
    ['an array', Object.values(readingStatus())],
    ['null', null],
    ['a class instance', Object.assign(Object.create({ inherited: 1 }), readingStatus())],
    ['another workspace', readingStatus({ workspace: 'lab-alt' })],
    ['an unknown phase', { ...readingStatus(), phase: 'reading' }],
    ['an unknown category', { ...readingStatus(), category: 'selling_all' }],
    ['an upper-case run id', readingStatus({ id: RUN_ID.toUpperCase() })],
    ['a fractional generation', readingStatus({ generation: 1.5 })],
    ['an unsafe generation', readingStatus({ generation: 2 ** 53 })],
    ['a total basis other than unknown', { ...readingStatus(), totalBasis: 'reported' }],
    ['901 pages', readingStatus({ pagesStored: 901 })],
    ['51 pending details', readingStatus({ pendingDetails: 51 })],
    ['a reported total over 10,000', readingStatus({ reportedTotal: 10_001 })],
    ['256 same-detail failures', readingStatus({ sameDetailFailures: 256 })],
    ['targetsUsed not listGets + detailGets', readingStatus({ targetsUsed: 7 })],
    ['a count as text', { ...readingStatus(), pagesStored: '4' }],
    ['a time of zero', readingStatus({ dataChangedAt: 0 })],
    ['an unknown error code', { ...readingStatus(), errorCode: 'COLLECTION_SOMETHING_NEW' }],
    ['an unknown refresh error code', { ...completeStatus(), refreshErrorCode: 'toString' }],
    ['complete with a pending detail', completeStatus({ pendingDetails: 1 })],
    ['complete with an error code', completeStatus({ errorCode: 'COLLECTION_NETWORK' })],
    ['complete without the closed cursor', completeStatus({ cursorClosed: false })],
    ['complete with a partial coverage', completeStatus({ coverageMode: 'partial' })],
    ['complete without activeReady', completeStatus({ activeReady: false })],
    ['activeReady while reading', readingStatus({ activeReady: true })],
    ['applied while reading', readingStatus({ applied: true })],
    ['verified coverage while reading', readingStatus({ coverageMode: 'verifiedTraversal' })],
    ['refreshing with a next check', completeStatus({ refreshing: true })],
    ['relogins without a time', completeStatus({ reloginCount: 1 })],
    ['a relogin time without relogins', completeStatus({ reloginAt: T })],
    ['canResume while reading', readingStatus({ canResume: true, idleExpiresAt: T })],
    ['canResume without an end of the pause', pausedStatus({ idleExpiresAt: null })],
    ['idle with a run id', idleStatus({ id: RUN_ID })],
    ['idle with a page', idleStatus({ pagesStored: 1 })],
    ['idle with a check time', idleStatus({ lastCheckedAt: T })],
    ['idle as a follow-up', idleStatus({ historyFollowUp: true })],
    ['a run without an id', readingStatus({ id: null })],
    ['a run of generation 0', readingStatus({ generation: 0 })],
    ['a getter member', Object.defineProperty({ ...readingStatus() }, 'phase', { get: () => 'readingList', enumerable: true })],
  ];
  it.each(refused)('refuses %s', (_label, reply) => {
    expect(() => checkCollectionStatus(reply, W)).toThrow(expect.objectContaining({ code: 'COLLECTION_INVALID_RESPONSE' }));
  });
});

describe('collection adapter', () => {
  let shell: FakeShell;
  const reports = () => shell.callsOf('support_record').map((call) => (call.args as { payload: unknown }).payload);

  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it('sends each command with its payload and returns the checked status', async () => {
    const adapter = createCollectionAdapter(W);
    const replies = [adapter.status(), adapter.start(false), adapter.start(true), adapter.resume(RUN_ID), adapter.cancel(RUN_ID)];
    expect(shell.calls.map((call) => [call.name, call.args])).toEqual([
      ['collection_status', { payload: { workspace: W } }],
      ['collection_start', { payload: { workspace: W } }],
      ['collection_start', { payload: { workspace: W, manual: true } }],
      ['collection_resume', { payload: { workspace: W, id: RUN_ID } }],
      ['collection_cancel', { payload: { workspace: W, id: RUN_ID } }],
    ]);
    for (const call of shell.calls) call.resolve(readingStatus());
    for (const reply of replies) await expect(reply).resolves.toEqual(readingStatus());
  });

  it('refuses a run id that is no lowercase UUID before any call', async () => {
    const adapter = createCollectionAdapter(W);
    for (const id of [RUN_ID.toUpperCase(), `{${RUN_ID}}`, RUN_ID.replaceAll('-', ''), '']) {
      await expect(adapter.cancel(id)).rejects.toEqual({ code: 'COLLECTION_INVALID_REQUEST' });
    }
    expect(shell.calls.filter((call) => call.name !== 'support_record')).toEqual([]);
  });

  it.each([
    ['a known native code', { code: 'WORK_BUSY' }, 'WORK_BUSY'],
    ['a code the table lacks', { code: 'INVALID_WORKSPACE' }, 'COLLECTION_INTERNAL'],
    ['a rejection without a code', new Error('gone'), 'COLLECTION_INTERNAL'],
  ])('turns %s into its collection code and reports it unless reading the status', async (_label, error, code) => {
    const adapter = createCollectionAdapter(W);
    const start = adapter.start(false);
    const status = adapter.status();
    shell.calls[0].reject(error);
    shell.calls[1].reject(error);
    await expect(start).rejects.toEqual({ code });
    await expect(status).rejects.toEqual({ code });
    await flush();
    expect(reports()).toEqual([{ category: 'market', code }]);
  });

  it('reports a broken start reply as COLLECTION_INVALID_RESPONSE', async () => {
    const adapter = createCollectionAdapter(W);
    const start = adapter.start(true);
    shell.calls[0].resolve(completeStatus({ pendingDetails: 1 }));
    await expect(start).rejects.toEqual({ code: 'COLLECTION_INVALID_RESPONSE' });
    await flush();
    expect(reports()).toEqual([{ category: 'market', code: 'COLLECTION_INVALID_RESPONSE' }]);
  });

  it('outside the desktop shell reads the idle status and refuses the rest', async () => {
    shell.remove();
    const adapter = createCollectionAdapter(W);
    expect(adapter.available).toBe(false);
    await expect(adapter.status()).resolves.toEqual(idleCollectionStatus(W));
    await expect(adapter.start(true)).rejects.toEqual({ code: 'COLLECTION_UNAVAILABLE' });
    await expect(adapter.resume(RUN_ID)).rejects.toEqual({ code: 'COLLECTION_UNAVAILABLE' });
  });
});
