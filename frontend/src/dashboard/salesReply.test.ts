import { describe, expect, it } from 'vitest';
import { amount, period, saleRow, salesReply } from '../test/salesFixtures';
import { basicCollectionCheck, checkSalesOverview, type SalesRequest } from './salesReply';

class Refused extends Error {}
const fail = (): never => {
  throw new Refused('SALES_INVALID_RESPONSE');
};
const request: SalesRequest = { workspace: 'lab-main', authorityGeneration: 3, offset: 0, limit: 25, expectedRevision: null };
const check = (reply: unknown, req: SalesRequest = request) => checkSalesOverview(reply, req, basicCollectionCheck, fail);

type Reply = ReturnType<typeof salesReply>;

describe('sales overview reply check', () => {
  it('accepts a good first page and sums amounts past 2^53 exactly', () => {
    const overview = check(salesReply());
    expect(overview.rows.map((row) => row.key)).toEqual(['selling:1001', 'inventory:2001']);
    expect(overview.rows[1].salePrice).toBe(9007199254740993n);
    expect(overview.totals.years.get('2025')?.salePrice.known).toBe(9007199254840993n);
    expect(overview.totals.total.confirmedProfit.known).toBe(-5000n);
    expect(overview.collection).toEqual({ phase: 'complete', historyHold: false });
  });

  it.each<[string, (reply: Reply) => unknown]>([
    ['an empty page with nothing observed', (r) => ({
      ...r,
      lastObservedAt: null,
      rows: [],
      page: { offset: 0, limit: 25, total: 0 },
      totals: { ...r.totals, total: period(0, 0, amount('0', 0, 0), amount('0', 0, 0), amount('0', 0, 0)), months: {}, years: {}, unknownTradeDates: 0 },
      collection: null,
    })],
    ['a later page of the revision asked for', (r) => ({ ...r, rows: [r.rows[1]], page: { offset: 1, limit: 25, total: 2 } })],
    ['a detail-unconfirmed row counted as excluded', (r) => ({
      ...r,
      rows: [r.rows[0], saleRow({ key: 'selling:1002', status: 'unknown', reviewRequired: true, detailUnconfirmed: true, salePrice: null, fee: null, payout: null, soldDate: null })],
      totals: { ...r.totals, excludedUnresolved: 1 },
    })],
    ['a shipping deadline on a shipping request', (r) => ({ ...r, rows: [saleRow({ status: 'shipping_requested', soldDate: null, shippingDeadline: '2025-10-05T14:59:59Z' }), r.rows[1]] })],
    ['a reply without a collection state', (r) => ({ ...r, collection: null, collectionStateConsistent: false })],
  ])('accepts %s', (_label, change) => {
    const reply = change(salesReply()) as Reply;
    const offset = reply.page.offset;
    expect(() => check(reply, { ...request, offset, expectedRevision: offset > 0 ? 7 : null })).not.toThrow();
  });

  it.each<[string, (reply: Reply) => unknown, SalesRequest?]>([
    ['an extra member', (r) => ({ ...r, extra: 1 })],
    ['a missing member', ({ collectionStateConsistent: _gone, ...r }) => r],
    ['not an object', () => [salesReply()]],
    ['ledgerComplete true', (r) => ({ ...r, ledgerComplete: true })],
    ['another workspace', (r) => ({ ...r, workspace: 'lab-alt' })],
    ['another authority generation', (r) => ({ ...r, authorityGeneration: 4 })],
    ['another source', (r) => ({ ...r, source: 'ledger' })],
    ['a revision other than the one asked for', (r) => r, { ...request, offset: 0, expectedRevision: 6 }],
    ['a page that does not echo the request', (r) => ({ ...r, page: { offset: 0, limit: 20, total: 2 } })],
    ['a total above 100,000', (r) => ({ ...r, page: { offset: 0, limit: 25, total: 100_001 } })],
    ['fewer rows than the page holds', (r) => ({ ...r, rows: [r.rows[0]] })],
    ['inventory rows before selling rows', (r) => ({ ...r, rows: [r.rows[1], r.rows[0]] })],
    ['keys out of order within a kind', (r) => ({ ...r, rows: [saleRow({ key: 'selling:2' }), saleRow({ key: 'selling:1' })] })],
    ['a key repeated', (r) => ({ ...r, rows: [r.rows[0], r.rows[0]] })],
    ['a key of another kind', (r) => ({ ...r, rows: [saleRow({ key: 'inventory:1' }), r.rows[1]] })],
    ['a key without an identifier', (r) => ({ ...r, rows: [saleRow({ key: 'selling:' }), r.rows[1]] })],
    ['a selling row moving to the warehouse', (r) => ({ ...r, rows: [saleRow({ status: 'warehouse_moving', soldDate: null }), r.rows[1]] })],
    ['an unknown status', (r) => ({ ...r, rows: [saleRow({ status: 'paid' }), r.rows[1]] })],
    ['an unconfirmed detail with a price', (r) => ({ ...r, rows: [saleRow({ status: 'unknown', reviewRequired: true, detailUnconfirmed: true, soldDate: null }), r.rows[1]] })],
    ['a negative sale price', (r) => ({ ...r, rows: [saleRow({ salePrice: '-1' }), r.rows[1]] })],
    ['a price with a leading zero', (r) => ({ ...r, rows: [saleRow({ fee: '015000' }), r.rows[1]] })],
    ['a price past 2^63 - 1', (r) => ({ ...r, rows: [saleRow({ payout: '9223372036854775808' }), r.rows[1]] })],
    ['a price given as a number', (r) => ({ ...r, rows: [saleRow({ salePrice: 150000 }), r.rows[1]] })],
    ['an expected settlement date', (r) => ({ ...r, rows: [saleRow({ expectedSettlementDate: '2025-10-10' }), r.rows[1]] })],
    ['a deadline on another status', (r) => ({ ...r, rows: [saleRow({ shippingDeadline: '2025-10-05T14:59:59Z' }), r.rows[1]] })],
    ['a deadline with an offset', (r) => ({ ...r, rows: [saleRow({ status: 'shipping_requested', soldDate: null, shippingDeadline: '2025-10-05T23:59:59+09:00' }), r.rows[1]] })],
    ['a sold date on a sale in shipping', (r) => ({ ...r, rows: [saleRow({ status: 'shipping_completed' }), r.rows[1]] })],
    ['a sold date that is no calendar day', (r) => ({ ...r, rows: [saleRow({ soldDate: '2025-02-30' }), r.rows[1]] })],
    ['an observation time that is no calendar day', (r) => ({ ...r, rows: [saleRow({ observedAt: '2025-02-29T00:00:00Z' }), r.rows[1]] })],
    ['an observation time with hour 24', (r) => ({ ...r, rows: [saleRow({ observedAt: '2025-10-01T24:00:00Z' }), r.rows[1]] })],
    ['a product name with a control character', (r) => ({ ...r, rows: [saleRow({ productName: 'a\nb' }), r.rows[1]] })],
    ['a month key 2025-13', (r) => ({ ...r, totals: { ...r.totals, months: { ...r.totals.months, '2025-13': r.totals.months['2025-09'] } } })],
    ['a year key of two digits', (r) => ({ ...r, totals: { ...r.totals, years: { '25': r.totals.years['2025'] } } })],
    ['a year bucket that differs from its months', (r) => ({
      ...r,
      totals: { ...r.totals, years: { '2025': period(1, 1, amount('9007199254840992', 2, 0), amount('9007199254830000', 2, 0), amount('-5000', 1, 1)) } },
    })],
    ['months that differ from the total without unknown dates', (r) => ({ ...r, totals: { ...r.totals, unknownTradeDates: 0 } })],
    ['counts that do not add up', (r) => ({ ...r, totals: { ...r.totals, total: { ...r.totals.total, sales: 4 } } })],
    ['a known sum without a known amount', (r) => ({ ...r, totals: { ...r.totals, months: { ...r.totals.months, '2025-10': period(0, 1, amount('9007199254740993', 1, 0), amount('9007199254740000', 1, 0), amount('7', 0, 1)) } } })],
    ['an undated share with a known amount but a zero count', (r) => ({ ...r, totals: { ...r.totals, total: { ...r.totals.total, salePrice: amount('9007199254840994', 2, 1) } } })],
    ['fewer excluded unresolved sales than such rows', (r) => ({
      ...r,
      rows: [r.rows[0], saleRow({ key: 'selling:1002', status: 'unknown', reviewRequired: true, detailUnconfirmed: true, salePrice: null, fee: null, payout: null, soldDate: null })],
    })],
    ['a collection state of another workspace', (r) => ({ ...r, collection: { workspace: 'lab-alt', phase: 'complete', historyHold: false } })],
    ['a getter in place of a member', (r) => Object.defineProperty({ ...r }, 'revision', { get: () => 7, enumerable: true })],
  ])('refuses %s', (_label, change, req) => {
    expect(() => check(change(salesReply()), req)).toThrow(Refused);
  });
});
