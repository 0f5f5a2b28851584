// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { domainArrayText, domainDigest, sha256Hex } from './digest';

interface Vector {
  name: string;
  layout: string;
  expectedHex?: string;
  text?: string;
  bytesHex?: string;
  repeat?: number;
  tag?: string;
  elements?: unknown[];
  expectedJson?: string;
  nativeOnly?: boolean;
}

const vectors: Vector[] = JSON.parse(
  readFileSync(new URL('../../../tests/vectors/digests.json', import.meta.url), 'utf8'),
).vectors;

function fromHex(hex: string): Uint8Array {
  return Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
}

function plainInput(v: Vector): Uint8Array | string {
  if (v.bytesHex !== undefined) return fromHex(v.bytesHex);
  return (v.text ?? '').repeat(v.repeat ?? 1);
}

const plain = vectors.filter((v) => v.layout === 'plain');
const domain = vectors.filter((v) => v.layout === 'domain' && !v.nativeOnly);

describe('sha256Hex against the shared vectors', () => {
  it('has plain vectors to check', () => expect(plain.length).toBeGreaterThan(0));
  it.each(plain.map((v) => [v.name, v] as const))('%s', async (_name, v) => {
    expect(await sha256Hex(plainInput(v))).toBe(v.expectedHex);
  });
});

describe('domainDigest against the shared vectors', () => {
  it('has domain vectors to check', () => expect(domain.length).toBeGreaterThan(0));
  it.each(domain.map((v) => [v.name, v] as const))('%s', async (_name, v) => {
    expect(domainArrayText(v.tag!, v.elements!)).toBe(v.expectedJson);
    expect(await domainDigest(v.tag!, v.elements!)).toBe(v.expectedHex);
  });

  it('writes 64-bit extremes given as bigint elements', async () => {
    const v = vectors.find((x) => x.layout === 'domain' && x.nativeOnly)!;
    const elements = [-9223372036854775808n, 9223372036854775807n, 18446744073709551615n];
    expect(await domainDigest(v.tag!, elements)).toBe(v.expectedHex);
  });
});

describe('values the native writer would write differently are refused', () => {
  const cases: [string, unknown[]][] = [
    ['unpaired surrogate in text', ['a\uD800']],
    ['unpaired surrogate in a member name', [{ ['\uDC00']: 1 }]],
    ['fraction', [1.5]],
    ['integer past 2^53 as a number', [2 ** 53]],
    ['NaN', [Number.NaN]],
    ['undefined member (stringify would drop it)', [{ a: undefined }]],
    ['undefined element', [undefined]],
    ['nested bigint', [[1n]]],
    ['integer-like member name (order not kept)', [{ b: 1, 2: 2 }]],
  ];
  it.each(cases)('%s', async (_name, elements) => {
    expect(() => domainArrayText('tag', elements)).toThrow(TypeError);
    await expect(domainDigest('tag', elements)).rejects.toThrow(TypeError);
  });

  it('refuses an unpaired surrogate in the tag and in plain text', async () => {
    expect(() => domainArrayText('t\uDBFF', [])).toThrow(TypeError);
    await expect(sha256Hex('x\uDFFFy')).rejects.toThrow(TypeError);
  });
});
