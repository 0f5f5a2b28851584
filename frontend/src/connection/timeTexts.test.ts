import { describe, expect, it } from 'vitest';
import { relativeTime } from './relativeTime';
import { autoRetryWhen } from './SignInForms';

describe('time texts of the connection panel', () => {
  const now = new Date(2026, 4, 10, 15, 30, 0).getTime();
  it.each([
    ['none yet', null, '아직 확인하지 않음'],
    ['59 s ago', now - 59_000, '방금'],
    ['1 min ago', now - 60_000, '1분 전'],
    ['59 min ago', now - 3_599_000, '59분 전'],
    ['3 h ago', now - 3 * 3_600_000, '3시간 전'],
    ['2 days ago', new Date(2026, 4, 8, 9, 5).getTime(), '5월 8일 09:05'],
    ['last year', new Date(2025, 11, 31, 23, 0).getTime(), '2025-12-31'],
  ])('relative time %s', (_label, at, text) => {
    expect(relativeTime(at, now)).toBe(text);
  });

  it.each([
    ['past the time', now / 1000 - 5, '곧'],
    ['at the time', now / 1000, '곧'],
    ['59 s ahead', now / 1000 + 59, '1분 안'],
    ['60 s ahead', now / 1000 + 60, '1분 뒤'],
    ['61 s ahead', now / 1000 + 61, '2분 뒤'],
  ])('automatic re-try %s', (_label, at, text) => {
    expect(autoRetryWhen(at, now)).toBe(text);
  });
});
