import { describe, expect, it } from 'vitest';
import { holdingsReply, holdingsRow } from '../test/salesFixtures';
import { checkHoldings } from './holdingsReply';

class Refused extends Error {}
const fail = (): never => {
  throw new Refused('HOLDINGS_INVALID_RESPONSE');
};
const check = (reply: unknown) => checkHoldings(reply, 'lab-main', 3, fail);
type Reply = ReturnType<typeof holdingsReply>;

describe('holdings reply check', () => {
  it('accepts a snapshot and keeps productId only where the reply has it', () => {
    const snapshot = check(holdingsReply());
    expect(snapshot.counts).toEqual({ bidding: 2, inStock: 1, pending: 1 });
    expect(snapshot.rows[0]).not.toHaveProperty('productId');
    expect(snapshot.rows[1].productId).toBe('12345');
    expect(snapshot.goneRows.map((row) => row.key)).toEqual(['selling:4001']);
  });

  it.each<[string, (r: Reply) => unknown]>([
    ['without unconfirmedRows', ({ unconfirmedRows: _gone, ...r }) => r],
    ['the empty holdings of a fresh account', (r) => ({ ...r, revision: 0, lastObservedAt: null, wholeSyncedAt: null, rows: [], goneRows: [], counts: { bidding: 0, inStock: 0, pending: 0 } })],
    ['a storage row being retrieved', (r) => ({
      ...r,
      rows: [...r.rows, holdingsRow({ key: 'inventory:7', group: 'inStock', status: 'storage_retrieving', askId: null, price: null })],
      counts: { ...r.counts, inStock: 2 },
    })],
    ['a fraction of many digits', (r) => ({ ...r, wholeSyncedAt: '2025-10-01T09:00:00.1234567890123Z' })],
  ])('accepts a reply %s', (_label, change) => {
    expect(() => check(change(holdingsReply()))).not.toThrow();
  });

  it.each<[string, (r: Reply) => unknown]>([
    ['an extra member', (r) => ({ ...r, extra: null })],
    ['another authority generation', (r) => ({ ...r, authorityGeneration: 2 })],
    ['another workspace', (r) => ({ ...r, workspace: 'lab-alt' })],
    ['counts that differ from the rows', (r) => ({ ...r, counts: { ...r.counts, pending: 2 } })],
    ['counts that include gone rows', (r) => ({ ...r, counts: { ...r.counts, bidding: 3 } })],
    ['a storage_expired row with a selling key', (r) => ({ ...r, rows: [...r.rows, holdingsRow({ key: 'selling:8', group: 'inStock', status: 'storage_expired', askId: null, price: null })], counts: { ...r.counts, inStock: 2 } })],
    ['a storage_expired row with a price', (r) => ({ ...r, rows: [...r.rows, holdingsRow({ key: 'inventory:8', group: 'inStock', status: 'storage_expired', askId: null })], counts: { ...r.counts, inStock: 2 } })],
    ['a group that does not fit the status', (r) => ({ ...r, rows: [holdingsRow({ group: 'pending' })], counts: { bidding: 0, inStock: 0, pending: 1 } })],
    ['a key shared with a gone row', (r) => ({ ...r, goneRows: [r.rows[0]] })],
    ['a key without a known prefix', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'ask:1' })] })],
    ['an ask id with a leading zero', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'selling:9', askId: '0123' })] })],
    ['an ask id past 2^64 - 1', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'selling:9', askId: '18446744073709551616' })] })],
    ['a price past 9,000,000,000,000', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'selling:9', price: '9000000000001' })] })],
    ['a null product name', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'selling:9', productName: null })] })],
    ['an observation time without a zone', (r) => ({ ...r, goneRows: [holdingsRow({ key: 'selling:9', observedAt: '2025-10-01T09:00:00' })] })],
    ['a sparse row list', (r) => ({ ...r, goneRows: new Array(1) })],
  ])('refuses %s', (_label, change) => {
    expect(() => check(change(holdingsReply()))).toThrow(Refused);
  });
});
