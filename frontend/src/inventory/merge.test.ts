import { describe, expect, it } from 'vitest';
import { askActions, matchKey, mergeRows, normalizeText, searchAndFilter, type HoldingsRow } from './merge';
import type { InventoryItem } from './model';

function item(id: string, sku: string, size: string, extra: Partial<InventoryItem> = {}): InventoryItem {
  return {
    id, workspace: 'lab-main', name: `상품 ${id}`, sku, size, quantity: 1, buyPrice: 1000, buyDate: '2026-03-01',
    store: '매장', memo: '', status: 'in_stock', revision: 1, createdAt: '2026-03-01T00:00:00Z',
    updatedAt: '2026-03-01T00:00:00Z', ...extra,
  };
}

function holding(key: string, modelCode: string, option: string, extra: Partial<HoldingsRow> = {}): HoldingsRow {
  return {
    key, group: 'inStock', productName: 'KREAM 상품', modelCode, option, price: '150000', status: 'in_stock',
    observedAt: '2026-03-05T00:00:00Z', askId: null, ...extra,
  };
}

describe('text normalisation and match keys', () => {
  it.each([
    ['  DD1391\u3000 100 ', 'dd1391 100'],
    ['ＡＢＣ－１', 'abc-1'],
    ['a\t\nb', 'a b'],
  ])('%j -> %j', (text, expected) => {
    expect(normalizeText(text)).toBe(expected);
  });

  it('has no key without a model code', () => {
    expect(matchKey('  ', '270')).toBe('');
    expect(matchKey('DD1391', ' 270 ')).toBe('dd1391|270');
  });
});

describe('merging own items with holdings', () => {
  it.each([
    {
      name: 'one item and one row that differ in case, width and spacing merge',
      items: [item('a1', 'dd1391-100', '270')],
      holdings: [holding('inventory:1', 'ＤＤ1391-100', ' 270')],
      expected: [['kream:inventory:1', 'manual-linked', false]],
    },
    {
      name: 'two items with the key leave the row alone and all three need review',
      items: [item('a1', 'DD1391', '270'), item('a2', 'DD1391', '270')],
      holdings: [holding('inventory:1', 'DD1391', '270')],
      expected: [['kream:inventory:1', 'alone', true], ['manual:a1', 'own', true], ['manual:a2', 'own', true]],
    },
    {
      name: 'a sold ask never merges',
      items: [item('a1', 'DD1391', '270')],
      holdings: [holding('selling:9', 'DD1391', '270', { status: 'sale', group: 'pending' })],
      expected: [['kream:selling:9', 'alone', false], ['manual:a1', 'own', false]],
    },
    {
      name: 'an archived item neither merges nor needs review',
      items: [item('a1', 'DD1391', '270', { status: 'archived' })],
      holdings: [holding('inventory:1', 'DD1391', '270')],
      expected: [['kream:inventory:1', 'alone', false], ['manual:a1', 'own', false]],
    },
  ])('$name', ({ items, holdings, expected }) => {
    const rows = mergeRows(items, holdings);
    const shape = rows.map((r) => [r.id, r.source === 'kream' ? (r.manual ? 'manual-linked' : 'alone') : 'own', r.needsReview]);
    expect(shape).toEqual(expected);
  });

  it('orders by observation time, newest first, then by id', () => {
    const rows = mergeRows(
      [item('b', '', 'M', { updatedAt: '2026-01-01T00:00:00Z' }), item('a', '', 'M', { updatedAt: '2026-01-01T00:00:00Z' }), item('c', '', 'M', { updatedAt: 'nonsense' })],
      [holding('inventory:z', 'X', 'Y', { observedAt: '2026-02-01T00:00:00Z' })],
    );
    expect(rows.map((r) => r.id)).toEqual(['kream:inventory:z', 'manual:a', 'manual:b', 'manual:c']);
  });

  it('takes the later time and the item texts a holdings row lacks', () => {
    const [row] = mergeRows(
      [item('a1', 'DD1391', '270', { updatedAt: '2026-04-01T00:00:00Z', productId: '42' })],
      [holding('inventory:1', 'DD1391', '270', { productName: null })],
    );
    expect(row).toMatchObject({ productName: '상품 a1', productId: '42', observedAt: '2026-04-01T00:00:00Z', buyPrice: '1000', salePrice: '150000' });
  });
});

describe('search, counts and filters', () => {
  const items = [
    item('a1', 'VS-1001', '250', { quantity: 2 }),
    item('a2', 'VS-1002', '255', { quantity: 3 }),
    item('a3', 'VS-1001', '260', { quantity: 4, status: 'archived' }),
  ];
  const holdings = [holding('selling:1', 'VS-1001', '270', { group: 'bidding', status: 'bid' }), holding('inventory:2', 'QQ-9', '280')];
  const rows = mergeRows(items, holdings);

  it.each([
    ['', 'all', 4, { all: 7, bidding: 1, in_stock: 1, in_progress: 0, manual: 5, archived: 4 }],
    ['vs-1001', 'all', 2, { all: 3, bidding: 1, in_stock: 0, in_progress: 0, manual: 2, archived: 4 }],
    ['vs-1001', 'archived', 1, { all: 3, bidding: 1, in_stock: 0, in_progress: 0, manual: 2, archived: 4 }],
    ['vs-1001', 'manual', 1, { all: 3, bidding: 1, in_stock: 0, in_progress: 0, manual: 2, archived: 4 }],
    ['매장', 'all', 2, { all: 5, bidding: 0, in_stock: 0, in_progress: 0, manual: 5, archived: 4 }],
    ['qq', 'in_stock', 1, { all: 1, bidding: 0, in_stock: 1, in_progress: 0, manual: 0, archived: 0 }],
  ] as const)('query %j under %s shows %i rows', (query, filter, shown, counts) => {
    const result = searchAndFilter(rows, query, filter);
    expect(result.rows).toHaveLength(shown);
    expect(result.counts).toEqual(counts);
  });
});

describe('ask actions of a holdings row', () => {
  const bid = (key: string, askId: string | null, extra: Partial<HoldingsRow> = {}) =>
    holding(key, 'DD1391-100', '270', { group: 'bidding', status: 'bid', askId, ...extra });
  it.each([
    {
      name: 'an ordinary ask with a unique ask id: price change and cancel',
      row: bid('selling:1', '77'),
      others: [bid('selling:2', '78')],
      expected: [
        ['price', 'normal', 'DD1391-100 · 270 · 판매번호 77'],
        ['cancel', 'normal', 'DD1391-100 · 270 · 판매번호 77'],
      ],
    },
    {
      name: 'an ordinary ask whose ask id another bidding row shares: none',
      row: bid('selling:1', '77'),
      others: [bid('selling:2', '77')],
      expected: [],
    },
    {
      name: 'a storage ask: price change on the storage lane only',
      row: bid('inventory:5', '90', { modelCode: null, option: null }),
      others: [],
      expected: [['price', 'storage', '모델 번호 미확인 · 옵션 미확인 · 보관 입찰 판매번호 90']],
    },
    { name: 'a storage ask without a valid ask id: none', row: bid('inventory:5', '090'), others: [], expected: [] },
    {
      name: 'a row that is not bidding: none',
      row: holding('inventory:5', 'DD1391-100', '270', { askId: '90' }),
      others: [],
      expected: [],
    },
  ])('$name', ({ row, others, expected }) => {
    const all = [row, ...others];
    const display = mergeRows([], all).find((r) => r.id === `kream:${row.key}`)!;
    const actions = askActions(display, all).map((a) => [a.kind, a.lane, a.detail]);
    expect(actions).toEqual(expected);
  });
});
