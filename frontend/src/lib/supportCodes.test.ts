import { describe, expect, it } from 'vitest';
import {
  MAPPED_GROUP,
  UNEXPECTED_FAILURE,
  UNEXPECTED_UNMAPPED,
  isSupportCode,
  normalizeSupportCode,
  reportCodeOf,
  supportCodeGroup,
  supportCodeTable,
} from './supportCodes';
// The texts as stored, read through the bundler so the test needs no file paths.
import rawDocument from '../support-codes.json?raw';
import vectorsText from '../../../tests/vectors/support-codes-normalize.json?raw';

interface NormalizeCase {
  input: string;
  output: string;
  why: string;
}
const vectors = JSON.parse(vectorsText) as { cases: NormalizeCase[] };

describe('support code catalogue', () => {
  it('holds 378 unique codes in 41 groups, each group in one run', () => {
    // JSON.parse keeps only the last of repeated names, so count the names in the text.
    const namesInText = rawDocument.match(/^\s*"[A-Z0-9_]+"\s*:/gm) ?? [];
    expect(namesInText).toHaveLength(378);
    expect(supportCodeTable.size).toBe(378);

    const runs: string[] = [];
    for (const group of supportCodeTable.values()) {
      if (runs[runs.length - 1] !== group) runs.push(group);
    }
    expect(new Set(runs).size).toBe(runs.length);
    expect(runs).toHaveLength(41);
  });

  it('keeps the order of the document', () => {
    const order = [...rawDocument.matchAll(/"([A-Z0-9_]+)"\s*:/g)].map((m) => m[1]);
    expect([...supportCodeTable.keys()]).toEqual(order);
  });

  it('puts each code in the group of its first word, ledger-restore codes in "mapped"', () => {
    let mapped = 0;
    for (const [code, group] of supportCodeTable) {
      const expected = code.startsWith('LEDGER_RESTORE_') ? MAPPED_GROUP : code.split('_')[0].toLowerCase();
      expect(group, code).toBe(expected);
      if (group === MAPPED_GROUP) mapped += 1;
    }
    expect(mapped).toBe(19);
    expect(supportCodeGroup(UNEXPECTED_FAILURE)).toBe('unexpected');
    expect(supportCodeGroup(UNEXPECTED_UNMAPPED)).toBe('unexpected');
  });

  it.each([
    ['constructor', undefined],
    ['__proto__', undefined],
    ['toString', undefined],
    ['NOT_FOUND', 'not'],
    ['not_found', undefined],
    [42, undefined],
    [null, undefined],
  ])('looks up %j without inherited names', (code, group) => {
    expect(supportCodeGroup(code)).toBe(group);
    expect(isSupportCode(code)).toBe(group !== undefined);
  });
});

describe('normalizeSupportCode (shared vectors)', () => {
  it.each(vectors.cases)('$why: $input', ({ input, output }) => {
    expect(normalizeSupportCode(input)).toBe(output);
  });
});

describe('reportCodeOf', () => {
  it.each([
    ['WORK_BUSY', 'WORK_BUSY'],
    ['UNEXPECTED_UNMAPPED', UNEXPECTED_UNMAPPED],
    // A restore code sent as a plain error code is not trusted.
    ['LEDGER_RESTORE_NOT_FOUND', UNEXPECTED_UNMAPPED],
    ['LEDGER_RESTORE_WORK_BUSY', UNEXPECTED_UNMAPPED],
    ['LEDGER_EXPORT_STALE', 'LEDGER_EXPORT_STALE'],
    ['SALES_INVALID_RESPONSE', UNEXPECTED_UNMAPPED],
    ['ABC', UNEXPECTED_UNMAPPED],
    ['A'.repeat(64), UNEXPECTED_UNMAPPED],
    ['A'.repeat(65), UNEXPECTED_FAILURE],
    ['AB', UNEXPECTED_FAILURE],
    ['work_busy', UNEXPECTED_FAILURE],
    ['WORK_BUSY\n', UNEXPECTED_FAILURE],
    ['', UNEXPECTED_FAILURE],
    [undefined, UNEXPECTED_FAILURE],
    [null, UNEXPECTED_FAILURE],
    [404, UNEXPECTED_FAILURE],
    [{ code: 'WORK_BUSY' }, UNEXPECTED_FAILURE],
    [['WORK_BUSY'], UNEXPECTED_FAILURE],
  ])('reports %j as %s', (code, expected) => {
    expect(reportCodeOf(code)).toBe(expected);
  });
});
