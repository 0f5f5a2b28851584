import { describe, expect, it } from 'vitest';
import {
  errorCodeOf,
  errorCodeOr,
  errorMessage,
  genericErrorMessage,
  isWorkBusy,
  ownErrorCode,
  throwing,
  tryOr,
} from './errorValue';

const INVALID_TAIL = ' 결과를 확인하지 못했습니다. 화면을 다시 열고 같은 작업을 한 번 더 확인해 주세요.';
const UNFINISHED_TAIL =
  "을(를) 끝내지 못했습니다. 설치된 NIVRA 앱에서 열었는지 확인하고 다시 시도해 주세요. 같은 문제가 반복되면 위쪽 '문제 해결 기록'에서 원인을 확인할 수 있습니다.";
const NATIVE_ONLY = '이 기능은 설치된 NIVRA 앱에서만 쓸 수 있습니다. 앱에서 열어 주세요.';

describe('errorMessage', () => {
  const throwingMessage = { code: 'AUTH_REQUIRED', get message(): string { throw new Error('x'); } };
  const throwingBoth = { get code(): string { throw new Error('x'); }, get message(): string { throw new Error('x'); } };

  it.each<[string, unknown, string]>([
    ['the native message, trimmed, whatever the code', { code: 'STOCK_INVALID_RESPONSE', message: '  재고를 읽지 못했습니다.\n' }, '재고를 읽지 못했습니다.'],
    ['an invalid reply with a blank message', { code: 'STOCK_INVALID_RESPONSE', message: ' \t ' }, '목록' + INVALID_TAIL],
    ['AUTH_REQUIRED without a message', { code: 'AUTH_REQUIRED' }, '회원 로그인이 풀렸습니다. 다시 로그인한 뒤 같은 작업을 시도해 주세요.'],
    ['NATIVE_REQUIRED', { code: 'NATIVE_REQUIRED' }, NATIVE_ONLY],
    ['NOT_AVAILABLE', { code: 'NOT_AVAILABLE', message: '' }, NATIVE_ONLY],
    ['another code', { code: 'BID_UNAVAILABLE' }, '목록' + UNFINISHED_TAIL],
    ['a message that is not a string', { code: 'SALES_INVALID_RESPONSE', message: 42 }, '목록' + INVALID_TAIL],
    ['an inherited message', Object.create({ message: '상속된 문장' }), '상속된 문장'],
    ['a message getter that throws', throwingMessage, '회원 로그인이 풀렸습니다. 다시 로그인한 뒤 같은 작업을 시도해 주세요.'],
    ['members that throw', throwingBoth, '목록' + UNFINISHED_TAIL],
    ['a bare string', 'AUTH_REQUIRED', '목록' + UNFINISHED_TAIL],
    ['null', null, '목록' + UNFINISHED_TAIL],
    ['a suffix only inside the code', { code: 'X_INVALID_RESPONSE_LATER' }, '목록' + UNFINISHED_TAIL],
  ])('%s', (_name, error, expected) => {
    expect(errorMessage(error, '목록')).toBe(expected);
  });

  it('uses "요청한 작업" as the generic label', () => {
    expect(genericErrorMessage(undefined)).toBe('요청한 작업' + UNFINISHED_TAIL);
  });
});

describe('reading codes', () => {
  const computed = { get code() { return 'WORK_BUSY'; } };
  const inherited = Object.create({ code: 'WORK_BUSY' });

  it.each<[string, unknown, unknown, string, string | undefined, boolean]>([
    // name, value, errorCodeOf, errorCodeOr, ownErrorCode, isWorkBusy
    ['an own code', { code: 'WORK_BUSY' }, 'WORK_BUSY', 'WORK_BUSY', 'WORK_BUSY', true],
    ['an inherited code', inherited, 'WORK_BUSY', 'WORK_BUSY', undefined, false],
    ['a computed code', computed, 'WORK_BUSY', 'WORK_BUSY', undefined, false],
    ['a numeric code', { code: 7 }, 7, '-', undefined, false],
    ['no code', {}, undefined, '-', undefined, false],
    ['a string', 'WORK_BUSY', undefined, '-', undefined, false],
  ])('%s', (_name, value, codeOf, codeOr, own, busy) => {
    expect(errorCodeOf(value)).toBe(codeOf);
    expect(errorCodeOr(value, '-')).toBe(codeOr);
    expect(ownErrorCode(value)).toBe(own);
    expect(isWorkBusy(value)).toBe(busy);
  });

  it('treats a code that throws when read as no code', () => {
    const hostile = new Proxy({}, { has: () => { throw new Error('trap'); }, getOwnPropertyDescriptor: () => { throw new Error('trap'); } });
    expect(errorCodeOf(hostile)).toBeUndefined();
    expect(errorCodeOr(hostile)).toBe('');
    expect(isWorkBusy(hostile)).toBe(false);
  });
});

describe('throwing and tryOr', () => {
  it('throws a fresh copy each time and falls back on a throw', () => {
    const error = { code: 'STOCK_INVALID_RESPONSE' };
    const fail = throwing(error);
    const caught = tryOr<unknown>(fail, () => 'fallback');
    expect(caught).toBe('fallback');
    let thrown: unknown;
    try {
      fail();
    } catch (e) {
      thrown = e;
    }
    expect(thrown).toEqual(error);
    expect(thrown).not.toBe(error);
    expect(tryOr(() => 1, () => 2)).toBe(1);
  });
});
