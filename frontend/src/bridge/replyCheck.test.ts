import { describe, expect, it } from 'vitest';
import {
  checkExactPlainRecord,
  isBoundedText,
  isCleanText,
  isCleanTextBytes,
  isCount,
  isNonNilUuid,
  isPlainObject,
  isSha256Hex,
  isUuid,
  readArray,
  readExactPlainRecord,
  readExactRecord,
  readRecord,
} from './replyCheck';

class Rejected extends Error {}
const fail = (): never => {
  throw new Rejected('STOCK_INVALID_RESPONSE');
};

describe('value predicates', () => {
  it.each<[string, (v: unknown) => boolean, unknown[], unknown[]]>([
    ['isCount', (v) => isCount(v), [0, 1, Number.MAX_SAFE_INTEGER], [-1, 1.5, 2 ** 53, NaN, Infinity, '1', 1n, null]],
    ['isCount with a bound', (v) => isCount(v, 25), [0, 25], [26]],
    [
      'isUuid',
      isUuid,
      ['0f8e2a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b', '00000000-0000-0000-0000-000000000000'],
      ['0F8E2A4C-1B2D-4E3F-8A9B-0C1D2E3F4A5B', '0f8e2a4c1b2d4e3f8a9b0c1d2e3f4a5b', '0f8e2a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5', 7],
    ],
    ['isNonNilUuid', isNonNilUuid, ['0f8e2a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b'], ['00000000-0000-0000-0000-000000000000']],
    ['isSha256Hex', isSha256Hex, ['a'.repeat(64), '0123456789abcdef'.repeat(4)], ['A'.repeat(64), 'a'.repeat(63), 'a'.repeat(65), 'g'.repeat(64)]],
    ['isBoundedText (10 bytes)', (v) => isBoundedText(v, 10), ['', 'a\tb\n', '가나다'], ['가나다라', 'a\u0000', 'x'.repeat(11), 5]],
    ['isCleanTextBytes (10 bytes)', (v) => isCleanTextBytes(v, 10), ['가나다', 'a b'], ['가나다라', 'a\tb', 'a\u007f']],
    ['isCleanText (3 units)', (v) => isCleanText(v, 3), ['가나다', 'abc'], ['abcd', 'a\nb', '\u001f']],
    ['isPlainObject', isPlainObject, [{}, Object.create(null), JSON.parse('{"a":1}')], [[], null, new Date(), new (class {})(), 'x']],
  ])('%s', (_name, check, accepted, refused) => {
    for (const value of accepted) expect([value, check(value)]).toEqual([value, true]);
    for (const value of refused) expect([value, check(value)]).toEqual([value, false]);
  });
});

describe('record readers', () => {
  const withGetter = Object.defineProperty({ workspace: 'lab-main' }, 'rows', { get: () => [], enumerable: true });
  const withSymbol = { workspace: 'lab-main', rows: [], [Symbol('x')]: 1 };
  const inherited = Object.assign(Object.create({ rows: [] }), { workspace: 'lab-main' });

  it.each<[string, unknown]>([
    ['a missing member', { workspace: 'lab-main' }],
    ['an unknown member', { workspace: 'lab-main', rows: [], extra: 1 }],
    ['an expected member defined by a getter', withGetter],
    ['a member named by a symbol', withSymbol],
    ['an expected member that is only inherited', inherited],
    ['an array', ['lab-main', []]],
    ['null', null],
    ['a string', 'lab-main'],
    ['a proxy whose traps throw', new Proxy({}, { ownKeys: () => { throw new Error('trap'); } })],
  ])('refuses %s', (_name, value) => {
    expect(() => readRecord(value, ['workspace', 'rows'], ['cursor'], fail)).toThrow(Rejected);
    expect(() => readExactRecord(value, ['workspace', 'rows'], fail)).toThrow(Rejected);
  });

  it('accepts optional members and returns a fresh plain copy', () => {
    const reply = JSON.parse('{"workspace":"lab-main","rows":[1],"cursor":null}');
    const copy = readRecord(reply, ['workspace', 'rows'], ['cursor'], fail);
    expect(copy).toEqual(reply);
    expect(copy).not.toBe(reply);
    reply.workspace = 'lab-alt';
    expect(copy.workspace).toBe('lab-main');
    expect(readRecord({ anything: 1 }, undefined, [], fail)).toEqual({ anything: 1 });
  });

  it('keeps a member named "__proto__" as data', () => {
    const copy = readExactRecord(JSON.parse('{"__proto__":{"polluted":true}}'), ['__proto__'], fail);
    expect(Object.getPrototypeOf(copy)).toBe(Object.prototype);
    expect((copy as { polluted?: boolean }).polluted).toBeUndefined();
    expect(Object.getOwnPropertyDescriptor(copy, '__proto__')?.value).toEqual({ polluted: true });
  });

  it('the plain variants also refuse records of another type', () => {
    class Reply {
      workspace = 'lab-main';
    }
    expect(readExactRecord(new Reply(), ['workspace'], fail)).toEqual({ workspace: 'lab-main' });
    expect(() => readExactPlainRecord(new Reply(), ['workspace'], fail)).toThrow(Rejected);
    expect(() => checkExactPlainRecord(new Reply(), ['workspace'], fail)).toThrow(Rejected);
    const hidden = Object.defineProperty({ workspace: 'lab-main' }, 'extra', { value: 1, enumerable: false });
    expect(() => readExactPlainRecord(hidden, ['workspace'], fail)).toThrow(Rejected);
    expect(checkExactPlainRecord(hidden, ['workspace'], fail)).toBe(hidden);
    expect(() => checkExactPlainRecord({ workspace: 'x', other: 1 }, ['workspace'], fail)).toThrow(Rejected);
  });
});

describe('readArray', () => {
  const named = Object.assign([1, 2], { extra: true });
  const withGetter = [1, 2];
  Object.defineProperty(withGetter, 1, { get: () => 2 });
  const holeWithName = Object.assign([1, , 3], { extra: 2 }); // eslint-disable-line no-sparse-arrays

  it.each<[string, unknown]>([
    ['a hole', [1, , 3]], // eslint-disable-line no-sparse-arrays
    ['an extra named member', named],
    ['a hole made up for by a named member', holeWithName],
    ['an element defined by a getter', withGetter],
    ['a length over the limit', [1, 2, 3, 4]],
    ['a record', { 0: 1, length: 1 }],
  ])('refuses %s', (_name, value) => {
    expect(() => readArray(value, 3, fail)).toThrow(Rejected);
  });

  it('returns a dense copy', () => {
    const reply = [1, { a: 2 }, null];
    const copy = readArray(reply, 3, fail);
    expect(copy).toEqual(reply);
    expect(copy).not.toBe(reply);
    expect(readArray([], 0, fail)).toEqual([]);
  });
});
