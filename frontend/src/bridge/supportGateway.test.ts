import { afterEach, describe, expect, it, vi } from 'vitest';
import catalogue from '../support-codes.json';
import { installFakeShell } from '../test/fakeShell';

// Fresh module state (counters, preview list, listener guard) for every test.
async function loadGateway() {
  vi.resetModules();
  return import('./supportGateway');
}

const codes = Object.entries(catalogue.codes as Record<string, string>);
const restore = (code: unknown, extra: Record<string, unknown> = {}) => ({
  version: 1,
  code,
  queryOriginalCommand: false,
  ...extra,
});

afterEach(() => delete (window as { __NIVRA__?: unknown }).__NIVRA__);

describe('reportCodeFor against support-codes.json', () => {
  it('keeps every catalogue code except the group "mapped", which sent directly is unmapped', async () => {
    const { reportCodeFor } = await loadGateway();
    for (const [code, group] of codes) {
      expect([code, reportCodeFor({ code })]).toEqual([code, group === 'mapped' ? 'UNEXPECTED_UNMAPPED' : code]);
    }
  });

  it('maps each of the nineteen restore failure values to its LEDGER_RESTORE_ code', async () => {
    const { reportCodeFor, restoreDiagnosticCodes } = await loadGateway();
    const mapped = codes.filter(([, group]) => group === 'mapped').map(([code]) => code);
    expect(mapped).toHaveLength(19);
    expect([...restoreDiagnosticCodes.values()].sort()).toEqual([...mapped].sort());
    for (const code of mapped) {
      const lower = code.slice('LEDGER_RESTORE_'.length).toLowerCase();
      expect(reportCodeFor(restore(lower, { queryOriginalCommand: true }))).toBe(code);
    }
    expect(restoreDiagnosticCodes.get('work_busy')).toBe('LEDGER_RESTORE_WORK_BUSY');
  });

  class RestoreLike {
    version = 1;
    code = 'not_found';
    queryOriginalCommand = false;
  }
  const getterCode = { version: 1, queryOriginalCommand: false, get code() { return 'not_found'; } };
  const throwingCode = { get code(): string { throw new Error('no'); } };

  it.each<[string, unknown, string]>([
    ['a restore code sent as a raw code', { code: 'LEDGER_RESTORE_NOT_FOUND' }, 'UNEXPECTED_UNMAPPED'],
    ['the restore value "not_found"', restore('not_found'), 'LEDGER_RESTORE_NOT_FOUND'],
    ['a restore value with an extra member', restore('not_found', { message: 'x' }), 'UNEXPECTED_FAILURE'],
    ['a restore value of version 2', restore('not_found', { version: 2 }), 'UNEXPECTED_FAILURE'],
    ['a restore value with a text flag', restore('not_found', { queryOriginalCommand: 'no' }), 'UNEXPECTED_FAILURE'],
    ['a restore value with an unknown code', restore('gone'), 'UNEXPECTED_FAILURE'],
    ['a class instance shaped like a restore value', new RestoreLike(), 'UNEXPECTED_FAILURE'],
    ['a restore value whose code is a getter', getterCode, 'UNEXPECTED_FAILURE'],
    ['a two-letter code', { code: 'AB' }, 'UNEXPECTED_FAILURE'],
    ['a lower-case code', { code: 'work_busy' }, 'UNEXPECTED_FAILURE'],
    ['a code of 65 characters', { code: 'A'.repeat(65) }, 'UNEXPECTED_FAILURE'],
    ['a well-formed code outside the catalogue', { code: 'SALES_INVALID_RESPONSE' }, 'UNEXPECTED_UNMAPPED'],
    ['an inherited catalogue code', Object.create({ code: 'WORK_BUSY' }), 'WORK_BUSY'],
    ['a numeric code', { code: 404 }, 'UNEXPECTED_FAILURE'],
    ['a code that throws when read', throwingCode, 'UNEXPECTED_FAILURE'],
    ['a bare string', 'WORK_BUSY', 'UNEXPECTED_FAILURE'],
    ['null', null, 'UNEXPECTED_FAILURE'],
    ['an Error', new Error('boom'), 'UNEXPECTED_FAILURE'],
  ])('%s', async (_name, error, expected) => {
    const { reportCodeFor } = await loadGateway();
    expect(reportCodeFor(error)).toBe(expected);
  });
});

describe('reportFailure inside the shell', () => {
  it('sends only the category and code, at most 16 at once, and counts what it drops', async () => {
    const shell = installFakeShell();
    const gateway = await loadGateway();
    for (let i = 0; i < 17; i += 1) {
      gateway.reportFailure('market', { code: 'WORK_BUSY', message: '판매 목록 비밀 메시지', command: 'x' });
    }
    const sent = shell.callsOf('support_record');
    expect(sent).toHaveLength(16);
    expect(sent[0].args).toEqual({ payload: { category: 'market', code: 'WORK_BUSY' } });
    expect(gateway.supportReportsInFlight()).toBe(16);
    expect(gateway.droppedSupportReports()).toBe(1);

    sent[0].resolve(null);
    sent[1].reject({ code: 'WORK_BUSY', message: '다른 지원 작업이 진행 중입니다. 잠시 뒤 다시 시도해 주세요.' });
    await Promise.resolve();
    await Promise.resolve();
    expect(gateway.supportReportsInFlight()).toBe(14);
    expect(gateway.droppedSupportReports()).toBe(2);

    gateway.reportFailure('hometax', { code: 'NOT_FOUND' });
    expect(shell.callsOf('support_record')).toHaveLength(17);
    expect(gateway.previewSupportReports()).toEqual([]);
  });
});

describe('reportFailure outside the shell', () => {
  it('keeps the newest 1,000 reports in the preview list, oldest first', async () => {
    const gateway = await loadGateway();
    gateway.reportFailure('legacy', { code: 'LEGACY_INVALID_RESPONSE' });
    for (let i = 0; i < 1000; i += 1) gateway.reportFailure('inventory', { code: 'NOT_FOUND' });
    const list = gateway.previewSupportReports();
    expect(list).toHaveLength(1000);
    expect(list.every((entry) => entry.code === 'NOT_FOUND' && entry.category === 'inventory')).toBe(true);
    expect(list[0].time).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(gateway.droppedSupportReports()).toBe(0);
  });

  it('reports unhandled rejections with their reason and script errors as UNEXPECTED_FAILURE, once', async () => {
    const gateway = await loadGateway();
    gateway.installPageFailureReporting(window);
    gateway.installPageFailureReporting(window);
    const rejection = new Event('unhandledrejection');
    Object.defineProperty(rejection, 'reason', { value: { code: 'WORK_BUSY' } });
    window.dispatchEvent(rejection);
    window.dispatchEvent(new ErrorEvent('error', { message: 'boom' }));
    expect(gateway.previewSupportReports().map(({ category, code }) => [category, code])).toEqual([
      ['support', 'WORK_BUSY'],
      ['support', 'UNEXPECTED_FAILURE'],
    ]);
  });
});
