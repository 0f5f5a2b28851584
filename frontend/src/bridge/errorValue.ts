// Reading error values and wording them for the screen. An error value may be
// anything a promise rejected with, so every read here swallows faults (throwing
// getters, proxies) and treats them as "no code" or "no message".
import type { ErrorValue } from './nativeShell';

function isRecord(value: unknown): value is object {
  return (typeof value === 'object' && value !== null) || typeof value === 'function';
}

/** The value's `code` member (own or inherited, of any type) when it has one; else undefined. */
export function errorCodeOf(value: unknown): unknown {
  try {
    return isRecord(value) && 'code' in value ? (value as { code: unknown }).code : undefined;
  } catch {
    return undefined;
  }
}

/** The `code` member when it is a string; else the fallback. */
export function errorCodeOr(value: unknown, fallback = ''): string {
  const code = errorCodeOf(value);
  return typeof code === 'string' ? code : fallback;
}

/** The `code` member only when it is an own plain data member holding a string. */
export function ownErrorCode(value: unknown): string | undefined {
  try {
    if (!isRecord(value)) return undefined;
    const descriptor = Object.getOwnPropertyDescriptor(value, 'code');
    return descriptor && 'value' in descriptor && typeof descriptor.value === 'string'
      ? descriptor.value
      : undefined;
  } catch {
    return undefined;
  }
}

/** True only for a value whose own plain data member `code` is "WORK_BUSY". */
export function isWorkBusy(value: unknown): boolean {
  return ownErrorCode(value) === 'WORK_BUSY';
}

// A string member of a record, or '' when absent, of another type or unreadable.
function stringMember(value: unknown, name: 'code' | 'message'): string {
  try {
    if (!isRecord(value) || !(name in value)) return '';
    const member = (value as Record<string, unknown>)[name];
    return typeof member === 'string' ? member : '';
  } catch {
    return '';
  }
}

export const AUTH_REQUIRED_MESSAGE =
  '회원 로그인이 풀렸습니다. 다시 로그인한 뒤 같은 작업을 시도해 주세요.';
export const NATIVE_REQUIRED_MESSAGE =
  '이 기능은 설치된 NIVRA 앱에서만 쓸 수 있습니다. 앱에서 열어 주세요.';
const INVALID_RESPONSE_TAIL =
  ' 결과를 확인하지 못했습니다. 화면을 다시 열고 같은 작업을 한 번 더 확인해 주세요.';
const UNFINISHED_TAIL =
  "을(를) 끝내지 못했습니다. 설치된 NIVRA 앱에서 열었는지 확인하고 다시 시도해 주세요. 같은 문제가 반복되면 위쪽 '문제 해결 기록'에서 원인을 확인할 수 있습니다.";

/**
 * The Korean sentence for a failure. The error's own message (trimmed) when it has a
 * non-empty one; else a fixed sentence for AUTH_REQUIRED, NATIVE_REQUIRED and
 * NOT_AVAILABLE; else, built on `actionLabel` (what the screen tried), the sentence for
 * an unreadable reply (codes ending in _INVALID_RESPONSE) or the general one. Never throws.
 */
export function errorMessage(error: unknown, actionLabel: string): string {
  const message = stringMember(error, 'message').trim();
  if (message !== '') return message;
  const code = stringMember(error, 'code');
  if (code === 'AUTH_REQUIRED') return AUTH_REQUIRED_MESSAGE;
  if (code === 'NATIVE_REQUIRED' || code === 'NOT_AVAILABLE') return NATIVE_REQUIRED_MESSAGE;
  if (code.endsWith('_INVALID_RESPONSE')) return actionLabel + INVALID_RESPONSE_TAIL;
  return actionLabel + UNFINISHED_TAIL;
}

/** `errorMessage` with the label "요청한 작업". */
export function genericErrorMessage(error: unknown): string {
  return errorMessage(error, '요청한 작업');
}

/** An operation that throws a fresh copy of `error` each time it runs. */
export function throwing(error: ErrorValue): () => never {
  return () => {
    throw { ...error };
  };
}

/** The operation's result, or the fallback's when the operation throws. */
export function tryOr<T, F = T>(operation: () => T, fallback: () => F): T | F {
  try {
    return operation();
  } catch {
    return fallback();
  }
}
