import { describe, expect, it } from 'vitest';
import { HASH_A, HASH_B, HASH_C, ledgerScope, ledgerTotals, legacyDashboardReply, legacySale, legacyUnit } from '../test/salesFixtures';
import { checkDashboard, checkSalePage, checkScopeList, checkUnitPage } from './legacyReplies';

class Refused extends Error {}
const fail = (): never => {
  throw new Refused('LEGACY_INVALID_RESPONSE');
};
const page = (items: unknown[], total = items.length) => ({ items, total, revision: 2 });

describe('ledger scope list', () => {
  it('accepts distinct scopes of the workspace', () => {
    expect(checkScopeList([ledgerScope(), ledgerScope(HASH_A, HASH_C)], 'lab-main', fail)).toHaveLength(2);
  });

  it.each<[string, unknown]>([
    ['two scopes with the same hash pair', [ledgerScope(), ledgerScope()]],
    ['a scope of another workspace', [{ ...ledgerScope(), workspace: 'lab-alt' }]],
    ['an upper-case hash', [ledgerScope('A'.repeat(64))]],
    ['a 63-digit hash', [ledgerScope(HASH_A, 'b'.repeat(63))]],
    ['a scope with an extra member', [{ ...ledgerScope(), units: 1 }]],
    ['no list', { scopes: [] }],
  ])('refuses %s', (_label, reply) => {
    expect(() => checkScopeList(reply, 'lab-main', fail)).toThrow(Refused);
  });
});

describe('ledger pages', () => {
  it('accepts units with and without the optional members', () => {
    const units = checkUnitPage(
      page([
        legacyUnit(),
        legacyUnit({
          unitId: 'unit-2',
          attention: 'misdelivery',
          attentionRef: { kind: 'selling', externalId: '9' },
          attentionQuestions: [{ kind: 'selling', externalId: '9', question: null }],
          inspectionMark: true,
          statusUnconfirmed: true,
          deletedAt: '2024-06-30t23:59:60z',
        }),
      ]),
      0,
      25,
      fail,
    );
    expect(units.items[0]).toMatchObject({ attention: null, attentionQuestions: [], inspectionMark: false });
    expect(units.items[1]).toMatchObject({ attention: 'misdelivery', statusUnconfirmed: true });
  });

  it.each<[string, unknown, number?]>([
    ['a blank product name', page([legacyUnit({ productName: '  ' })])],
    ['an unknown unit status', page([legacyUnit({ status: 'lost' })])],
    ['a bare date as creation time', page([legacyUnit({ createdAt: '2024-05-01' })])],
    ['a leap second outside minute 59', page([legacyUnit({ createdAt: '2024-05-01T10:00:60Z' })])],
    ['a purchase price past 9,000,000,000,000', page([legacyUnit({ purchasePrice: 9_000_000_000_001 })])],
    ['a repeated unit id', page([legacyUnit(), legacyUnit()])],
    ['more items than remain after the offset', page([legacyUnit(), legacyUnit({ unitId: 'unit-2' })], 26), 25],
    ['a question list with a repeated trade', page([legacyUnit({ attentionQuestions: [{ kind: 'selling', externalId: '9', question: null }, { kind: 'selling', externalId: '9', question: 'misdelivery' }] })])],
    ['an unknown member', page([{ ...legacyUnit(), memo: 'x' }])],
  ])('refuses a unit page with %s', (_label, reply, offset = 0) => {
    expect(() => checkUnitPage(reply, offset, 25, fail)).toThrow(Refused);
  });

  it('accepts sales unique by kind and id, with dates or date-times', () => {
    const sales = checkSalePage(page([legacySale(), legacySale({ kind: 'inventory', detailUnconfirmed: true, saleDate: null, settledDate: null })]), 0, 25, fail);
    expect(sales.items.map((sale) => sale.detailUnconfirmed)).toEqual([false, true]);
  });

  it.each<[string, unknown]>([
    ['a repeated trade', page([legacySale(), legacySale()])],
    ['an unknown status', page([legacySale({ status: 'settled' })])],
    ['an empty external id', page([legacySale({ externalId: '' })])],
    ['a sale date that is no calendar day', page([legacySale({ saleDate: '2024-13-01' })])],
    ['a missing fee', page([(({ fee: _gone, ...sale }) => sale)(legacySale())])],
  ])('refuses a sale page with %s', (_label, reply) => {
    expect(() => checkSalePage(reply, 0, 25, fail)).toThrow(Refused);
  });
});

describe('ledger dashboard', () => {
  const scope = ledgerScope();

  it('accepts null and a summary of the scope', () => {
    expect(checkDashboard(null, scope, fail)).toBeNull();
    const dashboard = checkDashboard(legacyDashboardReply({ total: ledgerTotals(1, 0, '-9223372036854775808') }), scope, fail);
    expect(dashboard?.total.revenue.known).toBe(-(2n ** 63n));
    expect([...(dashboard?.months.keys() ?? [])]).toEqual(['2024-06']);
    expect(dashboard?.summary.unitStatuses).toEqual({ available: 0, stored: 0, selling: 0, sold: 1, return_pending: 0 });
  });

  it.each<[string, Record<string, unknown>]>([
    ['complete true', { complete: true }],
    ['another scope', { scope: ledgerScope(HASH_B, HASH_A) }],
    ['a month key without a real month', { months: { '2024-00': ledgerTotals(1, 0) } }],
    ['sales that are not selling plus inventory', { total: { ...ledgerTotals(1, 0), sales: 2 } }],
    ['an amount past 2^63 - 1', { total: { ...ledgerTotals(1, 0), revenue: { known: '9223372036854775808', unknown: 0 } } }],
    ['a note with a NUL', { notes: ['a\u0000'] }],
    ['a unit status outside the five', { summary: { ...legacyDashboardReply().summary, unitStatuses: { lost: 1 } } }],
    ['a unit status count that is not a count', { summary: { ...legacyDashboardReply().summary, unitStatuses: { sold: -1 } } }],
    ['a table count left out', { summary: { ...legacyDashboardReply().summary, tableCounts: { units: 1 } } }],
  ])('refuses %s', (_label, overrides) => {
    expect(() => checkDashboard(legacyDashboardReply(overrides), scope, fail)).toThrow(Refused);
  });
});
