import { describe, expect, it } from 'vitest';
import { isDateText, isLedgerDateTime, isParsableDateTime, isRfc3339, kstPeriod } from './dateText';

describe('date and time texts', () => {
  it.each<[string, (v: unknown) => boolean, unknown[], unknown[]]>([
    ['isDateText', isDateText, ['2024-02-29', '2025-12-31'], ['2025-02-29', '2025-13-01', '2025-1-01', '2025-01-01T00:00:00Z', 20250101]],
    [
      'isRfc3339',
      isRfc3339,
      ['2025-10-02T10:00:00Z', '2025-10-02T10:00:00.123456789+09:00', '2025-10-02T23:59:59-23:59'],
      ['2025-10-02T10:00:00', '2025-10-02t10:00:00Z', '2025-10-02T10:00:00.1234567890Z', '2025-10-02T10:00:60Z', '2025-10-02T10:00:00+24:00', '2025-02-30T00:00:00Z'],
    ],
    ['isParsableDateTime', isParsableDateTime, ['2025-10-02T10:00:00.1234567890Z', '2025-10-02T10:00:00+09:00'], ['2025-10-02 10:00:00Z', '2025-10-02T10:00Z', '2025-13-02T10:00:00Z']],
    [
      'isLedgerDateTime',
      isLedgerDateTime,
      ['2024-06-30t23:59:60z', '2024-06-30T10:00:00.5+09:00'],
      ['2024-06-30', '2024-06-30T10:58:60Z', '2024-06-30T24:00:00Z', '2024-06-30T10:00:00+09:60', '2024-02-30T10:00:00Z'],
    ],
  ])('%s', (_name, check, accepted, refused) => {
    for (const value of accepted) expect([value, check(value)]).toEqual([value, true]);
    for (const value of refused) expect([value, check(value)]).toEqual([value, false]);
  });

  it('counts Korean months from UTC + 9 hours', () => {
    expect(kstPeriod(Date.parse('2025-12-31T14:59:59Z'))).toEqual({ month: '2025-12', year: '2025' });
    expect(kstPeriod(Date.parse('2025-12-31T15:00:00Z'))).toEqual({ month: '2026-01', year: '2026' });
  });
});
