import { describe, expect, it } from 'vitest';
import { formatWon, settlementScopeLabel } from './format';

describe('formatWon', () => {
  it.each<[Parameters<typeof formatWon>[0], string]>([
    [null, '미확인'],
    [0, '0원'],
    [999, '999원'],
    [1000, '1,000원'],
    [-1234567, '-1,234,567원'],
    ['12345678901234567890', '12,345,678,901,234,567,890원'],
    [123456789012345678901234n, '123,456,789,012,345,678,901,234원'],
    ['12a', '미확인'],
  ])('%s', (value, expected) => {
    expect(formatWon(value)).toBe(expected);
  });
});

describe('settlementScopeLabel', () => {
  it('numbers scopes only when there is more than one', () => {
    expect(settlementScopeLabel(1, 1)).toBe('저장된 정산 자료');
    expect(settlementScopeLabel(2, 3)).toBe('저장된 정산 자료 2번');
  });
});
