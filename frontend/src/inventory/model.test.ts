import { describe, expect, it } from 'vitest';
import vectors from '../../../tests/vectors/inventory.json';
import {
  byteLimitMessage,
  exportChecksum,
  isCalendarDate,
  isProductNumber,
  requestArray,
  requestHash,
  type InventoryItem,
  type OutboxKind,
  type SaleSnapshot,
} from './model';

describe('request texts and hashes equal the native store', () => {
  it.each(vectors.requests.map((r, i) => [i, r] as const))('vector %i', async (_i, vector) => {
    const kind = vector.kind as OutboxKind;
    const payload = vector.payload as Record<string, unknown>;
    const [tag, elements] = requestArray(kind, payload);
    expect(JSON.stringify([tag, ...elements])).toBe(vector.requestText);
    expect(await requestHash(kind, payload)).toBe(vector.requestHash);
  });

  it('hashes the same body the same whatever order its members came in', async () => {
    const vector = vectors.requests[1];
    const input = vector.payload.input as Record<string, unknown>;
    const shuffled = Object.fromEntries(Object.entries(input).reverse());
    expect(await requestHash('create', { input: shuffled })).toBe(vector.requestHash);
  });
});

describe('export checksums equal the native export', () => {
  it.each(vectors.checksums.map((c, i) => [i, c] as const))('vector %i', async (_i, vector) => {
    const items = vector.items as InventoryItem[];
    const sale = (vector as { sale?: SaleSnapshot }).sale;
    expect(await exportChecksum(vector.schemaVersion, items, sale)).toBe(vector.checksum);
  });
});

describe('field rules', () => {
  it.each([
    ['1', true],
    ['18446744073709551615', true],
    ['18446744073709551616', false],
    ['007', false],
    ['0', false],
    ['', false],
    ['12a', false],
  ])('product number %s -> %s', (text, ok) => {
    expect(isProductNumber(text)).toBe(ok);
  });

  it.each([
    ['2024-02-29', true],
    ['2023-02-29', false],
    ['2026-13-01', false],
    ['2026-04-31', false],
    ['2026-4-01', false],
  ])('calendar date %s -> %s', (text, ok) => {
    expect(isCalendarDate(text)).toBe(ok);
  });

  it('passes a 100-byte model number and quotes the limit for 101 bytes', () => {
    const base = { name: 'a', size: 'M', store: '', memo: '' };
    expect(byteLimitMessage({ ...base, sku: 'x'.repeat(100) })).toBeUndefined();
    expect(byteLimitMessage({ ...base, sku: 'x'.repeat(101) })).toBe(
      '모델 번호이(가) 너무 깁니다. 한글은 한 글자가 3바이트라 최대 33자(바이트 기준 100바이트)이고, 영문·숫자는 최대 100자입니다. 지금 101바이트입니다.',
    );
  });
});
