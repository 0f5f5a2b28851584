// Checks every native reply passes before a screen sees it. The predicates are pure;
// the readers take the adapter's failure operation (which throws its own
// FEATURE_INVALID_RESPONSE value) and return a fresh copy of what they accept. Members
// are read through their descriptors only, so no getter or proxy trap of a hostile
// value ever runs as part of an accepted value.

/** The adapter's failure operation; it throws and never returns. */
export type Fail = () => never;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const NIL_UUID = '00000000-0000-0000-0000-000000000000';
const SHA256_HEX = /^[0-9a-f]{64}$/;
const CONTROL = /[\u0000-\u001f\u007f]/;
const encoder = new TextEncoder();

/** An integer from 0 to `max` (default 2^53 - 1) that a number holds exactly. */
export function isCount(value: unknown, max: number = Number.MAX_SAFE_INTEGER): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= max;
}

/** A lowercase 8-4-4-4-12 hexadecimal UUID. */
export function isUuid(value: unknown): value is string {
  return typeof value === 'string' && UUID.test(value);
}

/** As `isUuid`, and not the nil UUID. */
export function isNonNilUuid(value: unknown): value is string {
  return isUuid(value) && value !== NIL_UUID;
}

/** Exactly 64 lowercase hexadecimal digits. */
export function isSha256Hex(value: unknown): value is string {
  return typeof value === 'string' && SHA256_HEX.test(value);
}

function utf8WithinLimit(text: string, byteLimit: number): boolean {
  // Every UTF-16 unit takes at least one UTF-8 byte, so a long text fails early.
  return text.length <= byteLimit && encoder.encode(text).length <= byteLimit;
}

/** A string of at most `byteLimit` (default 4,096) UTF-8 bytes without NUL. */
export function isBoundedText(value: unknown, byteLimit = 4096): value is string {
  return typeof value === 'string' && !value.includes('\u0000') && utf8WithinLimit(value, byteLimit);
}

/** A string of at most `byteLimit` (default 4,096) UTF-8 bytes without U+0000-U+001F or U+007F. */
export function isCleanTextBytes(value: unknown, byteLimit = 4096): value is string {
  return typeof value === 'string' && !CONTROL.test(value) && utf8WithinLimit(value, byteLimit);
}

/** A string of at most `lengthLimit` UTF-16 units without U+0000-U+001F or U+007F. */
export function isCleanText(value: unknown, lengthLimit: number): value is string {
  return typeof value === 'string' && value.length <= lengthLimit && !CONTROL.test(value);
}

/** A record whose prototype is the plain object prototype or none. */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  try {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
    const proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  } catch {
    return false;
  }
}

// The own data members of a non-array record, by name, in key order; undefined when
// a key is a symbol or a member is an accessor.
function ownDataMembers(value: unknown): Map<string, unknown> | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const members = new Map<string, unknown>();
  for (const key of Reflect.ownKeys(value)) {
    if (typeof key !== 'string') return undefined;
    const descriptor = Object.getOwnPropertyDescriptor(value, key);
    if (!descriptor || !('value' in descriptor)) return undefined;
    members.set(key, descriptor.value);
  }
  return members;
}

// A fresh plain record; defineProperty so that a member named "__proto__" stays data.
function plainCopy(members: Map<string, unknown>): Record<string, unknown> {
  const copy: Record<string, unknown> = {};
  for (const [key, member] of members) {
    Object.defineProperty(copy, key, { value: member, writable: true, enumerable: true, configurable: true });
  }
  return copy;
}

function hasExactly(members: Map<string, unknown>, required: readonly string[], optional: readonly string[]): boolean {
  for (const name of required) if (!members.has(name)) return false;
  for (const name of members.keys()) if (!required.includes(name) && !optional.includes(name)) return false;
  return true;
}

/**
 * A copy of a record (not an array) all of whose own members are string-named data
 * members; when `required` is given, every required member is present and nothing
 * outside `required` and `optional` is. The copy is shallow: an adapter reads nested
 * records and arrays with these readers too. Anything else calls `fail`.
 */
export function readRecord(
  value: unknown,
  required: readonly string[] | undefined,
  optional: readonly string[],
  fail: Fail,
): Record<string, unknown> {
  let members: Map<string, unknown> | undefined;
  try {
    members = ownDataMembers(value);
  } catch {
    members = undefined;
  }
  if (!members || (required !== undefined && !hasExactly(members, required, optional))) return fail();
  return plainCopy(members);
}

/** `readRecord` with exactly the listed members and no optional ones. */
export function readExactRecord(value: unknown, members: readonly string[], fail: Fail): Record<string, unknown> {
  return readRecord(value, members, [], fail);
}

/** As `readExactRecord`, and the record must also be a plain object (every own key counted). */
export function readExactPlainRecord(value: unknown, members: readonly string[], fail: Fail): Record<string, unknown> {
  if (!isPlainObject(value)) return fail();
  return readRecord(value, members, [], fail);
}

/**
 * A plain object whose enumerable string keys are exactly `members`, each an own data
 * member; returns the record itself rather than a copy (for values the caller made or
 * already copied). Anything else calls `fail`.
 */
export function checkExactPlainRecord(
  value: unknown,
  members: readonly string[],
  fail: Fail,
): Record<string, unknown> {
  let ok = false;
  try {
    if (isPlainObject(value)) {
      const keys = Object.keys(value);
      ok =
        keys.length === members.length &&
        members.every((name) => {
          const descriptor = Object.getOwnPropertyDescriptor(value, name);
          return descriptor !== undefined && descriptor.enumerable === true && 'value' in descriptor;
        });
    }
  } catch {
    ok = false;
  }
  if (!ok) return fail();
  return value as Record<string, unknown>;
}

/**
 * A copy of a dense array of at most `lengthLimit` elements that carries nothing but its
 * elements (all data members) and its length. Anything else calls `fail`.
 */
export function readArray(value: unknown, lengthLimit: number, fail: Fail): unknown[] {
  let copy: unknown[] | undefined;
  try {
    if (Array.isArray(value) && isCount(value.length, lengthLimit)) {
      const length = value.length;
      if (Reflect.ownKeys(value).length === length + 1) {
        copy = new Array<unknown>(length);
        for (let i = 0; i < length; i += 1) {
          const descriptor = Object.getOwnPropertyDescriptor(value, i);
          if (!descriptor || !('value' in descriptor)) {
            copy = undefined;
            break;
          }
          copy[i] = descriptor.value;
        }
      }
    }
  } catch {
    copy = undefined;
  }
  if (!copy) return fail();
  return copy;
}
