// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { Base64Error, base64urlDecode, base64urlEncode } from './base64url';

interface Doc {
  encode: { name: string; bytesHex: string; base64url: string }[];
  refuse: { name: string; form: string; text: string; reason: string }[];
}

const doc: Doc = JSON.parse(readFileSync(new URL('../../../tests/vectors/base64.json', import.meta.url), 'utf8'));
const refusals = doc.refuse.filter((r) => r.form === 'base64url');

function fromHex(hex: string): Uint8Array {
  return Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
}

describe('base64url against the shared vectors', () => {
  it.each(doc.encode.map((v) => [v.name, v] as const))('%s', (_name, v) => {
    const bytes = fromHex(v.bytesHex);
    expect(base64urlEncode(bytes)).toBe(v.base64url);
    expect(base64urlDecode(v.base64url)).toEqual(bytes);
  });

  it('has refusals to check', () => expect(refusals.length).toBeGreaterThan(0));
  it.each(refusals.map((r) => [r.name, r] as const))('refuses: %s', (_name, r) => {
    let caught: unknown;
    try {
      base64urlDecode(r.text);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(Base64Error);
    expect((caught as Base64Error).reason).toBe(r.reason);
  });
});
